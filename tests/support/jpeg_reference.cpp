// libjpeg-turbo as the independent reference decoder and encoder, and PSNR.
#include "support/jpeg_reference.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

// `base` is the first member, so libjpeg's `cinfo->err` pointer can be cast back to the whole
// struct to reach `jump` and `warnings`.
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  int warnings;
};

// Replaces libjpeg's default exit: a fatal error jumps back to the caller's setjmp instead of
// ending the process.
void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// In libjpeg, negative levels are warnings and the others are trace messages. Warnings are
// counted, and nothing is printed.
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
  // setjmp follows jpeg_create_decompress, so the struct is valid to destroy when an error jumps
  // back here.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return RefJpeg{};
  }
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // dct_method is set after the header is read and before decompression starts, so the accurate
  // integer inverse DCT is used.
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.channels = cinfo.output_components;
  // Interleaved samples, for example 16×8 RGB gives 16 × 8 × 3 = 384 bytes.
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.channels);
  // Decodes one row per call into its place at output_scanline × width × channels.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * out.channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // A decode that succeeded but raised any warning is marked not ok.
  out.ok = err.warnings == 0;
  return out;
}

std::vector<uint8_t> ref_jpeg_encode(int width, int height, int channels,
                                     const std::vector<uint8_t>& samples, int h_samp,
                                     int v_samp, int restart) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  err.warnings = 0;
  // Null and 0 let jpeg_mem_dest allocate the buffer; both the error path and the normal path free
  // it with free.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_create_compress(&cinfo);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return {};
  }
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = channels;
  // jpeg_set_defaults picks its settings from in_color_space, so the colour space is set before
  // it. Quality 90 forces baseline tables.
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  // The interval is counted in MCUs, and 0 writes no restart markers.
  cinfo.restart_interval = static_cast<unsigned int>(restart);
  // Only the first (luma) component takes h_samp and v_samp, and chroma stays 1×1; for example 2
  // and 2 give 4:2:0.
  if (channels == 3) {
    cinfo.comp_info[0].h_samp_factor = h_samp;
    cinfo.comp_info[0].v_samp_factor = v_samp;
    for (int i = 1; i < 3; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines takes non-const rows, hence the const_cast.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data()) +
                   static_cast<size_t>(cinfo.next_scanline) * width * channels;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Copies libjpeg's output, then releases its malloc'd buffer.
  std::vector<uint8_t> file(out, out + out_size);
  std::free(out);
  return file;
}

// Compares sample by sample over the positions both vectors have, tracking the squared-difference
// sum and the largest single difference.
Closeness compare_samples(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  int max_diff = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    sum += double(d) * d;
    max_diff = std::max(max_diff, d);
  }
  const double mse = a.empty() ? 0 : sum / double(a.size());
  // Identical samples would give an infinite PSNR, so 99.0 stands for it. An MSE of 1 gives 10 ×
  // log10(65025) ≈ 48.1.
  return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), max_diff};
}
