#include "platform/proc/line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/utf8.hpp"

namespace ovrin::proc {

LineReader::LineReader(std::unique_ptr<ReadStream> stream, std::size_t max_line)
    : stream_(std::move(stream)),
      max_line_(std::max<std::size_t>(max_line, 4)),
      chunk_(kBufferSize) {}

std::optional<std::string> LineReader::take_buffered() {
  std::string_view rest(pending_);
  rest.remove_prefix(head_);
  const std::size_t lf = rest.find('\n', scanned_ - head_);
  bool overlong;
  if (lf != std::string_view::npos) {
    overlong = lf - (lf > 0 && rest[lf - 1] == '\r' ? 1 : 0) > max_line_;
  } else {
    // Until more is read, one more byte may still be the carriage return before a line feed.
    overlong = rest.size() > max_line_ && (rest.size() - max_line_ > 1 || rest.back() != '\r');
  }
  std::string line;
  if (overlong) {
    std::string_view piece = text::truncate_to_bytes(rest, max_line_);
    // A cut more than a character's length short of the limit means the bytes are not UTF-8.
    if (piece.size() + 3 < max_line_) piece = rest.substr(0, max_line_);
    line.assign(piece);
    head_ += piece.size();
  } else if (lf != std::string_view::npos) {
    std::size_t len = lf;
    if (len > 0 && rest[len - 1] == '\r') --len;
    line.assign(rest.substr(0, len));
    head_ += lf + 1;
  } else if (eof_ && !rest.empty()) {
    line.assign(rest);
    head_ = pending_.size();
  } else {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  scanned_ = head_;
  // Drop what was handed out once it is the larger part, so the buffer does not creep.
  if (head_ > pending_.size() / 2) {
    pending_.erase(0, head_);
    scanned_ -= head_;
    head_ = 0;
  }
  return line;
}

void LineReader::absorb(std::size_t n) {
  if (n == 0) {
    eof_ = true;
    return;
  }
  pending_.append(chunk_.data(), n);
}

void LineReader::fail() {
  eof_ = true;
  pending_.clear();
  head_ = scanned_ = 0;
}

rt::Task<Result<std::optional<std::string>, IoError>> LineReader::next() {
  for (;;) {
    if (auto line = take_buffered()) co_return std::move(line);
    if (eof_) co_return std::optional<std::string>();
    auto n = co_await stream_->read_some(std::span<char>(chunk_));
    if (!n) {
      fail();
      co_return unexpected(std::move(n).error());
    }
    absorb(*n);
  }
}

Result<LineReader::Polled, IoError> LineReader::try_next() {
  for (;;) {
    if (auto line = take_buffered()) return Polled{Poll::line, std::move(*line)};
    if (eof_) return Polled{Poll::end, {}};
    auto n = stream_->try_read(std::span<char>(chunk_));
    if (!n) {
      fail();
      return unexpected(std::move(n).error());
    }
    if (!*n) return Polled{Poll::pending, {}};
    absorb(**n);
  }
}

}  // namespace ovrin::proc
