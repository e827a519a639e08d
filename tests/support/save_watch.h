// What a segmented PNG save does, seen from outside the writer: the tests
// and the bench's schedule replay link the writer with its calls to zlib's
// deflate functions, fwrite and fseek wrapped (the linker's --wrap, the list
// in TARVEL_SAVE_WATCH_WRAPS of the top CMakeLists.txt), and while a
// SaveWatch is alive those wrappers tell it what each call was, on which
// thread and when. The writer itself holds no clock and pays nothing: the
// product is linked without the wrappers.
//
// From the calls the watch rebuilds the save's parts on the thread that
// made the watch (the saving thread), each at the moment it ends:
//   S  the first raw deflate stream made (the pipeline is being made),
//   B  the head's write begins (every stream and buffer is made),
//   H  the zlib header is written,
//   C k  the saving thread's deflate of segment k ends (its sync flush or
//        the stream's end),
//   W k  segment k is written (its pieces, then its Adler-32 combined in),
//   K  the Adler-32 is written, T  the IDAT's CRC, IEND and the patched
//   length are (the last seek), E  the last raw stream is ended.
// A worker's deflate of segment k is `c k`. Segment k is found from the
// pixels its deflate reads (the first row data it is given, against the
// picture's first byte, which segment 0, the one deflate primed with no
// history, reads second after its filter byte) and a write from the slot
// buffer its first piece comes from (the output buffer of the deflate that
// filled it). A save that takes the one-stream path makes no raw stream
// and is told nothing. Only one watch is alive at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SaveEvent {
  enum Kind : uint8_t { kStart, kBegun, kHead, kCompressed, kWritten, kCheck, kTail, kEnd };
  Kind kind;
  uint64_t segment;    // C and W (and c); 0 otherwise; kUnknown when not found
  bool saving_thread;  // told on the thread that made the watch
  std::chrono::steady_clock::time_point at;
  // C and c: when that deflate began (its stream reset); `at` otherwise.
  std::chrono::steady_clock::time_point began;
  // The thread it was told on, numbered in the order threads first told
  // this watch anything.
  uint32_t thread;
  static constexpr uint64_t kUnknown = ~uint64_t{0};
};

class SaveWatch {
 public:
  // Called on the saving thread as each of its parts ends (not for a
  // worker's deflate), under the watch's lock: it may look at files, not at
  // the watch.
  using Listener = void (*)(void* context, SaveEvent::Kind kind);

  SaveWatch();
  ~SaveWatch();
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  void set_listener(Listener fn, void* context);

  // Every event so far, in the order told, segments found.
  std::vector<SaveEvent> events() const;
  // The saving thread's parts in short form: S B H, C<k> and W<k>, K T E.
  std::string text() const;
  // Whether a part that only the saving thread makes (all but c) was told
  // on another thread.
  bool off_thread() const;
  // What any save of `segments` segments must be told, whatever its
  // workers: S B H first, K T E last, every segment written once in order by
  // the saving thread, every segment compressed exactly once (by the saving
  // thread or a worker) before it is written, the saving thread's own
  // compressions lowest first. Empty when it holds, else the first fault.
  std::string rule_broken(uint64_t segments) const;

  // For the wrappers (save_watch.cpp).
  struct Impl;

 private:
  Impl* impl_;
};
