// A model of the segmented PNG writer on machines larger than this one. For
// one input it measures, on one thread, the serial parts of a conversion
// (loading and decoding, the alpha pass) and a whole save on one worker
// as the tool makes it, timed part by part (the stream by the save watch,
// tests/support/save_watch.h, which sees the writer's calls to zlib and the
// C library from outside it): every segment's deflate and its
// write, and the save's serial rest (the look at the output and the
// temporary file, the pipeline made, the head, the check, the tail, the
// pipeline ended, the settle, sync, flush and close, the rename), each
// measured where it is made, none found by subtraction; the parts come
// from the fastest of the saves, so they add up to a save that ran. Then it replays the save on N
// simulated agents under the writer's rule (png_detail's pipeline_agents,
// pipeline_slots, segment_takeable: agent 0 writes segment after segment in
// order, and compresses the lowest takeable segment whenever the one it must
// write is not ready; the other agents take the lowest takeable segment
// whenever they are free) and prints the predicted wall time and speedup for
// N = 1, 2, 4, 8, 16, 32. Beside each it prints the same save played with the
// read overlapped: the file read whole first, then the decode and the alpha
// pass making the rows top to bottom at an even pace on the converting
// thread, which writes every finished segment between two segments' rows,
// while the workers compress only segments whose rows are made (as the tool
// does for a PNG or colour JPEG input; with more than one core a PNG's read
// is played as the two stages the tool runs: the converting thread
// inflating, the second stage unfiltering and passing on the last agent's
// core, each stage timed on one thread by read_stage_times). Last, it
// measures the whole
// conversion as the tool makes it on 1, 2, 4 and 8 cores, as many of them as
// the process may use (held to each count in turn by thread_hold_cores, one
// run of each in every repeat), and checks the model against each (the
// overlapped model for an input whose save the tool writes ahead, a PNG or a
// colour JPEG; the plain one for the others). A part that comes out negative or a
// speedup above N on N workers is a fault of the model: the exit status is
// then 1.
// Before each of those runs it probes the pace of that many cores (the
// deflate with that many at once, the read the tool makes there beside the
// run's deflates, each against the same work on one thread alone:
// probe_pace), and its "paced" play, the one to trust past this machine,
// plays every deflate and the read at that pace, by the tool's own rules
// (the save's agents, image_save_agents; at most kThreadMax cores).
// bench/replay_check.py sets the paced play beside the tool's own runs.
// With --many COUNT it also models a run of COUNT copies of the input on
// 1 to 32 cores, files side by side (many_run, below); with --trace it
// converts the input once more on each core count with the save watch alive
// and prints what the run spent (trace_conversion).
//   schedule_replay [--many COUNT] [--trace] INPUT [REPEATS]
// Times are the best of REPEATS (default 5) runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "png/png_internal.h"
#include "sys/platform.h"
#include "sys/pool.h"
#include "support/save_watch.h"
#include "sys/thread.h"
#include "tool/convert.h"
#include "tool/plan.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Timings {
  double file = 0;                       // reading the file into memory
  double load = 0, alpha = 0, save = 0;  // load: file and decode; save on one worker
  // The save's serial parts, each timed where it is made: the look at the
  // output and the temporary file made (open); the pipeline's streams and
  // buffers made; the signature, IHDR and zlib header written; the Adler-32
  // written; the IDAT's CRC, IEND and the patched length; the pipeline
  // ended; the file settled, synced when it replaces one, flushed and closed
  // (close); the look at the source and the rename (place).
  double open = 0, begin = 0, head = 0, check = 0, tail = 0, end = 0, close = 0, place = 0;
  std::vector<double> compress, write;  // per segment: its deflate; its write, CRC and check
  double rest() const { return open + begin + head + check + tail + end + close + place; }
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

// The save's parts as the watch saw them on the saving thread: each part is
// the time since the part before it ended (the first since `from`, the
// call), so the parts follow one another on one timeline and add up to the
// save. The count of parts, to check that every part was seen; the last
// part's end in *last.
uint64_t take_parts(const SaveWatch& watch, Clock::time_point from, Timings* t,
                    Clock::time_point* last) {
  uint64_t told = 0;
  for (const SaveEvent& e : watch.events()) {
    if (!e.saving_thread) continue;
    const double d = std::chrono::duration<double>(e.at - from).count();
    from = e.at;
    const uint64_t k = e.segment;
    ++told;
    switch (e.kind) {
      case SaveEvent::kStart:  // the call's own checks, then the pipeline
      case SaveEvent::kBegun: t->begin += d; break;
      case SaveEvent::kHead: t->head = d; break;
      case SaveEvent::kCompressed: t->compress.at(k) = d; break;
      case SaveEvent::kWritten: t->write.at(k) = d; break;
      case SaveEvent::kCheck: t->check = d; break;
      case SaveEvent::kTail: t->tail = d; break;
      case SaveEvent::kEnd: t->end = d; break;
    }
  }
  *last = from;
  return told;
}

