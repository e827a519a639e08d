// libjpeg-turbo as the independent reference decoder, and PSNR.
#include "support/jpeg_reference.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  int warnings;
};

void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
}

}  // namespace

// A damaged file that libjpeg-turbo patches up (with a warning) is not a
// reference.
RefJpeg ref_jpeg_decode(const std::vector<uint8_t>& file) {
  RefJpeg out;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  err.warnings = 0;
  jpeg_create_decompress(&cinfo);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return RefJpeg{};
  }
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.channels = cinfo.output_components;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * out.channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = err.warnings == 0;
  return out;
}

Closeness compare_samples(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  int max_diff = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    sum += double(d) * d;
    max_diff = std::max(max_diff, d);
  }
  const double mse = a.empty() ? 0 : sum / double(a.size());
  return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), max_diff};
}
