#include "platform/http/sse.hpp"

#include <string>

#include "platform/text/utf8.hpp"

namespace ovrin::http {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<std::uint64_t> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

SseReader::SseReader(std::size_t max_event_bytes, SseFraming framing)
    : max_event_bytes_(max_event_bytes), framing_(framing) {}

Result<void, Error> SseReader::too_large() {
  failed_ = Error{ErrorKind::protocol,
                  "event stream event larger than " + std::to_string(max_event_bytes_) + " bytes"};
  return unexpected(*failed_);
}

Result<void, Error> SseReader::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return unexpected(*failed_);
  if (bytes.empty()) return {};
  switch (framing_) {
    case SseFraming::standard:
      break;
    case SseFraming::lf_pairs:
      return feed_lf_pairs(bytes, out);
  }
  std::size_t i = 0;
  // The LF of a CR LF pair split between two feeds.
  if (after_cr_ && bytes[0] == '\n') i = 1;
  after_cr_ = false;
  while (i < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      if (line_.size() > max_event_bytes_) return too_large();
      return {};
    }
    const std::string_view piece = bytes.substr(i, end - i);
    if (line_.empty()) {
      if (piece.size() > max_event_bytes_) return too_large();
      process_line(piece, out);
    } else {
      line_.append(piece);
      if (line_.size() > max_event_bytes_) return too_large();
      process_line(line_, out);
      line_.clear();
    }
    if (data_.size() > max_event_bytes_) return too_large();
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    }
  }
  return {};
}

Result<void, Error> SseReader::feed_lf_pairs(std::string_view bytes,
                                             std::vector<SseEvent>& out) {
  // Whole events in `bytes` are read from it directly; only an unended one is copied.
  std::string_view text = bytes;
  std::size_t pos = 0;
  const bool joined = !line_.empty();
  if (joined) {
    line_.append(bytes);
    text = line_;
    pos = scanned_;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = text.find("\n\n", pos);
    if (sep == std::string_view::npos) break;
    if (sep - from > max_event_bytes_) return too_large();
    emit_block(text.substr(from, sep - from), out);
    from = sep + 2;
    pos = from;
  }
  if (joined) {
    line_.erase(0, from);
  } else {
    line_.assign(text.substr(from));
  }
  if (line_.size() > max_event_bytes_) return too_large();
  // A separator may begin with the last byte kept.
  scanned_ = line_.empty() ? 0 : line_.size() - 1;
  return {};
}

Result<void, Error> SseReader::feed_reusing(std::string_view bytes, std::vector<SseEvent>& events,
                                            std::size_t& count) {
  reusing_ = true;
  filled_ = 0;
  Result<void, Error> r = feed(bytes, events);
  reusing_ = false;
  count = filled_;
  return r;
}

SseEvent& SseReader::next_event(std::vector<SseEvent>& out) {
  if (!reusing_ || filled_ == out.size()) {
    ++filled_;
    return out.emplace_back();
  }
  SseEvent& e = out[filled_++];
  e.type.assign("message");
  e.data.clear();
  e.id.clear();
  e.retry.reset();
  return e;
}

void SseReader::emit_block(std::string_view raw, std::vector<SseEvent>& out) {
  std::string decoded;
  std::string_view block = raw;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::decode_utf8_lossy(raw);
    block = decoded;
  }
  SseEvent& e = next_event(out);
  std::size_t n = 0;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (lf == std::string_view::npos) {
      block = {};
    } else {
      block.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (n < e.lines.size()) {
      e.lines[n].assign(line);
    } else {
      e.lines.emplace_back(line);
    }
    ++n;
  }
  e.lines.resize(n);
}

void SseReader::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  }
  std::string decoded;
  if (!text::is_valid_utf8(line)) {
    decoded = text::decode_utf8_lossy(line);
    line = decoded;
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;

  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  in_event_ = true;
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (auto ms = parse_retry(value)) {
      retry_ = ms;
      event_retry_ = ms;
    }
  }
}

void SseReader::dispatch(std::vector<SseEvent>& out) {
  in_event_ = false;
  if (data_.empty()) {
    type_.clear();
    event_retry_.reset();
    return;
  }
  data_.pop_back();
  SseEvent& e = next_event(out);
  // Swapped, so that the buffers go round instead of being made anew for each event.
  if (!type_.empty()) e.type.swap(type_);
  e.data.swap(data_);
  e.id = last_id_;
  e.retry = event_retry_;
  data_.clear();
  type_.clear();
  event_retry_.reset();
}

std::string SseReader::rest() const { return text::decode_utf8_lossy(line_); }

bool SseReader::finish() {
  const bool partial = in_event_ || !line_.empty();
  line_.clear();
  scanned_ = 0;
  after_cr_ = false;
  first_line_ = true;
  in_event_ = false;
  data_.clear();
  type_.clear();
  event_retry_.reset();
  failed_.reset();
  return partial;
}

}  // namespace ovrin::http