// One save on one worker as the tool makes it after a load (image/save.cpp:
// the look at the output, the temporary file beside it, the stream, settle,
// sync when it replaces a file, close, the look at the source, the rename),
// the stream timed part by part by the save watch. False if it failed or
// a part was not seen.
bool time_save(const Image& im, const char* input, const char* output, Timings* t) {
  const uint64_t total = (uint64_t(im.width) * 4 + 1) * uint64_t(im.height);
  const uint64_t segments = (total + kPngSegmentSize - 1) / kPngSegmentSize;
  t->begin = 0;
  t->compress.assign(segments, -1.0);
  t->write.assign(segments, -1.0);
  const auto t0 = Clock::now();
  PlatformFileStamp stamp{};
  const bool replacing = platform_stamp_path(output, &stamp);
  char temp[4096];
  FILE* file = platform_temp_create(output, temp, sizeof temp);
  PngState png{};
  if (file == nullptr || png_bind_file(&png, file) != 0) return false;
  t->open = seconds_since(t0);
  uint64_t told = 0;
  int written = -1;
  auto t1 = Clock::now();
  {
    SaveWatch watch;
    const auto called = Clock::now();
    written =
        png_write_image_workers(&png, uint32_t(im.width), uint32_t(im.height), 8, 6, im.pixels, 1);
    t1 = Clock::now();
    Clock::time_point last;
    told = take_parts(watch, called, t, &last);
    t->end += std::chrono::duration<double>(t1 - last).count();  // the return
  }
  bool ok = written == 0 && platform_temp_settle(file, output) == 0;
  if (ok && replacing) ok = platform_temp_sync(file) == 0;
  if (png_end_file(&png) != 0) ok = false;
  t->close = seconds_since(t1);
  t1 = Clock::now();
  ok = ok && platform_stamp_path(input, &stamp) &&
       platform_replace_file(temp, output, nullptr, replacing) == PLATFORM_REPLACED;
  t->place = seconds_since(t1);
  t->save = seconds_since(t0);
  if (!ok) (void)platform_temp_remove(temp);
  if (ok && told == 0 && segments == 1) {
    // One segment: the one stream, which the watch is not told of; its
    // whole call is the segment's deflate.
    t->compress[0] = std::chrono::duration<double>(t1 - t0).count() - t->open;
    t->write[0] = 0;
    t->begin = t->end = 0;
    return true;
  }
  // START, BEGUN, HEAD, two per segment, CHECK, TAIL, END.
  return ok && told == 6 + 2 * segments &&
         std::none_of(t->compress.begin(), t->compress.end(), [](double d) { return d < 0; }) &&
         std::none_of(t->write.begin(), t->write.end(), [](double d) { return d < 0; });
}

// The save replayed on `workers` simulated agents under the writer's rule.
// `read` empty: the picture is whole before the save starts. Otherwise the
// save starts with the decode (the overlap the model weighs): read[k] is the
// time the converting thread (agent 0) takes to make segment k's rows final,
// decoded and alpha-passed; between two pieces it writes every segment that
// is done, in order, and no agent takes a segment before its rows are
// published. Once the rows are all made, agent 0 follows the writer's rule.
// `second` (empty: none) is the read's second stage: read[k] is then only
// the converting thread's inflating of segment k's rows, and they are
// published second[k] after both it and the segment before have passed the
// second stage (see read_stage_times). With `shared`, the stage has no core
// of its own: it shares the last agent's, before it (a segment that agent
// compresses meanwhile ends that much later; it takes none while the stage
// runs), as the system shares the cores among one thread more than there
// are; otherwise it runs on a core of its own (the tool keeps a worker for
// it, image_save_agents).
double replay(const Timings& t, uint32_t workers, const std::vector<double>& read,
              const std::vector<double>& second = {}, bool shared = true) {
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
  double stage = 0.0;  // when the second stage is done with what it was given
  const uint32_t host = agents - 1;  // the agent whose core the second stage shares
  const uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> current(agents, kNone);  // the segment an agent compresses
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
      } else if (shared && !second.empty() && who == host && stage > when) {
        free_at[who] = stage;  // the core is the second stage's until then
      } else {
        done[next] = when + t.compress[next];
        free_at[who] = done[next];
        current[who] = next;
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
      if (!second.empty()) {
        const double from = std::max(stage, saver);
        stage = from + second[produced];
        ready_at[produced] = stage;
        const uint64_t j = current[host];
        if (shared && host != 0 && j != kNone && done[j] > from && free_at[host] == done[j]) {
          done[j] += second[produced];
          free_at[host] = done[j];
        }
      }
      ++produced;
      wake_workers();
    } else if (png_detail::segment_takeable(next, written, slots, segments) &&
               ready_at[next] <= saver) {
      saver += t.compress[next];
      done[next] = saver;
      ++next;
    } else {
      // Waiting, until segment k is done or a worker acts (and may free
      // or finish something); a worker free before then acts first.
      double wake = done[k];
      if (next < segments && ready_at[next] > saver) wake = std::min(wake, ready_at[next]);
      for (uint32_t a = 1; a < agents; ++a) {
        if (!blocked[a]) wake = std::min(wake, free_at[a]);
      }
      saver = wake;
    }
  }
  return saver;
}

// One read of a PNG from memory as the image module reads it (the product's
// engine), into a fresh pixel buffer, so that its first touch counts, every
// row taking the pass as it is made final, as in the tool: seconds. With
// two_threads the second stage is started at the first rows, as the save
// starts it, on a worker of the pool that runs (the caller's).
double time_png_read(const uint8_t* bytes, int32_t size, png_detail::ReadStages stages) {
  MemoryReader reader{0, static_cast<uint32_t>(size), bytes};
  PngState png{};
  if (png_open_read(&png, memory_read, &reader) != PNG_NO_ERROR) return -1;
  png.rewind_fn = memory_rewind;
  auto* pixels = static_cast<uint8_t*>(image_alloc(size_t{png.width} * png.height * 4));
  if (pixels == nullptr) std::exit(2);
  struct Rows {
    uint8_t* pixels;
    uint64_t width;
  } rows{pixels, png.width};
  const PngRowsSink sink{[](uint32_t, PngReadStage* stage, void*) {
                           if (stage != nullptr) (void)png_read_stage_start(stage);
                         },
                         [](uint32_t from, uint32_t to, void* user) {
                           auto* at = static_cast<Rows*>(user);
                           alpha_pass(at->pixels + from * at->width * 4, (to - from) * at->width);
                         },
                         &rows};
  const auto t0 = Clock::now();
  if (png_detail::read_rgba_rows(&png, pixels, &sink, stages) != PNG_NO_ERROR) std::exit(2);
  const double took = seconds_since(t0);
  image_release(pixels);
  return took;
}

// The read in its two stages, each timed on one thread (best of `repeats`):
// the first alone (inflating, the CRC and the filter bytes checked, no row
// finished), and the whole read through the ring on one thread with the
// pass taken by the reader; the second stage (copying, unfiltering,
// spreading, the pass, and the pixel buffer's first touch) is the second
// less the first. Then the read as the tool makes it on five or more cores,
// its second stage on a worker of its own (a pool of one started for it
// when none runs). Zero for an input that is not a PNG.
struct ReadStageTimes {
  double first = 0, second = 0;
  double staged = 0;  // the whole read on two threads
};

