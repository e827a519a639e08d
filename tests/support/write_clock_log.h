// What the writer's clock (png_detail::set_write_clock) was told during a
// save: each part in order, and whether every call came from the thread that
// set it. Set while alive, unset when it ends. The bench times the serial
// parts of a save by the same clock.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "png/png_internal.h"

class WriteClockLog {
 public:
  struct Call {
    png_detail::WritePart part;
    uint64_t segment;
  };
  WriteClockLog() : thread_(std::this_thread::get_id()) { png_detail::set_write_clock(note, this); }
  ~WriteClockLog() { png_detail::set_write_clock(nullptr, nullptr); }
  WriteClockLog(const WriteClockLog&) = delete;
  WriteClockLog& operator=(const WriteClockLog&) = delete;

  const std::vector<Call>& calls() const { return calls_; }
  bool off_thread() const { return off_thread_; }

  // The parts in a short form: S B H, C<k> and W<k> per segment, K T E.
  std::string text() const {
    static const char* const kNames[] = {"S", "B", "H", "C", "W", "K", "T", "E"};
    std::string s;
    for (const Call& c : calls_) {
      if (!s.empty()) s += ' ';
      s += kNames[c.part];
      if (c.part == png_detail::WRITE_COMPRESSED || c.part == png_detail::WRITE_WRITTEN) {
        s += std::to_string(c.segment);
      } else if (c.segment != 0) {
        s += "?" + std::to_string(c.segment);
      }
    }
    return s;
  }

  // What any save of `segments` segments must be told, whatever its workers:
  // S B H first, K T E last, every segment written once in order, a
  // segment compressed by the saving thread at most once, lowest first and
  // before it is written. Empty when it holds, else the first fault.
  std::string rule_broken(uint64_t segments) const {
    using png_detail::WritePart;
    const std::vector<WritePart> head = {png_detail::WRITE_START, png_detail::WRITE_BEGUN,
                                         png_detail::WRITE_HEAD};
    const std::vector<WritePart> tail = {png_detail::WRITE_CHECK, png_detail::WRITE_TAIL,
                                         png_detail::WRITE_END};
    if (calls_.size() < 6) return "fewer than six calls: " + text();
    for (size_t i = 0; i < 3; ++i) {
      if (calls_[i].part != head[i]) return "not S B H first: " + text();
      if (calls_[calls_.size() - 3 + i].part != tail[i]) return "not K T E last: " + text();
    }
    uint64_t written = 0, compressed_below = 0;
    bool any_compressed = false;
    std::vector<bool> compressed(segments, false);
    for (size_t i = 3; i + 3 < calls_.size(); ++i) {
      const Call& c = calls_[i];
      if (c.segment >= segments) return "a segment past the last: " + text();
      if (c.part == png_detail::WRITE_WRITTEN) {
        if (c.segment != written) return "written out of order: " + text();
        ++written;
      } else if (c.part == png_detail::WRITE_COMPRESSED) {
        if (compressed[c.segment]) return "compressed twice: " + text();
        if (c.segment < written) return "compressed after it was written: " + text();
        if (any_compressed && c.segment < compressed_below) return "not the lowest: " + text();
        compressed[c.segment] = true;
        any_compressed = true;
        compressed_below = c.segment;
      } else {
        return "a serial part among the segments: " + text();
      }
    }
    if (written != segments) return "not every segment written: " + text();
    return {};
  }

 private:
  static void note(void* context, png_detail::WritePart part, uint64_t segment) {
    auto* log = static_cast<WriteClockLog*>(context);
    if (std::this_thread::get_id() != log->thread_) log->off_thread_ = true;
    log->calls_.push_back(Call{part, segment});
  }

  std::thread::id thread_;
  std::vector<Call> calls_;
  bool off_thread_ = false;
};
