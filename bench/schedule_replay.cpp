// A model of the segmented PNG writer on machines larger than this one. For
// one input it measures, on one thread, the serial parts of a conversion
// (loading and decoding, the alpha pass, the save's own work around its
// segments) and, for every segment, the time to deflate it (the writer's own
// settings: raw deflate primed with the 32 KiB before, sync flush) and to
// write its output; then it replays the save on N simulated agents under the
// writer's rule (png_detail's pipeline_agents, pipeline_slots,
// segment_takeable: agent 0 writes segment after segment in order, and
// compresses the lowest takeable segment whenever the one it must write is
// not ready; the other agents take the lowest takeable segment whenever they
// are free) and prints the predicted wall time and speedup for N = 1, 2, 4,
// 8, 16, 32. Beside each it prints the same save played with the read
// overlapped: the file read whole first, then the decode and the alpha pass
// making the rows top to bottom at an even pace on the converting thread,
// which writes every finished segment between two segments' rows, while the
// workers compress only segments whose rows are made (as the tool does for
// a PNG or colour JPEG input). Last, it measures the whole conversion as the
// tool makes it, with as many workers as the cores it may use, so that a run under
// `taskset -c 0` and one under `taskset -c 0,1` check the model's 1 and 2
// (the overlapped model for an input whose save the tool writes ahead, a PNG
// or a colour JPEG; the plain one for the others).
//   schedule_replay INPUT [REPEATS]
// Times are the best of REPEATS (default 5) runs.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "png/png_internal.h"
#include "sys/thread.h"
#include "tool/convert.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timings {
  double file = 0;                       // reading the file into memory
  double load = 0, alpha = 0, save = 0;  // load: file and decode; save on one worker
  std::vector<double> compress, write;   // per segment
};

// The row data as the writer streams it: a filter byte 0 before each row.
std::vector<uint8_t> row_data(const Image& im) {
  const size_t row = size_t(im.width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * size_t(im.height));
  for (int32_t y = 0; y < im.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), im.pixels + size_t(y) * row, im.pixels + size_t(y + 1) * row);
  }
  return raw;
}

// Each segment deflated and written as the writer does it, timed apart.
void time_segments(const std::vector<uint8_t>& raw, const char* scratch, Timings* t, bool first) {
  const uint64_t seg = kPngSegmentSize;
  const size_t n = (raw.size() + seg - 1) / seg;
  if (first) {
    t->compress.assign(n, 1e9);
    t->write.assign(n, 1e9);
  }
  std::vector<uint8_t> out(seg * 2 + 1024);
  FILE* f = std::fopen(scratch, "wb");
  if (f == nullptr) std::exit(2);
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::exit(2);
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t at = k * seg, len = std::min<size_t>(seg, raw.size() - at);
    const bool last = k + 1 == n;
    const auto t0 = Clock::now();
    deflateReset(&z);
    if (at > 0) {
      const size_t d = std::min<size_t>(32768, at);
      deflateSetDictionary(&z, raw.data() + at - d, uInt(d));
    }
    uLong adler = adler32_z(1, raw.data() + at, len);
    (void)adler;
    z.next_in = const_cast<Bytef*>(raw.data() + at);
    z.avail_in = uInt(len);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const size_t size = out.size() - z.avail_out;
    t->compress[k] = std::min(t->compress[k], seconds_since(t0));
    const auto t1 = Clock::now();
    if (std::fwrite(out.data(), 1, size, f) != size) std::exit(2);
    t->write[k] = std::min(t->write[k], seconds_since(t1));
  }
  deflateEnd(&z);
  std::fclose(f);
}

