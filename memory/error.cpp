/*
 * Builds the text of a memory Error from its message and cause, joining both as "message: cause"
 * when both exist.
 */
#include "memory/error.hpp"

namespace ovrin::memory {

std::string Error::cause_text() const {
  if (const auto* io = std::get_if<IoError>(&cause_)) return io->message();
  if (const auto* js = std::get_if<json::Error>(&cause_)) return js->to_string();
  if (const auto* refusal = std::get_if<Refusal>(&cause_)) return refusal->text;
  return {};
}

std::string Error::text() const { return message_.empty() ? cause_text() : message_; }

std::string Error::chain() const {
  std::string cause = cause_text();
  // E.g. message "Failed to load x" with an I/O cause "not found" gives "Failed to load x: not
  // found".
  if (message_.empty()) return cause;
  if (cause.empty()) return message_;
  return message_ + ": " + cause;
}

}  // namespace ovrin::memory
