/* Start-up and C library hooks of the compute image: vector table, .data and
 * .bss, a bounded heap, and ARM semihosting for output and exit. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _stack_top;
extern char _heap_start, _heap_end;
int main(void);
void Reset_Handler(void);
void Fault_Handler(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))&_stack_top, Reset_Handler, Fault_Handler, Fault_Handler, Fault_Handler,
    Fault_Handler, Fault_Handler,
};

enum { SYS_WRITE0 = 0x04, SYS_EXIT = 0x18 };
enum { ADP_STOPPED_APPLICATION_EXIT = 0x20026, ADP_STOPPED_RUNTIME_ERROR_UNKNOWN = 0x20023 };

static uint32_t semihost(uint32_t op, uint32_t arg) {
  register uint32_t r0 __asm__("r0") = op;
  register uint32_t r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void semihost_write0(const char *text) { semihost(SYS_WRITE0, (uint32_t)text); }

__attribute__((noreturn)) void semihost_exit(int ok) {
  semihost(SYS_EXIT, ok ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR_UNKNOWN);
  for (;;) {
  }
}

void Reset_Handler(void) {
  uint32_t *src = &_sidata;
  for (uint32_t *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (uint32_t *dst = &_sbss; dst < &_ebss;) *dst++ = 0;
  semihost_exit(main() == 0);
}

void Fault_Handler(void) {
  semihost_write0("fault\n");
  semihost_exit(0);
}

/* The C library's hooks: a heap that stops below the stack, and nothing else. */
void *_sbrk(ptrdiff_t increment) {
  static char *brk = &_heap_start;
  if (increment > &_heap_end - brk) {
    errno = ENOMEM;
    return (void *)-1;
  }
  char *old = brk;
  brk += increment;
  return old;
}
int _write(int fd, const char *data, int size) {
  (void)fd, (void)data, (void)size;
  errno = ENOSYS;
  return -1;
}
int _read(int fd, char *data, int size) {
  (void)fd, (void)data, (void)size;
  errno = ENOSYS;
  return -1;
}
int _close(int fd) {
  (void)fd;
  return -1;
}
int _lseek(int fd, int offset, int whence) {
  (void)fd, (void)offset, (void)whence;
  return -1;
}
int _fstat(int fd, struct stat *st) {
  (void)fd;
  st->st_mode = S_IFCHR;
  return 0;
}
int _isatty(int fd) {
  (void)fd;
  return 1;
}
int _getpid(void) { return 1; }
int _kill(int pid, int sig) {
  (void)pid, (void)sig;
  errno = EINVAL;
  return -1;
}
void _exit(int status) { semihost_exit(status == 0); }