// Which of them: the two on one thread, the read on two, or all.
enum class StageTimes { one_thread, two_threads, all };

ReadStageTimes read_stage_times(const char* path, int repeats,
                                StageTimes which = StageTimes::all) {
  ReadStageTimes best{};
  int32_t size = 0;
  uint8_t* bytes = load_whole_file(path, &size);
  if (bytes == nullptr) return best;
  const bool own_pool = which != StageTimes::one_thread && pool_workers() == 0;
  if (own_pool && pool_start(1) == 0) std::exit(2);
  double first = 1e9, both = 1e9, staged = 1e9;
  for (int r = 0; r < repeats; ++r) {
    if (which != StageTimes::two_threads) {
      const double a = time_png_read(bytes, size, png_detail::ReadStages::first_only);
      const double b = time_png_read(bytes, size, png_detail::ReadStages::ring_one_thread);
      if (a < 0 || b < 0) break;
      first = std::min(first, a);
      both = std::min(both, b);
    }
    if (which != StageTimes::one_thread) {
      const double c = time_png_read(bytes, size, png_detail::ReadStages::two_threads);
      if (c < 0) break;
      staged = std::min(staged, c);
    }
  }
  if (own_pool) pool_stop();
  image_release(bytes);
  if (first < 1e9) {
    best.first = first;
    best.second = std::max(0.0, both - first);
  }
  if (staged < 1e9) best.staged = staged;
  return best;
}

// The read's stages spread over the segments at an even pace, as the
// overlapped replay takes them.
std::vector<double> per_segment(double total, uint64_t raw_size, size_t segments) {
  std::vector<double> v(segments);
  for (size_t k = 0; k < segments; ++k) {
    const uint64_t at = k * kPngSegmentSize;
    const uint64_t len = std::min<uint64_t>(kPngSegmentSize, raw_size - at);
    v[k] = total * double(len) / double(raw_size);
  }
  return v;
}

bool load(const char* path, Image* im) {
  *im = Image{};
  return image_load_file(im, path) == 0;
}

// --- The pace of a core among busy ones ----------------------------------------
// Every part above is timed on one thread with the machine otherwise as it
// is. A run on N cores is not N such threads: the cores it is held to are
// not alike (on a virtual machine one may be slower than the others), and N
// threads that deflate and inflate at once share the caches, the memory's
// bandwidth and the clock the chip can hold. So for each core count the
// replay measures how much slower the two kinds of work go among the others:
// the deflate, with N threads each saving a band of the picture at once (as
// the save's agents do), and the read the tool makes on N cores, timed
// while as many threads deflate beside it as that run has (read_kind,
// probe_pace). Each is a ratio of the best of every probe to the best of
// the same work on one thread alone, probed just before it, held to every
// core as the parts were, so that the machine's drift between parts and
// probe cancels as far as it can.

// A band of the picture saved again and again by one thread on one agent to
// a temporary file until told to stop; each save's seconds kept.
struct Deflater {
  const Image* im;
  uint32_t first_row, rows;
  std::atomic<bool>* stop;
  int most;  // saves at most (0: until stopped)
  std::vector<double> took;
};

void run_deflater(void* context, uint32_t) {
  auto* d = static_cast<Deflater*>(context);
  const uint8_t* band = d->im->pixels + size_t(d->first_row) * size_t(d->im->width) * 4;
  while (!d->stop->load(std::memory_order_relaxed) &&
         (d->most == 0 || int(d->took.size()) < d->most)) {
    FILE* scratch = std::tmpfile();
    PngState png{};
    if (scratch == nullptr || png_bind_file(&png, scratch) != 0) std::exit(2);
    const auto t0 = Clock::now();
    const int written =
        png_write_image_workers(&png, uint32_t(d->im->width), d->rows, 8, 6, band, 1);
    const double took = seconds_since(t0);
    if (png_end_file(&png) != 0 || written != 0) std::exit(2);
    d->took.push_back(took);
  }
}

// The read the tool makes on n cores, as its converting thread meets it: the
// whole load (one core, or not a PNG), a PNG's two stages both on the
// converting thread (no worker kept for the second), or the two stages on
// two threads (a worker kept, image_save_keeps_stage).
enum class ReadKind { whole, one_thread, two_threads };

ReadKind read_kind(bool png, uint32_t n) {
  if (!png || n == 1) return ReadKind::whole;
  return image_save_keeps_stage(n - 1) ? ReadKind::two_threads : ReadKind::one_thread;
}

// That read once on the calling thread (with a pool of one worker for the
// second stage of two_threads): seconds.
double time_read(const char* path, ReadKind kind) {
  if (kind == ReadKind::whole) {
    Image im;
    const auto t0 = Clock::now();
    if (!load(path, &im)) std::exit(2);
    const double took = seconds_since(t0);
    image_free(&im);
    return took;
  }
  if (kind == ReadKind::one_thread) {
    const ReadStageTimes once = read_stage_times(path, 1, StageTimes::one_thread);
    return once.first + once.second;
  }
  return read_stage_times(path, 1, StageTimes::two_threads).staged;
}

// The bands: at most this many segments of row data each, apart from one
// another where the picture is tall enough.
constexpr uint64_t kBandSegments = 16;

uint32_t band_rows(const Image& im) {
  const uint64_t row = uint64_t(im.width) * 4 + 1;
  const uint64_t rows = std::max<uint64_t>(1, kBandSegments * kPngSegmentSize / row);
  return uint32_t(std::min<uint64_t>(rows, uint64_t(im.height)));
}

