// The wrappers of the calls a segmented PNG save makes into zlib and the C
// library, and the watch they tell (save_watch.h). Each wrapper calls the
// real function; while a watch is alive it also notes, under the watch's
// lock, what the call was. The segments of the deflates and the writes are
// found when the events are read, once segment 0 has shown where the
// picture starts.
#include "support/save_watch.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "png/png.h"

namespace {

using Clock = std::chrono::steady_clock;

// One deflate of a segment: the stream, whether it was primed with a
// history, the first two pieces of input it was given, where its output
// went, and whether the saving thread has written it.
struct Deflate {
  z_stream* z;
  bool history;
  // The first two input pointers seen with input pending; for segment 0 they are its filter byte
  // and then the picture's first byte, which events() uses to place every other deflate.
  const uint8_t* in[2];
  uint32_t ins;
  const uint8_t* out;
  size_t event;  // its C or c, once ended
  bool claimed;  // a write of its output began
  std::chrono::steady_clock::time_point began;  // its reset
};

// The watch the wrappers tell, or null when none is alive, in which case each wrapper only calls
// the real function.
std::atomic<SaveWatch::Impl*> watching{nullptr};

}  // namespace

struct SaveWatch::Impl {
  std::mutex lock;
  // The thread that made the watch; only its raw streams open a save, and only its writes and
  // seeks are examined.
  std::thread::id saver;
  Listener listener = nullptr;
  void* listener_context = nullptr;
  std::vector<SaveEvent> events;
  std::vector<size_t> deflate_of_event;  // per event: its Deflate (C, c, W), or ~0
  std::vector<Deflate> deflates;
  // Only streams opened with negative window bits, i.e. raw deflate, by the saving thread.
  std::vector<z_stream*> raw;  // the save's raw streams, until ended
  std::vector<std::thread::id> threads;  // by first appearance
  // Set when any kind but compression is noted on another thread.
  bool off_thread = false;
  // The save's progress on the saving thread.
  bool in_save = false;
  uint32_t width = 0, height = 0;
  uint64_t segments = 0, written = 0;
  size_t pending = ~size_t{0};  // the Deflate whose write has begun
  bool head = false, zlib_header = false, checked = false, tailed = false;
  // Raw streams opened and ended in the current save.
  uint32_t streams = 0, ended = 0;

  bool on_saver() const { return std::this_thread::get_id() == saver; }

  // Under the lock.
  void note(SaveEvent::Kind kind, uint64_t segment, size_t deflate) {
    const bool mine = on_saver();
    // Compression may run on worker threads; any other kind noted off the saving thread marks the
    // save as broken.
    if (!mine && kind != SaveEvent::kCompressed) off_thread = true;
    const auto now = Clock::now();
    const std::thread::id me = std::this_thread::get_id();
    // Threads are numbered by first appearance with a linear search, e.g. the first thread to note
    // anything gets 0.
    uint32_t index = 0;
    while (index < threads.size() && threads[index] != me) ++index;
    if (index == threads.size()) threads.push_back(me);
    // A compression event carries its deflate's reset time as its start; every other event starts
    // and ends at the same instant.
    const bool deflated = deflate != ~size_t{0} && kind == SaveEvent::kCompressed;
    events.push_back(
        SaveEvent{kind, segment, mine, now, deflated ? deflates[deflate].began : now, index});
    deflate_of_event.push_back(deflate);
    // The listener runs with the lock held and only for the saving thread's events, so it must not
    // call back into the watch.
    if (mine && listener != nullptr) listener(listener_context, kind);
  }

  // The newest Deflate of z is searched first, since one stream is reset for many segments; null
  // once that Deflate has its C, so later calls on z are ignored until the next reset.
  Deflate* current(z_stream* z) {
    for (size_t i = deflates.size(); i-- > 0;) {
      if (deflates[i].z == z) return deflates[i].event == ~size_t{0} ? &deflates[i] : nullptr;
    }
    return nullptr;
  }

  bool is_raw(z_stream* z) const {
    for (z_stream* r : raw) {
      if (r == z) return true;
    }
    return false;
  }
};

SaveWatch::SaveWatch() : impl_(new Impl) {
  impl_->saver = std::this_thread::get_id();
  // Published with release so a wrapper that loads it with acquire sees a complete Impl with saver
  // set.
  watching.store(impl_, std::memory_order_release);
}

SaveWatch::~SaveWatch() {
  // Cleared before the delete, so wrappers that load it afterwards see no watch.
  watching.store(nullptr, std::memory_order_release);
  delete impl_;
}

void SaveWatch::set_listener(Listener fn, void* context) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->listener = fn;
  impl_->listener_context = context;
}

