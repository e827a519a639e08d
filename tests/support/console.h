// The tool's console lines as a test expects them, byte for byte (the Chinese
// texts in GBK), and the lines of one file's conversion built from them.
#pragma once

#include <string>

inline const std::string kProcessing = "\xb4\xa6\xc0\xed\xa3\xba";    // "processing: "
inline const std::string kSaved = "\xd2\xd1\xb1\xa3\xb4\xe6\xa3\xba";  // "saved: "
inline const std::string kBanner =
    "------tarvel ------- by lodrik(https://tarvel.example)------------\n";
inline const std::string kUsage =
    "\xb9\xa4\xbe\xdf\xc3\xfb\xb3\xc6\xa3\xbatarvel\xb9\xa4\xbe\xdf\n"        // tool name
    "\xca\xb9\xd3\xc3\xcb\xb5\xc3\xf7\xa3\xbatarvel.exe a.png b.png c.png\n"  // usage
    "(\xbb\xf2\xbf\xc9\xd6\xb1\xbd\xd3\xcd\xcf\xb6\xaf\xb6\xe0\xb8\xf6\xce\xc4\xbc\xfe"
    "\xb5\xbd\xcd\xbc\xb1\xea\xc9\xcf)\n"  // or drag several files onto the icon
    "---by lodrik(https://tarvel.example)\n";

// Banner and processing line of one input.
inline std::string head(const std::string& path) { return kBanner + kProcessing + path + "\n"; }
// A conversion of `in` saved as `out`.
inline std::string saved(const std::string& in, const std::string& out) {
  return head(in) + kSaved + out + "\n";
}
// A load of `in` that failed after the module's `lines`.
inline std::string cant_open(const std::string& in, const std::string& lines = "") {
  return head(in) + lines + "can't open:" + in + "\n";
}
// The end of a run of `count` files of which `failed` failed: the count line,
// then the failed files' refusal lines again (`lines`, in order).
inline std::string failures(int failed, int count, const std::string& lines) {
  return "------" + std::to_string(failed) + " of " + std::to_string(count) +
         " files failed------------\n" + lines;
}
