// The one generator of the large, varied pictures of the writer's, the
// reader's and the overlaps' tests: smooth ramps, which deflate and the PNG
// filters Up, Average and Paeth find matches in, and patches of noise, which
// nothing squeezes (None and Sub win there), so that the rows and the deflate
// segments of a PNG made of it differ from each other and a JPEG made of it
// has coefficients in every band. The same arguments give the same pixels.
#pragma once

#include <cstdint>

#include "support/files.h"

// w x h pixels of `channels` bytes each (1, 3 or 4), rows from the top.
Bytes test_picture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed);