// n deflaters at once, each on its own band (`saves` saves each, the first
// left out as the warm-up), or, with `beside`, as many as they make while it
// runs on the calling thread. The mean of each deflater's saves, and of
// those the mean.
double deflate_among(const Image& im, uint32_t n, int saves, void (*beside)(void*) = nullptr,
                     void* user = nullptr) {
  const uint32_t rows = band_rows(im);
  std::atomic<bool> stop{false};
  std::vector<Deflater> d(n);
  std::vector<Thread> th(n);
  const uint32_t spread = uint32_t(im.height) > rows ? uint32_t(im.height) - rows : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = n > 1 ? uint32_t(uint64_t(spread) * i / (n - 1)) : 0;
    d[i] = Deflater{&im, at, rows, &stop, beside != nullptr ? 0 : saves + 1, {}};
    if (thread_start(&th[i], run_deflater, &d[i], i) != THREAD_OK) std::exit(2);
  }
  if (beside != nullptr) {
    beside(user);
    stop.store(true);
  }
  double sum = 0;
  uint32_t counted = 0;
  for (uint32_t i = 0; i < n; ++i) {
    thread_join(&th[i]);
    const std::vector<double>& took = d[i].took;
    if (took.empty()) continue;
    double mine = 0;
    for (size_t j = 1; j < took.size(); ++j) mine += took[j];
    mine = took.size() > 1 ? mine / double(took.size() - 1) : took[0];
    sum += mine;
    ++counted;
  }
  return counted > 0 ? sum / counted : 0;
}

// How much slower than alone on n cores: the deflate with n deflating at
// once; the read the run on n cores makes (read_kind) beside the deflates
// that run has with it (n - 1, or n - 2 with a worker kept for the read's
// second stage).
struct Pace {
  double compress = 1, read = 1;
};

// The raw times behind the paces, the best of every probe so far: each
// kind of work alone (one thread, held to every core as the parts were
// timed), shared by every core count that meets it, and among the others on
// each core count.
struct PaceTimes {
  double deflate_alone = 1e9;
  double read_alone[3] = {1e9, 1e9, 1e9};  // by ReadKind
  struct Busy {
    double deflate = 1e9, read = 1e9;
  };
  std::vector<Busy> busy;  // by the index of the core count
  Pace pace(size_t i, ReadKind kind) const {
    auto ratio = [](double a, double b) { return b > 0 && a > 0 && a < 1e9 ? a / b : 1.0; };
    return Pace{ratio(busy[i].deflate, deflate_alone),
                ratio(busy[i].read, read_alone[static_cast<int>(kind)])};
  }
};

// One probe on n cores (the core count of index i): the work alone, then
// among the others (held to n cores).
void probe_pace(const char* path, bool png, const Image& im, uint32_t n, size_t i,
                PaceTimes* best) {
  const ReadKind kind = read_kind(png, n);
  if (!thread_hold_cores(0)) return;  // where cores cannot be held, alike
  best->deflate_alone = std::min(best->deflate_alone, deflate_among(im, 1, 2));
  double& alone = best->read_alone[static_cast<int>(kind)];
  alone = std::min(alone, time_read(path, kind));
  if (!thread_hold_cores(n)) return;
  PaceTimes::Busy& busy = best->busy[i];
  busy.deflate = std::min(busy.deflate, deflate_among(im, n, 2));
  struct Beside {
    const char* path;
    ReadKind kind;
    double took;
  } beside{path, kind, 0};
  auto read = [](void* user) {
    auto* b = static_cast<Beside*>(user);
    b->took = time_read(b->path, b->kind);
  };
  const uint32_t deflating = kind == ReadKind::two_threads ? n - 2 : n - 1;
  if (deflating > 0) {
    (void)deflate_among(im, deflating, 0, read, &beside);
  } else {
    read(&beside);
  }
  busy.read = std::min(busy.read, beside.took);
  (void)thread_hold_cores(0);
}

// The conversion as the tool makes it (a PNG's save written ahead of its
// read), on the cores this process is held to; seconds, or a negative number
// if it failed. *overlapped: whether the save was written ahead.
double time_conversion(const char* input, const char* scratch, bool* overlapped) {
  const auto t0 = Clock::now();
  ImageSource source{};
  ImageSave ahead{};
  ahead.output = scratch;
  ahead.pass = alpha_pass;
  Image im{};
  if (image_load_file(&im, input, &source, &ahead) != 0) return -1;
  *overlapped = ahead.state == IMAGE_SAVE_BEGUN;
  brightness_to_alpha(&im, &ahead);
  const bool saved = image_save_file(&im, scratch, &source, &ahead) == 0;
  const double wall = seconds_since(t0);
  image_free(&im);
  return saved ? wall : -1;
}

// --- What a real run spends --------------------------------------------------
// The conversion as time_conversion makes it, with a save watch alive and
// the pass timed: when the load returned, when the last rows took the pass,
// every segment's deflate (its start, its end, its thread) and write, and
// when the save returned. What the replay assumes can be read against it.
struct PassTimes {
  Clock::time_point first{}, last{};
  uint64_t calls = 0;
  std::atomic<uint64_t> elsewhere{0};  // calls off the converting thread: the second stage's
  std::thread::id converting;
};
PassTimes g_pass;  // the traced run's; one conversion at a time

void timed_pass(uint8_t* p, uint64_t count) {
  const auto now = Clock::now();
  if (g_pass.calls++ == 0) g_pass.first = now;
  if (std::this_thread::get_id() != g_pass.converting) ++g_pass.elsewhere;
  alpha_pass(p, count);
  g_pass.last = Clock::now();
}

struct RunTrace {
  double wall = 0, loaded = 0, first_pass = 0, last_pass = 0, last_written = 0;
  double compress_sum = 0;       // every segment's deflate, on whichever thread
  double saver_compress = 0;     // the saving thread's share of it
  uint32_t threads = 0;          // threads that deflated
  uint64_t segments = 0;
  uint64_t passes = 0, passes_elsewhere = 0;
};

