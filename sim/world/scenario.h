// Scenario files: what happens to and around the board during a run.
//
// A scenario is a YAML mapping. Durations are strings or numbers as
// parse_duration() takes them ("2s", "500ms", "250us", or a bare number of
// seconds). Angles are in degrees. Every key is optional.
//
//   name: demo                      # shown in messages
//   duration: 10s                   # suggested run length for the command line
//   sensor:
//     present: true                 # false: nothing answers on the bus
//     temperature_c: 25             # die temperature (TEMP_OUT)
//     gyro_bias_dps: [0.5, -0.3, 0.2]   # added to the true rate, sensor axes
//     accel_bias_g: [0.0, 0.0, 0.0]     # added to the specific force, sensor axes
//     noise: { gyro_dps: 0.05, accel_g: 0.002, seed: 1 }
//                                   # white Gaussian noise (standard deviations);
//                                   # a function of seed and sample time only
//     mounting: { roll: 0, pitch: 0, yaw: 0 }
//                                   # or mounting: [[1,0,0],[0,1,0],[0,0,1]]
//     accel_half_sensitivity: false # true: a half-sensitivity part (8192
//                                   # counts per g at +-2 g), which says so
//                                   # through the revision bits of its
//                                   # accelerometer offset registers
//   motion:                         # the board's orientation over time
//     - { at: 0s, roll: 0, pitch: 0, yaw: 0 }          # keyframe
//     - { at: 3s, roll: 0, pitch: 30, yaw: 0 }         # keyframe
//     - { at: 4s, rates_dps: [0, 0, 10], until: 7s }   # constant body rates
//   faults:
//     - { kind: sensor_absent }                 # same as sensor.present: false
//     - { kind: nack_address, transfer: 12 }    # the sensor does not acknowledge
//                                               # the address of its 12th transfer
//                                               # (counted from 1 since power-up)
//     - { kind: nack_data, transfer: 12, byte: 2 }  # the sensor acknowledges the
//                                               # address of its 12th transfer but
//                                               # refuses the 2nd byte written
//                                               # after it (1 = the register
//                                               # number, 2 = the first data byte)
//                                               # and takes no further part in it
//     - { kind: sda_stuck_low, at: 5s }         # SDA held low from then on
//     - { kind: self_test_failure, sensor: gyro }  # gyro, accel or both (the
//                                               # default): the self-test
//                                               # actuation moves the outputs
//                                               # by 30 % of what the factory
//                                               # trim promises
//     - { kind: fifo_corruption, at: 5s, until: 6s, byte: 0, mask: 0x20 }
//                                               # every record entering the FIFO
//                                               # (DMP packet or sensor record)
//                                               # from `at` (to `until`, else for
//                                               # ever) has byte `byte` XORed
//                                               # with `mask`; the defaults turn
//                                               # a unit quaternion's w of 1.0
//                                               # into 1.5
//     - { kind: flash_erased }                  # the glyph flash reads all 0xFF
//     - { kind: flash_dead, at: 0s }            # SPI1's transmit flag never rises
//                                               # again (a dead SPI bus)
//   taps:                           # knocks on the board, seen by the accelerometer
//     - { at: 4s, axis: z, direction: down, strength_g: 2.0, duration: 10ms }
//                                   # a rectangular pulse of specific force
//                                   # along the board axis (x, y or z), towards
//                                   # + (up) or - (down); strength and duration
//                                   # default to 2 g and 10 ms
//   serial_input:                   # bytes arriving on the debug serial port
//     - { at: 2s, text: "hello\r" }
//     - { at: 3s, bytes: [0x41, 0x0D] }
//   steps:                          # checks and outputs at board times, in order
//     - { at: 3s, screenshot: screen.png }     # save the LCD as PNG
//     - { at: 3s, screenshot: s.png, compare: golden.png }
//                                   # ... and fail unless it equals the golden PNG
//     - { at: 5s, expect_serial: "ID is 104" } # fail unless the console has shown it
//     - { at: 5s, expect_led: { red: dark, green: dark, blue: dark } }
//                                   # Relative file names are taken from the
//                                   # scenario file's folder.
//
// Axes and angles. The board's axes X, Y lie in the board's plane and Z
// points out of its component side; the world's Z points up. An orientation
// (roll, pitch, yaw) is the rotation R = Rz(yaw) Ry(pitch) Rx(roll) taking
// board coordinates to world coordinates, so a quaternion of it converted with
//   pitch = asin(-2 (x z - w y)), roll = atan2(2 (y z + w x), 1 - 2 x^2 - 2 y^2),
//   yaw = atan2(2 (x y + w z), w^2 + x^2 - y^2 - z^2)
// gives the scenario's angles back. Positive yaw turns +X towards +Y,
// positive pitch tips the +X edge down, positive roll lifts the +Y edge.
//
// Motion. Entries are in time order. A keyframe fixes the orientation at its
// time; from the end of the previous entry to a keyframe the board turns at a
// constant rate about a fixed axis, the shortest way (spherical linear
// interpolation; use rates for turns of 180 degrees or more). A rate entry
// turns the board at constant rates about its own axes (degrees per second,
// board axes) from `at` to `until`, starting from wherever it is at `at`.
// Before a rate entry, and after the last entry, the board holds still. Before
// the first entry it holds the first keyframe's orientation (level if the
// first entry is a rate entry).
//
// Mounting. The sensor's axes relative to the board's: with the matrix form,
// row k gives board axis k in sensor axes (v_board = M v_sensor); the angle
// form is the rotation Rz(yaw) Ry(pitch) Rx(roll) used as M. A board lying
// flat and still reads +1 g on the sensor's +Z with the identity mounting.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/clock.h"
#include "sim/world/rotation.h"

