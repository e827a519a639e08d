// The user documentation tells the truth: every console session that the
// README shows is replayed with the built tool (its files made from the
// project's sample, the public corpus or a folder), and the bytes it prints
// and its exit status must be the README's; the bundled sample converts to
// the pixels behind the README's after picture; its table of lines names
// every line the image module, the PNG layer and the driver print after a
// file's processing line; the manual page renders without a warning and
// quotes the same refusal lines.
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/report.h"
#include "png/png.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/process.h"

namespace {

const std::string kSource = TARVEL_SOURCE_DIR;
const std::string kCorpus = TARVEL_CORPUS_DIR;

// One README session: the set-up from the marker comment before it
// (<!-- check: ITEM; ITEM -->), the arguments after "$ tarvel", the lines the
// tool prints, and the status shown by a "$ echo $?" line (-1 when none).
struct Session {
  int line = 0;
  std::string setup;
  std::vector<std::string> args;
  std::string out;
  int exit_code = -1;
};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    part = trim(part);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Every console block of the README that runs the tool. A block that runs it
// without a marker is a test failure: nothing the README quotes goes unchecked.
std::vector<Session> readme_sessions() {
  std::stringstream in(read_file(kSource + "/README.md"));
  std::vector<Session> sessions;
  std::string line, marker;
  bool marked = false;
  for (int n = 1; std::getline(in, line); ++n) {
    const std::string open = "<!-- check:";
    if (line.compare(0, open.size(), open) == 0) {
      const size_t end = line.find("-->");
      EXPECT_NE(end, std::string::npos) << "README line " << n << ": marker not closed";
      marker = line.substr(open.size(), end == std::string::npos ? std::string::npos : end - open.size());
      marked = true;
      continue;
    }
    if (line != "```console") {
      if (!trim(line).empty()) marked = false;
      continue;
    }
    Session s;
    s.line = n;
    s.setup = marker;
    std::vector<std::string> body;
    while (std::getline(in, line) && line != "```") {
      ++n;
      body.push_back(line);
    }
    ++n;
    const std::string run = "$ tarvel";
    if (body.empty() || body[0].compare(0, run.size(), run) != 0) continue;
    EXPECT_TRUE(marked) << "README line " << s.line << ": a tarvel session without a check marker";
    marked = false;
    s.args = split(body[0].substr(run.size()), ' ');
    for (size_t i = 1; i < body.size(); ++i) {
      if (body[i] == "$ echo $?" && i + 1 < body.size()) {
        s.exit_code = std::atoi(body[++i].c_str());
      } else {
        s.out += body[i] + "\n";
      }
    }
    sessions.push_back(s);
  }
  return sessions;
}

// The README shows the Chinese texts in UTF-8; the tool writes them in GBK.
std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no GBK converter>";
  std::string out(utf8.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(utf8.data());
  size_t src_left = utf8.size();
  char* dst = &out[0];
  size_t dst_left = out.size();
  const size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return "<not GBK text>";
  out.resize(out.size() - dst_left);
  return out;
}

// Makes one set-up item in dir: "folder NAME", or "SRC as NAME" with SRC
// under the project or, as "corpus/...", under the public corpus, optionally
// "SRC cut N as NAME" (its first N bytes) or "SRC flip N as NAME" (byte N
// changed).
void make_item(const TempDir& dir, const std::string& item) {
  SCOPED_TRACE(item);
  std::vector<std::string> w = split(item, ' ');
  if (w.size() == 2 && w[0] == "folder") {
    ASSERT_EQ(mkdir((dir / w[1]).c_str(), 0755), 0);
    return;
  }
  ASSERT_TRUE((w.size() == 3 || w.size() == 5) && w[w.size() - 2] == "as") << "unknown set-up";
  const std::string corpus = "corpus/";
  const std::string src = w[0].compare(0, corpus.size(), corpus) == 0
                              ? kCorpus + "/" + w[0].substr(corpus.size())
                              : kSource + "/" + w[0];
  std::string bytes = read_file(src);
  ASSERT_FALSE(bytes.empty()) << "cannot read " << src;
  if (w.size() == 5) {
    const size_t at = std::strtoul(w[2].c_str(), nullptr, 10);
    ASSERT_LT(at, bytes.size());
    if (w[1] == "cut") {
      bytes.resize(at);
    } else {
      ASSERT_EQ(w[1], "flip");
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    }
  }
  write_file(dir / w.back(), bytes);
}

TEST(Readme, EverySessionItShowsIsWhatTheToolPrints) {
  const std::vector<Session> sessions = readme_sessions();
  ASSERT_FALSE(sessions.empty()) << "no tarvel session found in README.md";
  std::string quoted;
  for (const Session& s : sessions) {
    SCOPED_TRACE("README line " + std::to_string(s.line));
    TempDir dir;
    for (const std::string& item : split(s.setup, ';')) make_item(dir, item);
    std::vector<std::string> argv{TARVEL_EXE};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    const ProcessResult r = run_process(argv, dir.path);
    EXPECT_EQ(r.out, to_gbk(s.out));
    if (s.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, s.exit_code);
    }
    quoted += s.out;
  }
  // The refusals a user will meet stay documented, each with its own lines.
  for (const char* line : {"Error decoding jpeg\n", "bogus color type 0\n", "png->color_type:3\n",
                           "png->interlace_method:1\n", "pnglite: 16 bits per channel not supported\n",
                           "png_get_data error:", "can't save:", "Press any key to continue",
                           "would replace input:", "files failed------------\n"}) {
    EXPECT_NE(quoted.find(line), std::string::npos) << "README shows no session with " << line;
  }
}