bool trace_conversion(const char* input, const char* scratch, RunTrace* out) {
  g_pass.calls = 0;
  g_pass.elsewhere = 0;
  g_pass.converting = std::this_thread::get_id();
  SaveWatch watch;
  const auto t0 = Clock::now();
  ImageSource source{};
  ImageSave ahead{};
  ahead.output = scratch;
  ahead.pass = timed_pass;
  Image im{};
  if (image_load_file(&im, input, &source, &ahead) != 0) return false;
  const auto loaded = Clock::now();
  brightness_to_alpha(&im, &ahead);
  const bool saved = image_save_file(&im, scratch, &source, &ahead) == 0;
  const auto end = Clock::now();
  image_free(&im);
  if (!saved) return false;
  auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  RunTrace r;
  r.wall = at(end);
  r.loaded = at(loaded);
  r.first_pass = g_pass.calls > 0 ? at(g_pass.first) : 0;
  r.last_pass = g_pass.calls > 0 ? at(g_pass.last) : 0;
  r.passes = g_pass.calls;
  r.passes_elsewhere = g_pass.elsewhere;
  std::vector<bool> seen(kThreadMax * 4, false);
  for (const SaveEvent& e : watch.events()) {
    if (e.kind == SaveEvent::kCompressed) {
      const double d = std::chrono::duration<double>(e.at - e.began).count();
      r.compress_sum += d;
      if (e.saving_thread) r.saver_compress += d;
      if (e.thread < seen.size() && !seen[e.thread]) {
        seen[e.thread] = true;
        ++r.threads;
      }
      ++r.segments;
    } else if (e.kind == SaveEvent::kWritten) {
      r.last_written = at(e.at);
    }
  }
  *out = r;
  return true;
}

// --- Many files ---------------------------------------------------------------
// A run of `count` copies of the input on `cores` cores, as tool/plan.cpp
// schedules it: the planning thread and cores - 1 pool workers, one thread
// per core. Up to at_once files are in flight (plan_limits: one per core, no
// more than the files; the budget of their estimates, plan_estimate), in the
// order given. The planning thread starts each file as a task on an idle
// worker, or, when none is idle, converts it itself and starts nothing
// meanwhile. A file's conversion: the file read, then (its save written
// ahead: a PNG, a colour JPEG) the save begun with the saving thread and
// every worker idle at that moment (less one kept for a PNG's second stage
// when four or more are, image_save_keeps_stage,
// which then starts on an idle worker if one still is), the rows made piece
// by piece, every finished segment written between two pieces, then the
// writer's rule to the last segment, then the save's rest. A save after the
// load takes the workers idle once the picture is whole. A helper takes the
// lowest takeable segment whose rows are out, waits while there is none and
// goes back to the pool once every segment is taken; a second stage passes
// on the rows the converting thread inflated. Every part costs what it cost
// on one thread alone: the model knows no shared caches, memory bandwidth
// or page faults, nor the process's start and the plan's look at each file.
struct ManyInput {
  const Timings* t;
  std::vector<double> read;                 // the rows made on one thread, per segment
  std::vector<double> inflating, finishing;  // the read's two stages (a PNG), per segment
  bool ahead;                                 // the save is written ahead of the read
  bool png;                                   // its read has a second stage
  uint64_t estimate;                          // plan_estimate of one file
};

