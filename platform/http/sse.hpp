// SseReader: the event-stream framing of Server-Sent Events, sans-io. Bytes go in as they
// arrive, split anywhere (inside a character, a CR LF pair or a blank line), and complete
// events come out. Lines end with CR LF, LF or CR; a blank line ends an event; lines starting
// with ":" are comments; "data" lines are joined with "\n"; a leading byte-order mark is
// skipped. Text is decoded lossily as UTF-8 line by line. One reader per stream; not
// thread-safe.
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

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when the event has none
  std::string data;              // the "data" lines joined with "\n"
  std::string id;                // the last "id" seen on the stream (it carries over)
  std::optional<std::uint64_t> retry;  // a valid "retry" field of this event, milliseconds

  bool operator==(const SseEvent&) const = default;
};

class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 16u << 20;

  // An event (or a single line) longer than `max_event_bytes` fails the stream.
  explicit SseReader(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Appends to `out` every event that `bytes` completes. After an error the reader stays
  // failed and returns the same error.
  Result<void, Error> feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The stream ended. An event not closed by a blank line is dropped, as the format wants;
  // returns true when such a partial event (or an unterminated line) was pending, which shows
  // that the stream was cut short. The reader can then start a new stream.
  bool finish();

  // The reconnection delay the stream asked for, if any.
  std::optional<std::uint64_t> retry() const { return retry_; }
  const std::string& last_event_id() const { return last_id_; }

 private:
  void process_line(std::string_view raw, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  Result<void, Error> too_large();

  std::size_t max_event_bytes_;
  std::string line_;          // bytes of the line not yet ended
  bool after_cr_ = false;     // the last byte seen was a CR, so a following LF is not a line
  bool first_line_ = true;    // a byte-order mark may still come
  bool in_event_ = false;     // a field line was seen since the last dispatch
  std::string data_;
  std::string type_;
  std::optional<std::uint64_t> event_retry_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::optional<Error> failed_;
};

}  // namespace ovrin::http