std::vector<SaveEvent> SaveWatch::events() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  const Impl& w = *impl_;
  // Segment 0 reads its filter byte first, then the picture's first byte.
  const uint8_t* filter = nullptr;
  const uint8_t* base = nullptr;
  // The last Deflate without a dictionary and with two inputs wins, i.e. segment 0 of the latest
  // save.
  for (const Deflate& d : w.deflates) {
    if (!d.history && d.ins == 2) {
      filter = d.in[0];
      base = d.in[1];
    }
  }
  // The picture buffer holds 4 bytes a pixel with no filter bytes; the filtered stream adds one
  // byte a row.
  const uint64_t row_bytes = uint64_t{w.width} * 4;
  auto segment_of = [&](const Deflate& d) -> uint64_t {
    // A deflate with no dictionary is taken as segment 0, since the later segments are primed with
    // history.
    if (!d.history) return 0;
    if (base == nullptr || row_bytes == 0 || d.ins == 0) return SaveEvent::kUnknown;
    // A deflate whose first input was the filter byte takes its second input as its place in the
    // picture.
    const uint8_t* p = d.in[0] == filter && d.ins == 2 ? d.in[1] : d.in[0];
    if (p == filter || p < base) return SaveEvent::kUnknown;
    const auto o = static_cast<uint64_t>(p - base);
    // Maps a picture offset to its offset in the filtered stream: e.g. width 2 (8-byte rows) and o
    // = 10, row 1 byte 2, give 1 * 9 + 2 + 1 = 12.
    const uint64_t at = o / row_bytes * (row_bytes + 1) + o % row_bytes + 1;
    return at / kPngSegmentSize;
  };
  // Segments are filled in on the copy; the stored events keep kUnknown.
  std::vector<SaveEvent> out = w.events;
  for (size_t i = 0; i < out.size(); ++i) {
    if (w.deflate_of_event[i] != ~size_t{0}) {
      out[i].segment = segment_of(w.deflates[w.deflate_of_event[i]]);
    }
  }
  return out;
}

std::string SaveWatch::text() const {
  // Indexed by the event's kind, so these letters follow the order of SaveEvent's kinds.
  static const char* const kNames[] = {"S", "B", "H", "C", "W", "K", "T", "E"};
  std::string s;
  for (const SaveEvent& e : events()) {
    // Only the saving thread's events are shown.
    if (!e.saving_thread) continue;
    if (!s.empty()) s += ' ';
    s += kNames[e.kind];
    if (e.kind == SaveEvent::kCompressed || e.kind == SaveEvent::kWritten) {
      s += e.segment == SaveEvent::kUnknown ? std::string("?") : std::to_string(e.segment);
    }
  }
  return s;
}

bool SaveWatch::off_thread() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->off_thread;
}

// Empty when the save kept every rule; otherwise the first rule broken, with the saving thread's
// sequence appended.
std::string SaveWatch::rule_broken(uint64_t segments) const {
  const std::vector<SaveEvent> all = events();
  std::vector<SaveEvent> mine;
  for (const SaveEvent& e : all) {
    if (e.saving_thread) mine.push_back(e);
  }
  const std::string shown = text();
  const SaveEvent::Kind head[3] = {SaveEvent::kStart, SaveEvent::kBegun, SaveEvent::kHead};
  const SaveEvent::Kind tail[3] = {SaveEvent::kCheck, SaveEvent::kTail, SaveEvent::kEnd};
  // Six being three head events and three tail events with nothing between.
  if (mine.size() < 6) return "fewer than six parts: " + shown;
  for (size_t i = 0; i < 3; ++i) {
    if (mine[i].kind != head[i]) return "not S B H first: " + shown;
    if (mine[mine.size() - 3 + i].kind != tail[i]) return "not K T E last: " + shown;
  }
  if (off_thread()) return "a part of the saving thread's told on another";
  std::vector<int> compressed(segments, 0);
  std::vector<bool> written(segments, false);
  uint64_t writes = 0;
  uint64_t mine_below = 0;
  bool mine_any = false;
  // Over every thread's events in the order noted: each segment is compressed once, before its
  // write, and the writes come as 0, 1, 2 and so on.
  for (const SaveEvent& e : all) {
    if (e.kind != SaveEvent::kCompressed && e.kind != SaveEvent::kWritten) continue;
    if (e.segment >= segments) return "a segment not found or past the last: " + shown;
    if (e.kind == SaveEvent::kWritten) {
      if (e.segment != writes) return "written out of order: " + shown;
      if (compressed[e.segment] != 1) return "written before it was compressed: " + shown;
      written[e.segment] = true;
      ++writes;
    } else {
      if (++compressed[e.segment] > 1) return "compressed twice: " + shown;
      if (written[e.segment]) return "compressed after it was written: " + shown;
      // The saving thread's own compressions must go upward, e.g. segment 3 and then segment 1 on
      // the saving thread fails.
      if (e.saving_thread) {
        if (mine_any && e.segment < mine_below) return "not the lowest: " + shown;
        mine_any = true;
        mine_below = e.segment;
      }
    }
  }
  // Between the head and the tail the saving thread notes only compressions and writes.
  for (size_t i = 3; i + 3 < mine.size(); ++i) {
    if (mine[i].kind != SaveEvent::kCompressed && mine[i].kind != SaveEvent::kWritten) {
      return "a serial part among the segments: " + shown;
    }
  }
  if (writes != segments) return "not every segment written: " + shown;
  return {};
}

