// The bitmap branch (not yet written: every bitmap is refused).
#include "image/bmp.h"

int32_t bmp_read_header(const uint8_t*, int32_t, BmpInfo*) { return -1; }
int32_t bmp_read_pixels(const BmpInfo*, const uint8_t*, int32_t, uint8_t*) { return -1; }
