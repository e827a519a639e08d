// The conversion of one file: naming the output, announcing it, loading the
// image, the alpha pass (alpha = max(R, G, B), colours unchanged), saving and
// releasing; within a run, the refusal of an output that would replace
// another of the run's inputs or what an earlier file of the run saved,
// asked of the run through ConvertRun alone. Console texts are the tool's
// own byte strings; the Chinese ones are GBK.
#include "tool/convert.h"

#include <cstring>

#include "image/image.h"
#include "tool/about.h"
#include "sys/console.h"
#include "sys/platform.h"

namespace {

// "处理：" (processing)
constexpr char kProcessing[] = "\xb4\xa6\xc0\xed\xa3\xba";
// "已保存：" (saved)
constexpr char kSaved[] = "\xd2\xd1\xb1\xa3\xb4\xe6\xa3\xba";
// "工具名称：tarvel工具" (tool name: the tarvel tool)
constexpr char kUsageName[] = "\xb9\xa4\xbe\xdf\xc3\xfb\xb3\xc6\xa3\xba" "tarvel" "\xb9\xa4\xbe\xdf";
// "使用说明：tarvel.exe a.png b.png c.png" (usage)
constexpr char kUsageHow[] = "\xca\xb9\xd3\xc3\xcb\xb5\xc3\xf7\xa3\xba" "tarvel.exe a.png b.png c.png";
// "(或可直接拖动多个文件到图标上)" (or drag several files straight onto the icon)
constexpr char kUsageDrop[] =
    "(\xbb\xf2\xbf\xc9\xd6\xb1\xbd\xd3\xcd\xcf\xb6\xaf\xb6\xe0\xb8\xf6\xce\xc4\xbc\xfe"
    "\xb5\xbd\xcd\xbc\xb1\xea\xc9\xcf)";

// Why an output is not written: it would replace this other input of the
// run, or the picture that this other input of the run saved there.
constexpr char kReplacesInput[] = "would replace input:";
constexpr char kReplacesOutput[] = "would replace the output of:";

// One line: a text of the tool's own, then a path.
void report(const char* text, const char* path) {
  console_text(text);
  console_path(path);
  console_text("\n");
}

// The run's guard for one save: asked without a line before a save begins
// during the load, then with its line after the load and again just before
// the rename; the run keeps the last decision (ConvertRun).
struct Guard {
  const ConvertRun* run;
  const char* output;
};

// Asks the run's guard; when it refuses, and `tell`, its line names the
// input whose file or picture stands at the output.
bool guard_allows(const Guard* g, bool tell) {
  if (g->run == nullptr) return true;
  bool its_output = false;
  const char* other = g->run->refused_by(g->run->run, g->run->self, g->output, &its_output);
  if (other == nullptr) return true;
  if (tell) report(its_output ? kReplacesOutput : kReplacesInput, other);
  return false;
}

bool output_may_begin(void* user) { return guard_allows(static_cast<Guard*>(user), false); }
bool output_may_replace(void* user) { return guard_allows(static_cast<Guard*>(user), true); }

}  // namespace

// The alpha pass on `count` pixels where they stand: every pixel depends only
// on itself, so no second buffer is needed, and rows may take it one by one.
void alpha_pass(uint8_t* p, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t r = p[i * 4 + 0];
    const uint8_t g = p[i * 4 + 1];
    const uint8_t b = p[i * 4 + 2];
    const uint8_t a = r > g ? r : g;
    p[i * 4 + 3] = a > b ? a : b;
  }
}

void brightness_to_alpha(Image* image, const ImageSave* save) {
  image_finish_pass(image, save, alpha_pass);
}

void print_usage() {
  console_printf("%s\n%s\n%s\n---by lodrik(%s)\n", kUsageName, kUsageHow, kUsageDrop, kAuthorUrl);
}

int32_t strip_extension(char* dst, const char* src) {
  const size_t n = std::strlen(src);
  for (size_t k = n >= 2 ? n - 1 : 0; k-- > 0;) {
    if (platform_is_separator(src[k])) break;
    if (src[k] == '.') {
      std::memcpy(dst, src, k);
      dst[k] = '\0';
      return 0;
    }
  }
  std::memcpy(dst, src, n + 1);
  return 0;
}

int32_t convert_output_path(const char* path, char* output) {
  if (std::strlen(path) >= kPathBytes || platform_path_length(path) >= int64_t{kPathCap}) return -1;
  char stem[kPathBytes];
  strip_extension(stem, path);
  if (platform_path_length(stem) > int64_t{kStemMax}) return -1;
  // The stem plus ".png" and its terminator fit: a stem of kStemMax units
  // has at most 3 * kStemMax bytes.
  static_assert(3 * kStemMax + 5 <= kPathBytes, "an output path fits its buffer");
  const size_t stem_length = std::strlen(stem);
  std::memcpy(output, stem, stem_length);
  std::memcpy(output + stem_length, ".png", 5);
  return 0;
}

void convert_announce(const char* path) {
  console_printf("------tarvel ------- by lodrik(%s)------------\n", kAuthorUrl);
  report(kProcessing, path);
}

void convert_report(ConvertResult result, const char* path) {
  switch (result) {
    case CONVERT_SAVED:
      return;
    case CONVERT_CANT_OPEN:
      report("can't open:", path);
      return;
    case CONVERT_CANT_SAVE: {
      // A save was refused only after its output path was made, so it can be
      // made again.
      char output[kPathBytes];
      if (convert_output_path(path, output) == 0) report("can't save:", output);
      return;
    }
    case CONVERT_PATH_TOO_LONG:
      report("path too long:", path);
      return;
  }
}

ConvertResult convert_run_file(const char* path, const ConvertRun* run) {
  convert_announce(path);
  char output[kPathBytes];
  if (convert_output_path(path, output) != 0) {
    convert_report(CONVERT_PATH_TOO_LONG, path);
    return CONVERT_PATH_TOO_LONG;
  }

  Image image{};
  ImageSource source{};
  // The save may begin during the load; the alpha pass is taken on each row
  // as the load makes it final, and on the rest after the load.
  Guard guard{run, output};
  ImageSave save{};
  save.output = output;
  save.pass = alpha_pass;
  save.may_begin = output_may_begin;
  save.may_replace = output_may_replace;
  save.user = &guard;
  if (image_load_file(&image, path, &source, &save) != 0) {
    image_save_abandon(&save);
    convert_report(CONVERT_CANT_OPEN, path);
    return CONVERT_CANT_OPEN;
  }
  // Asked before anything more is written, and again by the save just
  // before its rename.
  if (!guard_allows(&guard, true)) {
    image_save_abandon(&save);
    convert_report(CONVERT_CANT_SAVE, path);
    image_free(&image);
    return CONVERT_CANT_SAVE;
  }
  brightness_to_alpha(&image, &save);
  if (image_save_file(&image, output, &source, &save) != 0) {
    convert_report(CONVERT_CANT_SAVE, path);
    image_free(&image);
    return CONVERT_CANT_SAVE;
  }
  report(kSaved, output);
  image_free(&image);
  if (run != nullptr) run->saved(run->run, run->self, output, &source.stamp);
  return CONVERT_SAVED;
}

int32_t convert_file(const char* path) {
  return convert_run_file(path, nullptr) == CONVERT_SAVED ? 0 : -1;
}
