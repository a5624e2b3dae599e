// LineReader: a ReadStream cut into lines. A line ends at a line feed, which is not part of it,
// and a carriage return right before that line feed is dropped too; text after the last line
// feed is a last line. Lines are raw bytes (callers decode them). A line longer than `max_line`
// bytes comes out in pieces of at most that size, cut on a UTF-8 character boundary where one
// is near. One task uses a reader at a time.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/stream.hpp"

namespace ovrin::proc {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  explicit LineReader(std::unique_ptr<ReadStream> stream, std::size_t max_line = kUnlimited);

  // The next line, waiting for it; nullopt at the end of the stream. After a read error the
  // reader is at its end.
  rt::Task<Result<std::optional<std::string>, IoError>> next();

  // The next line if one can be had without waiting.
  enum class Poll { line, pending, end };
  struct Polled {
    Poll state = Poll::pending;
    std::string line;  // for Poll::line
  };
  Result<Polled, IoError> try_next();

 private:
  // A complete line from the buffer, if there is one.
  std::optional<std::string> take_buffered();
  // Appends `n` bytes just read into chunk_; at the end (n == 0) marks it.
  void absorb(std::size_t n);
  void fail();

  std::unique_ptr<ReadStream> stream_;
  std::size_t max_line_;
  std::string pending_;      // bytes read but not yet handed out, from head_ on
  std::size_t head_ = 0;     // start of the unread part of pending_
  std::size_t scanned_ = 0;  // pending_ holds no line feed in [head_, scanned_)
  bool eof_ = false;
  std::vector<char> chunk_;
};

}  // namespace ovrin::proc
