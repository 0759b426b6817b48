#include "i2c.h"

extern "C" {

// placeholder: replaced when the sensor bus lands
void I2C_Config(void) {
}

}  // extern "C"