TEST(Readme, TheSampleConvertsToThePixelsBehindTheAfterPicture) {
  const std::string sample = read_file(kSource + "/examples/glow.png");
  RefPng in, expected, got;
  std::string error;
  ASSERT_TRUE(ref_png_decode(sample, &in, &error)) << error;
  ASSERT_TRUE(ref_png_decode(read_file(kSource + "/examples/glow.expected.png"), &expected, &error))
      << error;
  // The committed pixels are the sample's colours with alpha = max(R, G, B).
  std::vector<uint8_t> rule = in.rgba;
  for (size_t i = 0; i < rule.size(); i += 4) rule[i + 3] = std::max({rule[i], rule[i + 1], rule[i + 2]});
  EXPECT_EQ(expected.width, in.width);
  EXPECT_EQ(expected.height, in.height);
  EXPECT_TRUE(expected.rgba == rule) << "examples/glow.expected.png is stale";

  TempDir dir;
  write_file(dir / "glow.png", sample);
  const ProcessResult r = run_process({TARVEL_EXE, "glow.png"}, dir.path);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(ref_png_decode(read_file(dir / "glow.png"), &got, &error)) << error;
  EXPECT_EQ(got.color_type, 6);
  EXPECT_EQ(got.bit_depth, 8);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
  EXPECT_TRUE(got.rgba == expected.rgba) << "the tool's output differs from the after picture's pixels";
}

TEST(Readme, TheTableOfLinesNamesEveryLineASummaryCanHold) {
  const std::string readme = read_file(kSource + "/README.md");
  const size_t start = readme.find("### What each line means");
  ASSERT_NE(start, std::string::npos);
  const std::string table = readme.substr(start, readme.find("\n### ", start + 1) - start);
  // Each line's label: up to its first ':' or digit (a number or a path
  // follows; a sign or blank before it dropped), else the whole line.
  std::vector<std::string> labels;
  const auto take = [&](const std::string& printed) {
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      const size_t digit = line.find_first_of("0123456789");
      const size_t end = std::min(colon == std::string::npos ? line.size() : colon + 1, digit);
      std::string label = line.substr(0, end);
      while (!label.empty() && (label.back() == ' ' || label.back() == '-')) label.pop_back();
      if (!label.empty()) labels.push_back(label);
    }
  };
  // Every line of the image module's table, with a code whose text the PNG
  // layer gives, and every one ending with a path.
  for (int32_t line = IMAGE_LINE_NONE + 1; line < IMAGE_LINE_COUNT; ++line) {
    take(capture_stdout([&] { image_report(ImageLine(line), PNG_FILE_ERROR, 1); }));
    take(capture_stdout([&] { image_report_path(ImageLine(line), "x.png"); }));
  }
  // Every text of the PNG layer that a failed read prints (not those of
  // success, nor of the calls' misuse, which the tool never makes).
  for (int code = PNG_NO_PIXELS; code <= PNG_FILE_ERROR; ++code) {
    if (code != PNG_WRONG_ARGUMENTS) take(png_error_text(code));
  }
  // The PNG reader's header lines, and the driver's and the run's own.
  for (const char* line : {"png->color_type:", "png->depth:", "png->interlace_method:",
                           "png->compression_method:", "png->filter_method:", "can't open:",
                           "can't save:", "path too long:", "would replace input:", "files failed"}) {
    labels.push_back(line);
  }
  ASSERT_GT(labels.size(), 25u);
  for (const std::string& label : labels) {
    EXPECT_NE(table.find(label), std::string::npos) << "the README's table of lines lacks " << label;
  }
}

TEST(ManPage, RendersWithoutWarningsAndQuotesTheRefusals) {
  const std::string page = kSource + "/tarvel.1";
  ASSERT_TRUE(file_exists(page));
  const ProcessResult warnings =
      run_process({"/bin/sh", "-c", "groff -man -Tutf8 -ww \"$0\" 2>&1 >/dev/null", page});
  EXPECT_EQ(warnings.exit_code, 0);
  EXPECT_EQ(warnings.out, "");
  // Plain text, no bold or underline sequences, so that lines can be found.
  const ProcessResult text = run_process({"/bin/sh", "-c", "groff -man -Tutf8 -P-cbou \"$0\"", page});
  ASSERT_EQ(text.exit_code, 0);
  for (const char* line : {"Error decoding jpeg", "bogus color type 0", "png->color_type:3",
                           "png->interlace_method:1", "pnglite: 16 bits per channel not supported",
                           "png_get_data error:", "can't open:", "can't save:", "path too long:",
                           "a..png", "my.pics/photo.png", "would replace input:",
                           "2 of 300 files failed------------", "if %errorlevel% neq 0",
                           "if not errorlevel 0", "if errorlevel 1", "$LASTEXITCODE -ne 0", "32,767",
                           "log.txt"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << "tarvel.1 does not show " << line;
  }
}

}  // namespace
