// The bitmap branch (not yet written: every bitmap is refused).
#include "image/bmp.h"

int32_t bmp_decode(const uint8_t*, int32_t, int32_t*, int32_t*, uint8_t**) { return -1; }
