// Upsampling and colour conversion (not yet written).
#include "jpeg/decoder.h"

void convert_planes() {}
