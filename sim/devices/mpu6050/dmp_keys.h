// What the DMP model knows about the motion program the host uploads: how to
// recognise it (its size, start address and three 16-byte fingerprints) and
// where its configuration keys lie in DMP memory, with the instruction
// patterns the host writes there to switch features.
//
// The model never executes the program. It recognises it by these facts and
// then behaves as that program does, steered by the keys. Addresses carry the
// bank in the high byte and the offset inside the 256-byte bank in the low.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel::sim::dmp {

constexpr std::uint16_t kProgramSize = 3062;
constexpr std::uint16_t kProgramStart = 0x0400;
// The sensor sample rate the program is built for; its time keys count 5 ms
// ticks of it.
constexpr unsigned kProgramSampleHz = 200;

using Bytes16 = std::array<std::uint8_t, 16>;
struct Fingerprint {
  std::uint16_t address;
  Bytes16 bytes;
};
// The first 16 bytes, the 16 bytes at the program start and the last 16.
constexpr std::array<Fingerprint, 3> kFingerprints = {{
    {0x0000, {0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00}},
    {0x0400, {0xD8, 0xDC, 0xB4, 0xB8, 0xB0, 0xD8, 0xB9, 0xAB, 0xF3, 0xF8, 0xFA, 0xB3, 0xB7, 0xBB, 0x8E, 0x9E}},
    {kProgramSize - 16,
     {0x4C, 0x82, 0xA8, 0xF1, 0xCA, 0xF2, 0x35, 0xF1, 0x96, 0x88, 0xA6, 0xD9, 0x00, 0xD8, 0xF1, 0xFF}},
}};

// Data keys (data region, banks 0..3).
constexpr std::uint16_t D_0_22 = 534;             // 2 bytes: FIFO rate divider
constexpr std::uint16_t D_0_104 = 104;            // 4 bytes: gyro scale factor
constexpr std::uint16_t D_1_36 = 292;             // tap threshold 2, X
constexpr std::uint16_t D_1_40 = 296;             // tap threshold 2, Y
constexpr std::uint16_t D_1_44 = 300;             // tap threshold 2, Z
constexpr std::uint16_t D_1_72 = 328;             // 1 byte: tap axes
constexpr std::uint16_t D_1_79 = 335;             // 1 byte: minimum taps - 1
constexpr std::uint16_t D_1_88 = 344;             // shake reject timeout
constexpr std::uint16_t D_1_90 = 346;             // shake reject time
constexpr std::uint16_t D_1_92 = 348;             // shake reject threshold
constexpr std::uint16_t D_1_212 = 468;            // 2 bytes: tap threshold, X
constexpr std::uint16_t D_1_216 = 472;            // 2 bytes: tap threshold, Y
constexpr std::uint16_t D_1_218 = 474;            // 2 bytes: multi-tap window, ticks
constexpr std::uint16_t D_1_220 = 476;            // 2 bytes: tap threshold, Z
constexpr std::uint16_t D_1_222 = 478;            // 2 bytes: tap dead time, ticks
constexpr std::uint16_t D_ACCEL_BIAS = 660;       // 3 x 4 bytes
constexpr std::uint16_t D_EXT_GYRO_BIAS_X = 976;  // 4 bytes each
constexpr std::uint16_t D_EXT_GYRO_BIAS_Y = 980;
constexpr std::uint16_t D_EXT_GYRO_BIAS_Z = 984;

// Program keys (instruction bytes the host patches).
constexpr std::uint16_t FCFG_1 = 1062;  // gyro axis selectors, body X, Y, Z
constexpr std::uint16_t FCFG_2 = 1066;  // accel axis selectors
constexpr std::uint16_t FCFG_3 = 1088;  // gyro sign selectors
constexpr std::uint16_t FCFG_7 = 1073;  // accel sign selectors
constexpr std::uint16_t CFG_MOTION_BIAS = 1208;         // 9 bytes
constexpr std::uint16_t CFG_ANDROID_ORIENT_INT = 1853;  // 1 byte
constexpr std::uint16_t CFG_20 = 2224;                  // 1 byte: tap
constexpr std::uint16_t CFG_LP_QUAT = 2712;             // 4 bytes
constexpr std::uint16_t CFG_8 = 2718;                   // 4 bytes: 6-axis quaternion
constexpr std::uint16_t CFG_GYRO_RAW_DATA = 2722;       // 4 bytes
constexpr std::uint16_t CFG_15 = 2727;                  // 10 bytes: FIFO output list
constexpr std::uint16_t CFG_27 = 2742;                  // 1 byte: gesture word
constexpr std::uint16_t CFG_6 = 2753;                   // 12 bytes: FIFO rate tail

// Selector bytes per chip axis X, Y, Z, and sign bases per body axis (bit 0
// set = negate).
constexpr std::array<std::uint8_t, 3> kGyroAxes = {0x4C, 0xCD, 0x6C};
constexpr std::array<std::uint8_t, 3> kAccelAxes = {0x0C, 0xC9, 0x2C};
constexpr std::array<std::uint8_t, 3> kGyroSign = {0x36, 0x56, 0x76};
constexpr std::array<std::uint8_t, 3> kAccelSign = {0x26, 0x46, 0x66};
// The program as uploaded selects the gyro axes with its own bytes C5 CD C7,
// which feed chip X, Y, Z unchanged.
constexpr std::array<std::uint8_t, 3> kGyroAxesAsUploaded = {0xC5, 0xCD, 0xC7};

// Feature switches: the "on" and "off" patterns.
constexpr std::array<std::uint8_t, 9> kGyroCalOn = {0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D};
constexpr std::array<std::uint8_t, 9> kGyroCalOff = {0xB8, 0xAA, 0xAA, 0xAA, 0xB0, 0x88, 0xC3, 0xC5, 0xC7};
constexpr std::array<std::uint8_t, 4> kLpQuatOn = {0xC0, 0xC2, 0xC4, 0xC6};
constexpr std::array<std::uint8_t, 4> kLpQuatOff = {0x8B, 0x8B, 0x8B, 0x8B};
constexpr std::array<std::uint8_t, 4> k6xQuatOn = {0x20, 0x28, 0x30, 0x38};
constexpr std::array<std::uint8_t, 4> k6xQuatOff = {0xA3, 0xA3, 0xA3, 0xA3};
constexpr std::array<std::uint8_t, 4> kGyroCalibrated = {0xB2, 0x8B, 0xB6, 0x9B};
constexpr std::array<std::uint8_t, 4> kGyroRaw = {0xB0, 0x80, 0xB4, 0x90};
constexpr std::array<std::uint8_t, 3> kFifoAccel = {0xC0, 0xC8, 0xC2};
constexpr std::array<std::uint8_t, 3> kFifoGyro = {0xC4, 0xCC, 0xC6};
constexpr std::uint8_t kFifoNone = 0xA3;
constexpr std::uint8_t kGestureOn = 0x20, kGestureOff = 0xD8;
constexpr std::uint8_t kTapOn = 0xF8, kTapOff = 0xD8;
constexpr std::uint8_t kOrientOn = 0xD9, kOrientOff = 0xD8;

// Gesture word, byte 1 event bits.
constexpr std::uint8_t kIntSrcTap = 0x01;
constexpr std::uint8_t kIntSrcOrient = 0x08;

}  // namespace kestrel::sim::dmp