// `most`: the files in flight at most (0: one per core, as the plan has it).
double many_run(const ManyInput& in, uint32_t cores, int32_t count, uint32_t most = 0) {
  const Timings& t = *in.t;
  const uint64_t segs = t.compress.size();
  const PlanLimits limits = plan_limits(count);
  uint32_t at_once = most != 0 ? most : cores;
  if (at_once > uint32_t(count)) at_once = uint32_t(count);
  if (at_once < 1) at_once = 1;
  enum Role { kIdle, kPlanner, kConvert, kHelper, kStage };
  enum Doing { kNothing, kReadFile, kRow, kStageRow, kWrite, kCompress, kRest };
  struct Thread {
    double t = 0;
    Role role = kIdle;
    int32_t file = -1;
    bool blocked = false;
    Doing doing = kNothing;
    uint64_t arg = 0;
  };
  struct File {
    bool read = false, begun = false, staged = false, done = false;
    uint64_t made = 0;       // pieces made by the converting thread (the first stage's)
    uint64_t inflated = 0;   // pieces handed to the second stage
    uint64_t finished = 0;   // pieces the second stage passed on
    uint64_t published = 0;  // segments whose rows are out
    uint64_t next = 0, written = 0;
    uint32_t slots = 0;
    std::vector<bool> compressed;
  };
  std::vector<Thread> th(cores);
  th[0].role = kPlanner;
  std::vector<File> files(static_cast<size_t>(count));
  int32_t next_file = 0, done_files = 0;
  uint32_t in_flight = 0;
  uint64_t bytes = 0;
  auto idle_workers = [&](double now) {
    uint32_t n = 0;
    for (uint32_t i = 1; i < cores; ++i) n += th[i].role == kIdle && th[i].t <= now ? 1 : 0;
    return n;
  };
  auto take_idle = [&](double now) -> int {
    for (uint32_t i = 1; i < cores; ++i) {
      if (th[i].role == kIdle && th[i].t <= now) {
        th[i].t = now;
        th[i].blocked = false;
        return int(i);
      }
    }
    return -1;
  };
  auto wake = [&](double now) {
    for (Thread& x : th) {
      if (x.blocked) {
        x.blocked = false;
        x.t = std::max(x.t, now);
      }
    }
  };
  // The save begun on file f's converting thread at `now`: its agents and
  // helpers, and (a PNG) its second stage.
  auto begin_save = [&](int32_t f, double now) {
    File& F = files[size_t(f)];
    F.begun = true;
    F.compressed.assign(segs, false);
    const uint32_t idle = idle_workers(now);
    const uint32_t kept = in.ahead && in.png && image_save_keeps_stage(idle) ? 1 : 0;
    const uint32_t agents = png_detail::pipeline_agents(1 + idle - kept, segs, kThreadMax);
    F.slots = png_detail::pipeline_slots(agents, segs);
    for (uint32_t a = 1; a < agents; ++a) {
      const int w = take_idle(now);
      if (w < 0) break;
      th[size_t(w)].role = kHelper;
      th[size_t(w)].file = f;
    }
    if (in.ahead && in.png && cores > 1) {
      const int w = take_idle(now);
      if (w >= 0) {
        th[size_t(w)].role = kStage;
        th[size_t(w)].file = f;
        F.staged = true;
      }
    }
    if (!in.ahead) F.published = segs;
  };
  auto takeable = [&](const File& F) {
    return F.next < F.published && png_detail::segment_takeable(F.next, F.written, F.slots, segs);
  };
  auto may_start = [&]() {
    if (in_flight == 0) return true;
    if (in_flight >= at_once) return false;
    return in.estimate <= limits.budget && bytes + in.estimate <= limits.budget;
  };
  for (uint64_t guard = 0; done_files < count; ++guard) {
    if (guard > 100000000) return -1;  // no progress: a fault of the model
    // The earliest actor; at equal times what ends goes before what
    // begins, and the planning thread last, so that no play depends on
    // which of two equal parts the model took first.
    size_t who = th.size();
    auto before = [&](size_t i, size_t j) {
      if (th[i].t != th[j].t) return th[i].t < th[j].t;
      const bool ends_i = th[i].doing != kNothing, ends_j = th[j].doing != kNothing;
      if (ends_i != ends_j) return ends_i;
      return j == 0 && i != 0;
    };
    for (size_t i = 0; i < th.size(); ++i) {
      if (th[i].role == kIdle || th[i].blocked) continue;
      if (who == th.size() || before(i, who)) who = i;
    }
    if (who == th.size()) return -1;  // every thread waits: a fault of the model
    Thread& x = th[who];
    const double now = x.t;
    // What it was doing ends now.
    if (x.doing != kNothing) {
      File& F = files[size_t(x.file)];
      switch (x.doing) {
        case kReadFile: F.read = true; break;
        case kRow:
          ++F.made;
          if (F.staged) {
            ++F.inflated;
          } else {
            ++F.published;
          }
          break;
        case kStageRow: ++F.finished; ++F.published; break;
        case kWrite: ++F.written; break;
        case kCompress: F.compressed[x.arg] = true; break;
        case kRest:
          F.done = true;
          ++done_files;
          --in_flight;
          bytes -= in.estimate;
          x.role = who == 0 ? kPlanner : kIdle;
          x.file = -1;
          break;
        case kNothing: break;
      }
      x.doing = kNothing;
      wake(now);
      continue;
    }
    auto start = [&](Doing d, double took, uint64_t arg = 0) {
      x.doing = d;
      x.arg = arg;
      x.t = now + took;
    };
    if (x.role == kPlanner) {
      if (next_file >= count) {
        x.blocked = true;
        continue;
      }
      if (!may_start()) {
        x.blocked = true;
        continue;
      }
      const int32_t f = next_file++;
      ++in_flight;
      bytes += in.estimate;
      const int w = take_idle(now);
      Thread& c = w >= 0 ? th[size_t(w)] : x;
      c.role = kConvert;
      c.file = f;
      wake(now);
      continue;
    }
    File& F = files[size_t(x.file)];
    if (x.role == kConvert) {
      if (!F.read) {
        start(kReadFile, in.ahead ? t.file : t.load + t.alpha);
      } else if (!F.begun) {
        begin_save(x.file, now);
        wake(now);
      } else if (F.written < segs && F.compressed[F.written] && F.written < F.published) {
        start(kWrite, t.write[F.written]);
      } else if (in.ahead && F.made < segs) {
        const std::vector<double>& piece = F.staged ? in.inflating : in.read;
        start(kRow, piece[F.made]);
      } else if (F.written == segs) {
        start(kRest, t.rest());
      } else if (takeable(F)) {
        const uint64_t k = F.next++;
        start(kCompress, t.compress[k], k);
      } else {
        x.blocked = true;
      }
    } else if (x.role == kHelper) {
      if (F.next >= segs) {
        x.role = kIdle;
        x.file = -1;
        wake(now);
      } else if (takeable(F)) {
        const uint64_t k = F.next++;
        start(kCompress, t.compress[k], k);
      } else {
        x.blocked = true;
      }
    } else if (x.role == kStage) {
      if (F.finished >= segs) {
        x.role = kIdle;
        x.file = -1;
        wake(now);
      } else if (F.finished < F.inflated) {
        start(kStageRow, in.finishing[F.finished]);
      } else {
        x.blocked = true;
      }
    }
  }
  double end = 0;
  for (const Thread& x : th) end = std::max(end, x.t);
  return end;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t many = 0;
  bool trace = false;
  for (;;) {
    if (argc > 2 && std::strcmp(argv[1], "--many") == 0) {
      many = std::atoi(argv[2]);
      argc -= 2;
      argv += 2;
    } else if (argc > 1 && std::strcmp(argv[1], "--trace") == 0) {
      trace = true;
      argc -= 1;
      argv += 1;
    } else {
      break;
    }
  }
  if (argc < 2 || many < 0) {
    std::fprintf(stderr, "usage: schedule_replay [--many COUNT] [--trace] INPUT [REPEATS]\n");
    return 2;
  }
  uint64_t file_bytes = 0;
  uint32_t width = 0, height = 0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                              "/schedule_replay." + std::to_string(long(std::rand())) + ".png";
  Timings t;
  std::vector<uint8_t> raw;
  const uint32_t cores = thread_core_count();
  // The core counts checked against real runs: those this process may use.
  std::vector<uint32_t> checked;
  for (uint32_t n : {1u, 2u, 4u, 8u}) {
    if (n <= cores) checked.push_back(n);
  }
  std::vector<double> measured(checked.size(), 1e9);
  PaceTimes pace_times;
  pace_times.busy.resize(checked.size());
  std::vector<double> pool_times(checked.size(), 1e9);  // the pool's start and stop
  bool overlapped_run = false;
  bool first = true;
  // A PNG is converted in place, so its save replaces a file (synced before
  // the rename): one stands at the output from the start. Another input's
  // output is new each time.
  bool replaces = false;
  {
    static const uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    uint8_t head[8] = {};
    FILE* f = std::fopen(argv[1], "rb");
    replaces = f != nullptr && std::fread(head, 1, 8, f) == 8 &&
               std::memcmp(head, kPngSignature, 8) == 0;
    if (f != nullptr) std::fclose(f);
    FILE* out = replaces ? std::fopen(scratch.c_str(), "wb") : nullptr;
    if (out != nullptr) std::fclose(out);
  }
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
    Timings save;
    if (!replaces) std::remove(scratch.c_str());
    if (!time_save(im, argv[1], scratch.c_str(), &save)) {
      std::fprintf(stderr, "schedule_replay: the save failed or was not timed whole\n");
      return 1;
    }
    // The save's parts from the fastest save, which ran as timed.
    if (first || save.save < t.save) {
      save.file = t.file;
      save.load = t.load;
      save.alpha = t.alpha;
      t = save;
    }
    t.file = first ? file_time : std::min(t.file, file_time);
    t.load = first ? load_time : std::min(t.load, load_time);
    t.alpha = first ? alpha_time : std::min(t.alpha, alpha_time);
    if (first) {
      raw = row_data(im);
      file_bytes = uint64_t(file_size);
      width = uint32_t(im.width);
      height = uint32_t(im.height);
    }
    first = false;

    // The checks, one run on each core count in turn, each after a probe
    // of the pace on that many cores (with the picture as the save has it).
    for (size_t i = 0; i < checked.size(); ++i) {
      probe_pace(argv[1], replaces, im, checked[i], i, &pace_times);
      if (!thread_hold_cores(checked[i]) && checked[i] != cores) {
        std::fprintf(stderr, "schedule_replay: cannot hold the process to %u cores\n", checked[i]);
        return 1;
      }
      if (!replaces) std::remove(scratch.c_str());
      // The pool as the driver starts it on that many cores (its threads
      // start held to them).
      auto p0 = Clock::now();
      (void)pool_start(checked[i] - 1);
      double pool_time = seconds_since(p0);
      const double wall = time_conversion(argv[1], scratch.c_str(), &overlapped_run);
      p0 = Clock::now();
      pool_stop();
      pool_time += seconds_since(p0);
      if (wall < 0) return 1;
      measured[i] = std::min(measured[i], wall);
      pool_times[i] = std::min(pool_times[i], pool_time);
    }
    (void)thread_hold_cores(0);
    image_free(&im);
  }
  std::remove(scratch.c_str());

  double sum_c = 0, sum_w = 0, longest = 0;
  for (size_t k = 0; k < t.compress.size(); ++k) {
    sum_c += t.compress[k];
    sum_w += t.write[k];
    longest = std::max(longest, t.compress[k]);
  }
  const double rest = t.rest();
  const double serial = t.load + t.alpha + rest;
  std::printf("input %s: %zu segments; load %.1f ms (the file %.1f ms), alpha %.1f ms, save on "
              "one worker %.1f ms\n",
              argv[1], t.compress.size(), t.load * 1e3, t.file * 1e3, t.alpha * 1e3, t.save * 1e3);
  std::printf("segments: compress %.1f ms in all (longest %.2f ms), write %.1f ms; the save's "
              "rest %.1f ms: open %.2f, begin %.2f, head %.2f, check %.3f, tail %.2f, end %.2f, "
              "close %.2f, place %.2f\n",
              sum_c * 1e3, longest * 1e3, sum_w * 1e3, rest * 1e3, t.open * 1e3, t.begin * 1e3,
              t.head * 1e3, t.check * 1e3, t.tail * 1e3, t.end * 1e3, t.close * 1e3, t.place * 1e3);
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
  const std::vector<double> whole;
  const double one = serial + replay(t, 1, whole);
  // A PNG read with a second core is read in two stages (the tool's
  // png_get_rgba_rows_staged); on one core, in one.
  const ReadStageTimes stages = overlapped_run ? read_stage_times(argv[1], repeats)
                                               : ReadStageTimes{};
  const bool two = stages.first > 0;
  const std::vector<double> inflating = per_segment(stages.first, raw.size(), read.size());
  const std::vector<double> finishing = per_segment(stages.second, raw.size(), read.size());
  const std::vector<double> paired = per_segment(stages.staged, raw.size(), read.size());
  // As the tool plays a save written ahead of the read on n cores: the
  // saving thread and the n - 1 workers idle when it begins, less the one
  // kept for a PNG's second stage (image_save_agents), which then has its
  // core; with no worker kept the converting thread finishes the rows
  // itself, both stages one after the other.
  // At a pace (probe_pace): every deflate and the read that much slower;
  // the file read, the writes and the save's rest as measured. Unpaced (the
  // model as it stood), a PNG's read on five or more cores is its stages as
  // timed on one thread; paced, the read on two threads at its pace.
  auto play = [&](uint32_t n, const Pace& pace, bool ahead, bool paced) {
    // The tool counts at most kThreadMax cores (thread_core_count): on more
    // it runs as on that many.
    if (paced) n = std::min(n, kThreadMax);
    Timings u = t;
    for (double& c : u.compress) c *= pace.compress;
    auto scaled = [](const std::vector<double>& v, double f) {
      std::vector<double> out(v);
      for (double& x : out) x *= f;
      return out;
    };
    if (!ahead) return t.load * pace.read + t.alpha + rest + replay(u, n, whole);
    if (!two || n == 1) return t.file + replay(u, n, scaled(read, pace.read)) + rest;
    if (!image_save_keeps_stage(n - 1)) {
      // Both stages on the converting thread, one after the other.
      std::vector<double> both(inflating.size());
      for (size_t k = 0; k < both.size(); ++k) both[k] = (inflating[k] + finishing[k]) * pace.read;
      return t.file + replay(u, n, both) + rest;
    }
    // The second stage on a core of its own: paced, the converting thread's
    // pieces come at the pace of the read on two threads (it inflates, or
    // waits for room in the ring), each finished a piece of the second
    // stage later.
    const std::vector<double> inflate = paced ? scaled(paired, pace.read) : inflating;
    return t.file + replay(u, image_save_agents(n - 1, true), inflate, finishing, false) + rest;
  };
  auto overlapped_on = [&](uint32_t n) { return play(n, Pace{}, true, false); };
  // The pace of each core count this process may use, measured; past them,
  // the pace of the most it could measure (a floor: more threads share the
  // chip's caches and memory no better).
  std::vector<Pace> paces(checked.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    paces[i] = pace_times.pace(i, read_kind(replaces, checked[i]));
  }
  auto pace_of = [&](uint32_t n) {
    Pace p{};
    for (size_t i = 0; i < checked.size(); ++i) {
      if (checked[i] <= n) p = paces[i];
    }
    return p;
  };
  auto predicted_on = [&](uint32_t n) { return play(n, pace_of(n), overlapped_run, true); };
  for (size_t i = 0; i < checked.size(); ++i) {
    const ReadKind kind = read_kind(replaces, checked[i]);
    std::printf("the pace on %u core(s) against one thread alone: the deflate %.3fx (%.2f / "
                "%.2f ms a band, %u at once), the read %.3fx (%.1f / %.1f ms, %s)\n",
                checked[i], paces[i].compress, pace_times.busy[i].deflate * 1e3,
                pace_times.deflate_alone * 1e3, checked[i], paces[i].read,
                pace_times.busy[i].read * 1e3,
                pace_times.read_alone[static_cast<int>(kind)] * 1e3,
                kind == ReadKind::whole        ? "the whole load"
                : kind == ReadKind::one_thread ? "both stages on one thread"
                                               : "on two threads");
  }
  if (two) {
    std::printf("the read in two stages on one thread: first (inflate) %.1f ms, second "
                "(unfilter, spread, pass) %.1f ms; on two threads %.1f ms\n",
                stages.first * 1e3, stages.second * 1e3, stages.staged * 1e3);
  }
  // Every part is a time measured on its own, so none is negative, and no
  // play on N agents can beat the one agent's by more than N times: a
  // figure that does is a fault of the model, not a result.
  bool sound = making >= 0 && t.load >= 0 && t.alpha >= 0 && t.file >= 0 &&
               std::none_of(read.begin(), read.end(), [](double d) { return d < 0; });
  std::printf("%8s %12s %12s %10s %16s %10s %12s %10s\n", "workers", "save ms", "wall ms",
              "speedup", "overlapped ms", "speedup", "paced ms", "speedup");
  const double paced_one = predicted_on(1);
  for (uint32_t n : {1u, 2u, 4u, 8u, 16u, 32u}) {
    const double save = replay(t, n, whole);
    const double wall = serial + save;
    const double overlapped = overlapped_on(n);
    const double paced = predicted_on(n);
    std::printf("%8u %12.1f %12.1f %9.2fx %16.1f %9.2fx %12.1f %9.2fx\n", n, (rest + save) * 1e3,
                wall * 1e3, one / wall, overlapped * 1e3, one / overlapped, paced * 1e3,
                paced_one / paced);
    const double most = double(n) * (1 + 1e-9);
    if (save < 0 || one / wall > most || one / overlapped > most) sound = false;
  }
  for (size_t i = 0; i < checked.size(); ++i) {
    const uint32_t n = checked[i];
    const double predicted = overlapped_run ? overlapped_on(n) : serial + replay(t, n, whole);
    const double paced = predicted_on(n);
    std::printf("measured on %u core(s)%s: %.1f ms wall; predicted %.1f ms (%+.1f%%), paced "
                "%.1f ms (%+.1f%%); the pool's start and stop %.2f ms\n",
                n,
                !overlapped_run                           ? ""
                : two && n > 1 && image_save_keeps_stage(n - 1) ? ", the read overlapped in two stages"
                                                          : ", the read overlapped",
                measured[i] * 1e3, predicted * 1e3, (predicted / measured[i] - 1) * 100,
                paced * 1e3, (paced / measured[i] - 1) * 100, pool_times[i] * 1e3);
  }
  if (trace) {
    // Each core count's conversion traced, REPEATS times in turn.
    for (int r = 0; r < repeats; ++r) {
      for (uint32_t n : checked) {
        if (!thread_hold_cores(n) && n != cores) return 1;
        if (!replaces) std::remove(scratch.c_str());
        (void)pool_start(n - 1);
        RunTrace x;
        const bool ok = trace_conversion(argv[1], scratch.c_str(), &x);
        pool_stop();
        if (!ok) return 1;
        std::printf("traced on %u core(s): wall %.1f ms; load returned %.1f, pass %.1f to %.1f "
                    "(%llu of %llu calls off the converting thread), "
                    "last written %.1f; %llu segments deflated on %u threads, %.1f ms in all "
                    "(%.2fx the one thread's %.1f), the saving thread %.1f ms\n",
                    n, x.wall * 1e3, x.loaded * 1e3, x.first_pass * 1e3, x.last_pass * 1e3,
                    static_cast<unsigned long long>(x.passes_elsewhere),
                    static_cast<unsigned long long>(x.passes), x.last_written * 1e3, static_cast<unsigned long long>(x.segments), x.threads,
                    x.compress_sum * 1e3, x.compress_sum / sum_c, sum_c * 1e3,
                    x.saver_compress * 1e3);
      }
      (void)thread_hold_cores(0);
    }
    std::remove(scratch.c_str());
  }
  if (many > 0) {
    ManyInput in{&t, read, inflating, finishing, overlapped_run, two,
                 plan_estimate(file_bytes, width, height)};
    const double alone = many_run(in, 1, many);
    // On one core the planning thread converts file after file, each as the
    // one-file play on one agent: the two plays must agree.
    const double each = overlapped_run ? overlapped_on(1) : one;
    if (std::abs(alone - each * many) > 1e-9 * alone + 1e-12) {
      std::fprintf(stderr, "schedule_replay: %d files on one core take %.3f ms, not %d x %.3f ms\n",
                   many, alone * 1e3, many, each * 1e3);
      sound = false;
    }
    std::printf("a run of %d copies (files side by side, as tool/plan.cpp plans them):\n", many);
    std::printf("%8s %12s %10s %12s\n", "cores", "wall ms", "speedup", "ms per file");
    for (uint32_t n : {1u, 2u, 4u, 8u, 16u, 32u}) {
      const double wall = many_run(in, n, many);
      std::printf("%8u %12.1f %9.2fx %12.2f\n", n, wall * 1e3, alone / wall, wall * 1e3 / many);
      if (wall <= 0 || alone / wall > double(n) * (1 + 1e-9)) sound = false;
    }
    // Fewer files in flight on 8 cores: what the cap costs in the model.
    std::printf("8 cores, at most K files in flight:");
    for (uint32_t k : {1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
      std::printf(" K=%u %.1f ms;", k, many_run(in, 8, many, k) * 1e3);
    }
    std::printf("\n");
  }
  if (!sound) {
    std::fprintf(stderr, "schedule_replay: a part is negative or a speedup passes N on N\n");
    return 1;
  }
  return 0;
}
