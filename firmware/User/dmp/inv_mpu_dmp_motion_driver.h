// DMP driver: the DMP program image and its upload, the configuration of
// the DMP through its memory keys, and the decoding of its FIFO packets.
//
// It reaches the sensor only through the motion driver (inv_mpu.h).  Every
// operation returns 0 on success and -1 on failure unless noted.
#pragma once

#include <stdint.h>

// Tap axes.
#define TAP_X               (0x01)
#define TAP_Y               (0x02)
#define TAP_Z               (0x04)
#define TAP_XYZ             (0x07)

// Tap directions and orientation codes carried by the gesture word.
#define TAP_X_UP            (0x01)
#define TAP_X_DOWN          (0x02)
#define TAP_Y_UP            (0x03)
#define TAP_Y_DOWN          (0x04)
#define TAP_Z_UP            (0x05)
#define TAP_Z_DOWN          (0x06)

#define ANDROID_ORIENT_PORTRAIT             (0x00)
#define ANDROID_ORIENT_LANDSCAPE            (0x01)
#define ANDROID_ORIENT_REVERSE_PORTRAIT     (0x02)
#define ANDROID_ORIENT_REVERSE_LANDSCAPE    (0x03)

// Features, for dmp_enable_feature.
#define DMP_FEATURE_TAP             (0x001)
#define DMP_FEATURE_ANDROID_ORIENT  (0x002)
#define DMP_FEATURE_LP_QUAT         (0x004)
#define DMP_FEATURE_PEDOMETER       (0x008)
#define DMP_FEATURE_6X_LP_QUAT      (0x010)
#define DMP_FEATURE_GYRO_CAL        (0x020)
#define DMP_FEATURE_SEND_RAW_ACCEL  (0x040)
#define DMP_FEATURE_SEND_RAW_GYRO   (0x080)
#define DMP_FEATURE_SEND_CAL_GYRO   (0x100)
#define DMP_FEATURE_SEND_ANY_GYRO   (DMP_FEATURE_SEND_RAW_GYRO | DMP_FEATURE_SEND_CAL_GYRO)

// Packet content bit reported by dmp_read_fifo next to INV_XYZ_ACCEL and
// INV_XYZ_GYRO.
#define INV_WXYZ_QUAT       (0x100)

// The image: 3062 bytes for DMP addresses 0.., program start 0x0400, built
// for a 200 Hz sensor rate.
#define DMP_CODE_SIZE       (3062)
#define DMP_SAMPLE_RATE     (200)

#ifdef __cplusplus
extern "C" {
#endif

// The embedded DMP program image (generated at build time, see
// tools/dmp_image/README.md).
extern const unsigned char dmp_memory[DMP_CODE_SIZE];

// Image upload (mpu_load_firmware's result: 0, -1, or -2 on a read-back
// mismatch).
int dmp_load_motion_driver_firmware(void);

// Configuration.
int dmp_set_orientation(uint16_t orient);
int dmp_set_gyro_bias(int32_t *bias);
int dmp_set_accel_bias(int32_t *bias);
int dmp_set_fifo_rate(uint16_t rate);
int dmp_enable_feature(uint16_t mask);
int dmp_enable_gyro_cal(uint8_t enable);
int dmp_enable_lp_quat(uint8_t enable);
int dmp_enable_6x_lp_quat(uint8_t enable);

// Tap and shake settings.
int dmp_set_tap_thresh(uint8_t axis, uint16_t thresh);
int dmp_set_tap_axes(uint8_t axis);
int dmp_set_tap_count(uint8_t min_taps);
int dmp_set_tap_time(uint16_t time);
int dmp_set_tap_time_multi(uint16_t time);
int dmp_set_shake_reject_thresh(int32_t sf, uint16_t thresh);
int dmp_set_shake_reject_time(uint16_t time);
int dmp_set_shake_reject_timeout(uint16_t time);

// Packets.
int dmp_read_fifo(int16_t *gyro, int16_t *accel, int32_t *quat, uint32_t *timestamp,
                  int16_t *sensors, uint8_t *more);
int decode_gesture(unsigned char *gesture);
void myget_ms(uint32_t *time);

#ifdef __cplusplus
}
#endif