// The save replayed on `workers` simulated agents under the writer's rule.
// `read` empty: the picture is whole before the save starts. Otherwise the
// save starts with the decode (the overlap the model weighs): read[k] is the
// time the converting thread (agent 0) takes to make segment k's rows final,
// decoded and alpha-passed; between two pieces it writes every segment that
// is done, in order, and no agent takes a segment before its rows are
// published. Once the rows are all made, agent 0 follows the writer's rule.
double replay(const Timings& t, uint32_t workers, const std::vector<double>& read) {
  const uint64_t segments = t.compress.size();
  const uint32_t agents = png_detail::pipeline_agents(workers, segments, 1u << 20);
  const uint32_t slots = png_detail::pipeline_slots(agents, segments);
  const double kNever = 1e300;
  std::vector<double> done(segments, kNever);
  std::vector<double> ready_at(segments, 0.0);  // when segment k's rows are published
  std::vector<double> free_at(agents, 0.0);     // agent 0 is the saving thread
  std::vector<bool> blocked(agents, false);
  uint64_t next = 0, written = 0;
  uint64_t produced = read.empty() ? segments : 0;
  double saver = 0.0;
  // Every waiting worker looks again once agent 0 has acted.
  auto wake_workers = [&]() {
    for (uint32_t a = 1; a < agents; ++a) {
      if (blocked[a] && free_at[a] != kNever) {
        blocked[a] = false;
        free_at[a] = std::max(free_at[a], saver);
      }
    }
  };
  while (written < segments) {
    // The earliest actor; workers before the saving thread at equal times.
    uint32_t who = 0;
    double when = saver;
    for (uint32_t a = 1; a < agents; ++a) {
      if (!blocked[a] && free_at[a] <= when) {
        when = free_at[a];
        who = a;
      }
    }
    if (who != 0) {
      if (next >= segments) {
        blocked[who] = true;  // retired
        free_at[who] = kNever;
      } else if (!png_detail::segment_takeable(next, written, slots, segments) ||
                 next >= produced) {
        blocked[who] = true;  // until a slot is freed or rows are published
      } else if (ready_at[next] > when) {
        free_at[who] = ready_at[next];
      } else {
        done[next] = when + t.compress[next];
        free_at[who] = done[next];
        ++next;
      }
      continue;
    }
    const uint64_t k = written;
    if (done[k] <= saver) {
      saver += t.write[k];
      written = k + 1;
      wake_workers();
    } else if (produced < segments) {
      saver += read[produced];
      ready_at[produced] = saver;
      ++produced;
      wake_workers();
    } else if (png_detail::segment_takeable(next, written, slots, segments)) {
      saver += t.compress[next];
      done[next] = saver;
      ++next;
    } else {
      // Waiting, until segment k is done or a worker acts (and may free
      // or finish something); a worker free before then acts first.
      double wake = done[k];
      for (uint32_t a = 1; a < agents; ++a) {
        if (!blocked[a]) wake = std::min(wake, free_at[a]);
      }
      saver = wake;
    }
  }
  return saver;
}