// --- The wrappers -----------------------------------------------------------
// Declared as the linker names them: each __wrap_f is called for f, and
// __real_f is f itself.

extern "C" {
int __real_deflateInit2_(z_streamp z, int level, int method, int bits, int mem, int strategy,
                         const char* version, int size);
int __real_deflateReset(z_streamp z);
int __real_deflateSetDictionary(z_streamp z, const Bytef* dictionary, uInt length);
int __real_deflate(z_streamp z, int flush);
int __real_deflateEnd(z_streamp z);
uLong __real_adler32_combine(uLong a, uLong b, z_off_t length);
size_t __real_fwrite(const void* p, size_t size, size_t n, FILE* f);
int __real_fseek(FILE* f, long offset, int whence);

int __wrap_deflateInit2_(z_streamp z, int level, int method, int bits, int mem, int strategy,
                         const char* version, int size) {
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  // Only a raw stream (negative bits) opened on the saving thread belongs to a save.
  if (w != nullptr && bits < 0 && w->on_saver()) {
    std::lock_guard<std::mutex> hold(w->lock);
    // No open raw stream means no save is running, so this stream opens a new one.
    if (w->raw.empty()) {
      // A new save: what the one before it noted of its own is over.
      w->in_save = true;
      w->width = w->height = 0;
      w->segments = w->written = 0;
      w->pending = ~size_t{0};
      w->head = w->zlib_header = w->checked = w->tailed = false;
      w->streams = w->ended = 0;
      w->deflates.clear();
      // Earlier events keep their slots but lose their Deflate links, since deflates is cleared;
      // their segments stay as they were noted.
      std::vector<size_t>(w->events.size(), ~size_t{0}).swap(w->deflate_of_event);
      w->note(SaveEvent::kStart, 0, ~size_t{0});
    }
    w->raw.push_back(z);
    ++w->streams;
  }
  const int r = __real_deflateInit2_(z, level, method, bits, mem, strategy, version, size);
  // A stream refused by zlib is taken back out, so raw becomes empty again when the save's last
  // stream ends.
  if (w != nullptr && bits < 0 && w->on_saver() && r != Z_OK) {
    // A stream refused is never ended: the save forgets it.
    std::lock_guard<std::mutex> hold(w->lock);
    for (size_t i = 0; i < w->raw.size(); ++i) {
      if (w->raw[i] == z) {
        w->raw.erase(w->raw.begin() + static_cast<std::ptrdiff_t>(i));
        --w->streams;
        break;
      }
    }
  }
  return r;
}

// Resets are watched on every thread, but only for the save's raw streams; each one starts the
// Deflate that a C and a W are later tied to.
int __wrap_deflateReset(z_streamp z) {
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  if (w != nullptr) {
    std::lock_guard<std::mutex> hold(w->lock);
    if (w->is_raw(z)) {
      w->deflates.push_back(Deflate{z, false, {}, 0, nullptr, ~size_t{0}, false, Clock::now()});
    }
  }
  return __real_deflateReset(z);
}

int __wrap_deflateSetDictionary(z_streamp z, const Bytef* dictionary, uInt length) {
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  if (w != nullptr) {
    std::lock_guard<std::mutex> hold(w->lock);
    // A dictionary marks the current deflate as one with history, i.e. not segment 0.
    if (Deflate* d = w->current(z)) d->history = true;
  }
  return __real_deflateSetDictionary(z, dictionary, length);
}

int __wrap_deflate(z_streamp z, int flush) {
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  if (w == nullptr) return __real_deflate(z, flush);
  {
    std::lock_guard<std::mutex> hold(w->lock);
    if (Deflate* d = w->current(z)) {
      // The output address is taken once, from the first call, so fwrite can later match the
      // buffer it writes.
      if (d->out == nullptr) d->out = z->next_out;
      // Only calls with input pending count, up to two.
      if (z->avail_in > 0 && d->ins < 2) d->in[d->ins++] = z->next_in;
    }
  }
  const int r = __real_deflate(z, flush);
  // Any flush but Z_NO_FLUSH ends the deflate: its C is noted once, since current() returns null
  // afterwards.
  if (flush != Z_NO_FLUSH) {
    std::lock_guard<std::mutex> hold(w->lock);
    if (Deflate* d = w->current(z)) {
      // The index the C is about to take in events.
      d->event = w->events.size();
      w->note(SaveEvent::kCompressed, SaveEvent::kUnknown,
              static_cast<size_t>(d - w->deflates.data()));
    }
  }
  return r;
}

int __wrap_deflateEnd(z_streamp z) {
  const int r = __real_deflateEnd(z);
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  if (w != nullptr) {
    std::lock_guard<std::mutex> hold(w->lock);
    for (size_t i = 0; i < w->raw.size(); ++i) {
      if (w->raw[i] != z) continue;
      w->raw.erase(w->raw.begin() + static_cast<std::ptrdiff_t>(i));
      ++w->ended;
      // The E comes only when the save's last raw stream ends after the tail, on the saving
      // thread.
      if (w->raw.empty() && w->tailed && w->on_saver()) w->note(SaveEvent::kEnd, 0, ~size_t{0});
      if (w->raw.empty()) w->in_save = false;
      break;
    }
  }
  return r;
}

uLong __wrap_adler32_combine(uLong a, uLong b, z_off_t length) {
  const uLong r = __real_adler32_combine(a, b, length);
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  if (w != nullptr) {
    std::lock_guard<std::mutex> hold(w->lock);
    // A write claimed in fwrite becomes a W at the next checksum combine, so the W is noted after
    // the bytes went out.
    if (w->in_save && w->pending != ~size_t{0}) {
      const size_t d = w->pending;
      w->pending = ~size_t{0};
      ++w->written;
      w->note(SaveEvent::kWritten, SaveEvent::kUnknown, d);
    }
  }
  return r;
}

size_t __wrap_fwrite(const void* p, size_t size, size_t n, FILE* f) {
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  // Writes on other threads pass straight through.
  if (w == nullptr || !w->on_saver()) return __real_fwrite(p, size, n, f);
  const auto* bytes = static_cast<const uint8_t*>(p);
  const size_t length = size * n;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    if (w->in_save && !w->head && length >= 8 + 25 && bytes[12] == 'I' && bytes[15] == 'R') {
      // The signature and IHDR: the picture's sides, hence its segments.
      w->width = uint32_t{bytes[16]} << 24 | uint32_t{bytes[17]} << 16 |
                 uint32_t{bytes[18]} << 8 | bytes[19];
      w->height = uint32_t{bytes[20]} << 24 | uint32_t{bytes[21]} << 16 |
                  uint32_t{bytes[22]} << 8 | bytes[23];
      // Filtered bytes are 4 bytes a pixel plus a filter byte a row, rounded up to whole segments,
      // e.g. width 100 and height 50 give 401 x 50 = 20050 bytes.
      const uint64_t total = (uint64_t{w->width} * 4 + 1) * w->height;
      w->segments = (total + kPngSegmentSize - 1) / kPngSegmentSize;
      w->head = true;
      w->note(SaveEvent::kBegun, 0, ~size_t{0});
    } else if (w->in_save && w->head && w->written < w->segments) {
      // A write whose buffer is a finished deflate's output claims that deflate, once; it turns
      // into a W at the next adler32_combine.
      for (size_t i = 0; i < w->deflates.size(); ++i) {
        Deflate& d = w->deflates[i];
        if (!d.claimed && d.out == bytes && d.event != ~size_t{0}) {
          d.claimed = true;
          w->pending = i;
          break;
        }
      }
    }
  }
  const size_t r = __real_fwrite(p, size, n, f);
  std::lock_guard<std::mutex> hold(w->lock);
  // After the real write: the first 2-byte write after IHDR is the zlib header, and once every
  // segment is written the first 4-byte write is the check.
  if (w->in_save && w->head && !w->zlib_header && length == 2) {
    w->zlib_header = true;
    w->note(SaveEvent::kHead, 0, ~size_t{0});
  } else if (w->in_save && w->head && w->segments > 0 && w->written == w->segments &&
             !w->checked && length == 4) {
    w->checked = true;
    w->note(SaveEvent::kCheck, 0, ~size_t{0});
  }
  return r;
}

int __wrap_fseek(FILE* f, long offset, int whence) {
  const int r = __real_fseek(f, offset, whence);
  SaveWatch::Impl* w = watching.load(std::memory_order_acquire);
  // A seek to the end with offset 0, after the check, is taken as the tail.
  if (w != nullptr && w->on_saver() && whence == SEEK_END && offset == 0) {
    std::lock_guard<std::mutex> hold(w->lock);
    if (w->in_save && w->checked && !w->tailed) {
      w->tailed = true;
      w->note(SaveEvent::kTail, 0, ~size_t{0});
    }
  }
  return r;
}
}
