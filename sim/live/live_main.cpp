#include "sim/live/live_main.h"

#include <csignal>
#include <pthread.h>
#include <thread>

#include "sim/live/live_server.h"
#include "sim/live/live_session.h"

namespace kestrel::sim::live {

int serve_live_page(const ElfImage& image, const BoardOptions& options, int port, std::optional<Cycles> time_limit,
                    const std::function<void(const std::string&)>& note) {
  // SIGINT and SIGTERM are taken by sigwait() below, on this thread only:
  // block them before any other thread starts so that they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SessionOptions session_options;
  session_options.board = options;
  session_options.time_limit = time_limit;
  Session session(image, session_options);
  Server server(session);
  int bound;
  try {
    bound = server.bind(port);
  } catch (const std::exception& e) {
    note(std::string("--live: ") + e.what());
    return 3;
  }
  note("live page at http://127.0.0.1:" + std::to_string(bound) + "/ (Ctrl-C stops)");
  std::thread serving([&] { server.serve(); });
  int signal = 0;
  sigwait(&stop_signals, &signal);
  note("stopping the live page");
  session.close();  // ends the event streams, which the server waits for
  server.stop();
  serving.join();
  return 0;
}

}  // namespace kestrel::sim::live
