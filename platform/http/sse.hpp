// SseReader: the event-stream framing of Server-Sent Events, sans-io. Bytes go in as they
// arrive, split anywhere (inside a character, a CR LF pair or a blank line), and complete
// events come out. Lines end with CR LF, LF or CR; a blank line ends an event; lines starting
// with ":" are comments; "data" lines are joined with "\n"; a leading byte-order mark is
// skipped. Text is decoded lossily as UTF-8 line by line. One reader per stream; not
// thread-safe.
//
// Some providers frame their streams more narrowly, and what they sent before is read the way
// they meant it: with `SseFraming::lf_pairs` only LF LF ends an event (CR LF CR LF separates
// nothing) and the reader hands over the event's lines for the caller's own field rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/http/error.hpp"

namespace ovrin::http {

enum class SseFraming {
  // The event-stream format: lines end with CR LF, LF or CR; a blank line ends an event; the
  // fields are read into `type`, `data`, `id` and `retry`.
  standard,
  // Only LF LF ends an event. Its text is split into `lines` at each LF, a CR directly before
  // that LF removed; the last line, whose LF belongs to the separator, keeps a CR at its end.
  // No field is read and no byte-order mark skipped.
  lf_pairs,
};

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when the event has none
  std::string data;              // the "data" lines joined with "\n"
  std::string id;                // the last "id" seen on the stream (it carries over)
  std::optional<std::uint64_t> retry;  // a valid "retry" field of this event, milliseconds
  std::vector<std::string> lines;      // lf_pairs framing only: the event's lines

  bool operator==(const SseEvent&) const = default;
};

class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 16u << 20;

  // An event (or a single line) longer than `max_event_bytes` fails the stream.
  explicit SseReader(std::size_t max_event_bytes = kDefaultMaxEventBytes,
                     SseFraming framing = SseFraming::standard);

  // Appends to `out` every event that `bytes` completes. After an error the reader stays
  // failed and returns the same error.
  Result<void, Error> feed(std::string_view bytes, std::vector<SseEvent>& out);
  // feed() that writes the events over the front of `events` instead of appending, reusing
  // the storage that earlier feeds left there, and sets `count` to how many it wrote (the
  // entries after them are stale). For a reader that takes each feed's events before the next.
  Result<void, Error> feed_reusing(std::string_view bytes, std::vector<SseEvent>& events,
                                   std::size_t& count);

  // The stream ended. An event not closed by a blank line is dropped, as the format wants;
  // returns true when such a partial event (or an unterminated line) was pending, which shows
  // that the stream was cut short. The reader can then start a new stream.
  bool finish();

  // The text no event has taken yet, decoded: the unended line, or with lf_pairs framing all
  // that followed the last LF LF. What a caller reads at the end of a body that may not have
  // been an event stream at all.
  std::string rest() const;
  // Bytes held for events not yet complete.
  std::size_t buffered() const { return line_.size() + data_.size() + type_.size(); }

  // The reconnection delay the stream asked for, if any.
  std::optional<std::uint64_t> retry() const { return retry_; }
  const std::string& last_event_id() const { return last_id_; }

 private:
  Result<void, Error> feed_lf_pairs(std::string_view bytes, std::vector<SseEvent>& out);
  void emit_block(std::string_view block, std::vector<SseEvent>& out);
  void process_line(std::string_view raw, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  // The slot for the next event: appended, or with feed_reusing the next stale entry, cleared.
  SseEvent& next_event(std::vector<SseEvent>& out);
  Result<void, Error> too_large();

  std::size_t max_event_bytes_;
  SseFraming framing_;
  std::string line_;          // bytes of the line (lf_pairs: of the event) not yet ended
  std::size_t scanned_ = 0;   // lf_pairs: line_ holds no LF LF before this offset
  bool after_cr_ = false;     // the last byte seen was a CR, so a following LF is not a line
  bool first_line_ = true;    // a byte-order mark may still come
  bool in_event_ = false;     // a field line was seen since the last dispatch
  std::string data_;
  std::string type_;
  std::optional<std::uint64_t> event_retry_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::optional<Error> failed_;
  bool reusing_ = false;     // inside feed_reusing
  std::size_t filled_ = 0;   // events it wrote so far
};

}  // namespace ovrin::http
