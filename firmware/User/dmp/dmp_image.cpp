// The DMP program image, uploaded into the sensor's memory by
// dmp_load_motion_driver_firmware.
//
// The bytes come from dmp_image.inc, which the build generates with
// tools/dmp_image/dmp_image.cmake after checking the image against its known
// facts (size, fingerprints, key values).  By default it is the simulation
// stand-in built from those facts alone, which only the simulated DMP runs;
// a real board needs the genuine image, given with -DKESTREL_DMP_IMAGE=<file>
// (see tools/dmp_image/README.md).
#include "inv_mpu_dmp_motion_driver.h"

// In program memory, never copied to RAM; word-aligned like every other
// table, so that tools reading it by symbol see it at an even address.
extern "C" __attribute__((aligned(4))) const unsigned char dmp_memory[DMP_CODE_SIZE] = {
#include "dmp_image.inc"
};
