#include "fonts.h"

extern "C" {

// placeholder: replaced when the display lands
// (no glyph table yet; the geometry is the real one, so LINE() is right)
sFONT Font8x16 = {nullptr, 8, 16};

}  // extern "C"
