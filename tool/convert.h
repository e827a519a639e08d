// The driver's operations: the usage text, the conversion of one file, and the
// naming of its output.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest path the driver takes is kPathCap - 1 long, and its stem (the
// path less its extension) at most kStemMax, which leaves room for ".png".
// Lengths are counted as the platform counts them (platform_path_length):
// bytes on POSIX, UTF-16 units on Windows. One unit takes at most three
// bytes of UTF-8, so such a path always fits a buffer of kPathBytes.
inline constexpr size_t kPathCap = 260;
inline constexpr size_t kStemMax = kPathCap - 1 - 4;
inline constexpr size_t kPathBytes = 3 * kPathCap;

struct Image;
struct ImageSave;
struct PlatformFileStamp;

// How the conversion of one file ended: saved, or the refusal that ended its
// report. A refusal is one line, its label and then the path it names.
enum ConvertResult : int32_t {
  CONVERT_SAVED = 0,
  CONVERT_CANT_OPEN,      // "can't open:" and the input
  CONVERT_CANT_SAVE,      // "can't save:" and the output
  CONVERT_PATH_TOO_LONG,  // "path too long:" and the input
};

// The alpha pass, in place: keeps the colours, sets alpha = max(R, G, B) in
// every pixel, and marks the image converted (Image::converted), the one
// kind image_save_file saves. With the `save` given to the load (whose
// `pass` is alpha_pass): the rows that took it during the load are left as
// they are (image_finish_pass).
void brightness_to_alpha(Image* image, const ImageSave* save = nullptr);
// The same pass on `count` RGBA pixels from p: ImageSave::pass, which the
// load takes on each row as it is final.
void alpha_pass(uint8_t* p, uint64_t count);

// Writes the usage text, line break included.
void print_usage();

// Loads path, sets every alpha to max(R, G, B), saves the result as PNG under
// the path less its last extension plus ".png". 0 when saved, else -1 after
// its line ("can't open", "can't save", "path too long").
[[nodiscard]] int32_t convert_file(const char* path);

// What a conversion asks of the run it is a part of, through these two
// calls alone (tool/run.cpp answers them; the conversion knows nothing else
// of the run, and the run nothing of a conversion's insides).
struct ConvertRun {
  void* run;
  int32_t self;  // the file's place in the run
  // Whether the output may be written, decided from what stands at `output`
  // now: asked without a line before a save begins during the load, with its
  // line after the load, and again just before the rename. Null when it may;
  // else the path of the input the refusal names, *its_output true when what
  // stands there is what that input's conversion saved, false when it is
  // that input's own file. The run keeps the last decision for `saved`.
  const char* (*refused_by)(void* run, int32_t self, const char* output, bool* its_output);
  // After the file's output was saved, from the version `read` of the file.
  void (*saved)(void* run, int32_t self, const char* output, const PlatformFileStamp* read);
};

// convert_file for a file of a run (null: none): before the output is
// written, and again just before its rename, the run is asked whether it
// would replace another of its inputs or what an earlier file of the run
// saved; if so, nothing is written and the file is refused with a line
// naming that input, then "can't save:" and the output. How the file ended.
[[nodiscard]] ConvertResult convert_run_file(const char* path, const ConvertRun* run);

// output (kPathBytes bytes) receives the output path of `path`: the path less
// its last extension plus ".png". 0, or -1 when the path or its stem is too
// long (output is then left undefined).
[[nodiscard]] int32_t convert_output_path(const char* path, char* output);

// Writes the banner and the processing line of `path`, which open its report:
// kAnnounceLines lines, before the lines that tell how the file ended.
void convert_announce(const char* path);
inline constexpr int32_t kAnnounceLines = 2;
// Writes the line that refused `path` (for a save it names the output, else
// the input), exactly as its report ended. Nothing for CONVERT_SAVED.
void convert_report(ConvertResult result, const char* path);

// dst (room for strlen(src) + 1 bytes) receives src without its last
// extension. The last byte is never taken as the dot, and the search never
// crosses a directory separator. Always 0.
int32_t strip_extension(char* dst, const char* src);
