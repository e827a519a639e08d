// Checks of the tool's output files for GoogleTest: a written PNG read back
// with the libpng reference reader.
#pragma once

#include <string>

#include "support/png_reference.h"

// The written file is 8-bit RGBA, not interlaced, whose alpha is the
// brightest of its own colours; hands back its pixels. Each check that fails
// is a test failure.
RefPng expect_rgba_png(const std::string& path);