bool load(const char* path, Image* im) {
  *im = Image{};
  return image_load_file(im, path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: schedule_replay INPUT [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                              "/schedule_replay." + std::to_string(long(std::rand())) + ".png";
  Timings t;
  std::vector<uint8_t> raw;
  double measured = 1e9;
  bool overlapped_run = false;
  const uint32_t cores = thread_core_count();
  for (int r = 0; r < repeats; ++r) {
    Image im;
    auto t0 = Clock::now();
    if (!load(argv[1], &im)) {
      std::fprintf(stderr, "schedule_replay: cannot load %s\n", argv[1]);
      return 1;
    }
    const double load_time = seconds_since(t0);
    t0 = Clock::now();
    int32_t file_size = 0;
    uint8_t* bytes = load_whole_file(argv[1], &file_size);
    if (bytes == nullptr) return 1;
    image_release(bytes);
    const double file_time = seconds_since(t0);
    t0 = Clock::now();
    brightness_to_alpha(&im);
    const double alpha_time = seconds_since(t0);
    PngState png{};
    t0 = Clock::now();
    if (png_create_file(&png, scratch.c_str()) != 0 ||
        png_write_image_workers(&png, uint32_t(im.width), uint32_t(im.height), 8, 6, im.pixels, 1) != 0 ||
        png_end_file(&png) != 0) {
      return 1;
    }
    const double save_time = seconds_since(t0);
    t.file = r == 0 ? file_time : std::min(t.file, file_time);
    t.load = r == 0 ? load_time : std::min(t.load, load_time);
    t.alpha = r == 0 ? alpha_time : std::min(t.alpha, alpha_time);
    t.save = r == 0 ? save_time : std::min(t.save, save_time);
    if (r == 0) raw = row_data(im);
    image_free(&im);
    time_segments(raw, scratch.c_str(), &t, r == 0);

    // The conversion as the tool makes it (a PNG's save written ahead of its
    // read), on every core this process may use.
    t0 = Clock::now();
    ImageSource source{};
    ImageSave ahead{};
    ahead.output = scratch.c_str();
    ahead.pass = alpha_pass;
    im = Image{};
    if (image_load_file(&im, argv[1], &source, &ahead) != 0) return 1;
    overlapped_run = ahead.state == IMAGE_SAVE_BEGUN;
    if (overlapped_run) {
      im.format = IMAGE_PNG;
    } else {
      brightness_to_alpha(&im);
    }
    if (image_save_file(&im, scratch.c_str(), &source, &ahead) != 0) return 1;
    measured = std::min(measured, seconds_since(t0));
    image_free(&im);
  }
  std::remove(scratch.c_str());

  double sum_c = 0, sum_w = 0, longest = 0;
  for (size_t k = 0; k < t.compress.size(); ++k) {
    sum_c += t.compress[k];
    sum_w += t.write[k];
    longest = std::max(longest, t.compress[k]);
  }
  // What the save does besides its segments (header, checks, flush, close),
  // so that the replay of one agent is the measured save.
  const std::vector<double> whole;
  const double rest = t.save - replay(t, 1, whole);
  const double serial = t.load + t.alpha + rest;
  std::printf("input %s: %zu segments; load %.1f ms (the file %.1f ms), alpha %.1f ms, save on "
              "one worker %.1f ms\n",
              argv[1], t.compress.size(), t.load * 1e3, t.file * 1e3, t.alpha * 1e3, t.save * 1e3);
  std::printf("segments: compress %.1f ms in all (longest %.2f ms), write %.1f ms; the save's "
              "rest %.1f ms\n",
              sum_c * 1e3, longest * 1e3, sum_w * 1e3, rest * 1e3);
  // The overlap: the file is read whole first; the decode and the alpha pass
  // make the rows top to bottom at an even pace, segment by segment.
  const uint64_t seg = kPngSegmentSize;
  const double making = t.load - t.file + t.alpha;
  std::vector<double> read(t.compress.size());
  for (size_t k = 0; k < read.size(); ++k) {
    const uint64_t at = k * seg;
    const uint64_t len = std::min<uint64_t>(seg, raw.size() - at);
    read[k] = making * double(len) / double(raw.size());
  }
  const double one = serial + replay(t, 1, whole);
  std::printf("%8s %12s %12s %10s %16s %10s\n", "workers", "save ms", "wall ms", "speedup",
              "overlapped ms", "speedup");
  for (uint32_t n : {1u, 2u, 4u, 8u, 16u, 32u}) {
    const double save = replay(t, n, whole);
    const double wall = serial + save;
    const double overlapped = t.file + replay(t, n, read) + rest;
    std::printf("%8u %12.1f %12.1f %9.2fx %16.1f %9.2fx\n", n, (rest + save) * 1e3, wall * 1e3,
                one / wall, overlapped * 1e3, one / overlapped);
  }
  const double predicted = overlapped_run ? t.file + replay(t, cores, read) + rest
                                         : serial + replay(t, cores, whole);
  std::printf("measured on %u core(s)%s: %.1f ms wall; predicted %.1f ms (%+.1f%%)\n", cores,
              overlapped_run ? ", the read overlapped" : "", measured * 1e3, predicted * 1e3,
              (predicted / measured - 1) * 100);
  return 0;
}
