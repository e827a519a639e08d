// The output-file checks of png_checks.h.
#include "support/png_checks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/files.h"

RefPng expect_rgba_png(const std::string& path) {
  SCOPED_TRACE(path);
  RefPng png;
  std::string error;
  EXPECT_TRUE(ref_png_decode(read_file(path), &png, &error)) << error;
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.color_type, 6);
  EXPECT_EQ(png.interlace, 0);
  // When the decode fails rgba is empty and the loop does not run, so only the failed expectations
  // above are reported.
  for (size_t i = 0; i + 3 < png.rgba.size(); i += 4) {
    const uint8_t want = std::max({png.rgba[i], png.rgba[i + 1], png.rgba[i + 2]});
    if (png.rgba[i + 3] != want) {
      ADD_FAILURE() << "pixel " << i / 4 << ": alpha " << int{png.rgba[i + 3]} << ", want "
                    << int{want};
      // Only the first wrong pixel is reported, so a wholly wrong picture gives one failure, not
      // one per pixel.
      break;
    }
  }
  return png;
}