namespace kestrel::sim {

// Bad scenario: the message names the file, the line and what is wrong.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MotionEntry {
  enum class Kind { Keyframe, Rates };
  Kind kind = Kind::Keyframe;
  Cycles at = 0;
  // Keyframe: orientation in degrees.
  double roll = 0, pitch = 0, yaw = 0;
  // Rates: degrees per second about the board's axes, until `until`.
  world::Vec3 rates_dps;
  Cycles until = 0;
};

struct Fault {
  enum class Kind {
    SensorAbsent,
    NackAddress,
    NackData,
    SdaStuckLow,
    SelfTestFailure,
    FifoCorruption,
    FlashErased,
    FlashDead
  };
  Kind kind = Kind::SensorAbsent;
  std::uint64_t transfer = 0;  // NackAddress, NackData: 1-based transfer number
  Cycles at = 0;               // SdaStuckLow, FifoCorruption, FlashDead: start time
  Cycles until = kNever;       // FifoCorruption: end time (exclusive)
  bool gyro = true;            // SelfTestFailure: which sensors fail
  bool accel = true;
  unsigned byte = 0;           // FifoCorruption: byte of each record, and
                               // NackData: 1-based byte after the address
  std::uint8_t mask = 0x20;    // the bits flipped in it
};

// A knock on the board: a rectangular pulse of specific force along one
// board axis.
struct Tap {
  Cycles at = 0;
  int axis = 2;       // 0 x, 1 y, 2 z (board axes)
  int direction = 1;  // +1 up (towards +axis), -1 down
  double strength_g = 2.0;
  Cycles duration = cycles_from_ms(10);
};

// A check or an output at a board time.
struct Step {
  Cycles at = 0;
  std::string screenshot;                  // PNG to write, or empty
  std::string compare;                     // golden PNG the screenshot must equal, or empty
  std::optional<std::string> expect_serial;  // UTF-8 text the console must have shown
  std::vector<std::pair<std::string, bool>> expect_led;  // colour, lit
};

// Which of the sensor's self-tests fail (none by default).
struct SelfTestFailure {
  bool gyro = false;
  bool accel = false;
};

// FIFO corruption windows.
struct FifoCorruption {
  Cycles at = 0;
  Cycles until = kNever;
  unsigned byte = 0;
  std::uint8_t mask = 0x20;
};

struct SerialInput {
  Cycles at = 0;
  std::vector<std::uint8_t> bytes;
};

struct SensorSetup {
  bool present = true;
  double temperature_c = 25.0;
  world::Vec3 gyro_bias_dps;
  world::Vec3 accel_bias_g;
  double gyro_noise_dps = 0.0;
  double accel_noise_g = 0.0;
  std::uint64_t noise_seed = 0;
  world::Mat3 mounting;  // v_board = mounting * v_sensor
  bool accel_half_sensitivity = false;
};

struct Scenario {
  std::string name;
  std::string path;  // file it came from, empty when built in code
  std::optional<Cycles> duration;
  SensorSetup sensor;
  std::vector<MotionEntry> motion;
  std::vector<Fault> faults;
  std::vector<SerialInput> serial_input;
  std::vector<Step> steps;
  std::vector<Tap> taps;

  // The sensor answers on the bus (present and no sensor_absent fault).
  bool sensor_present() const;
  // 1-based transfer numbers whose address the sensor does not acknowledge.
  std::vector<std::uint64_t> nack_transfers() const;
  // (transfer, byte) pairs of refused bytes, both 1-based.
  std::vector<std::pair<std::uint64_t, unsigned>> nack_data_bytes() const;
  // Time SDA gets stuck low, if ever.
  std::optional<Cycles> sda_stuck_low_at() const;
  // The glyph flash faults: erased contents, and the time SPI1 goes dead.
  bool flash_erased() const;
  std::optional<Cycles> flash_dead_at() const;
  // The self-tests that fail, from self_test_failure faults.
  SelfTestFailure self_test_failure() const;
  // FIFO corruption windows, in the order given.
  std::vector<FifoCorruption> fifo_corruptions() const;
};

// Reads and checks a scenario file. Throws ScenarioError for a missing file,
// YAML syntax errors, unknown keys, wrong types, bad durations and
// inconsistent motion (times going backwards, a rate entry without `until`).
Scenario load_scenario(const std::string& path);
// The same from text; `origin` names it in messages.
Scenario parse_scenario(const std::string& text, const std::string& origin = "<scenario>");

}  // namespace kestrel::sim
