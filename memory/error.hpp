// The memory library's failure: a message naming the failed step and the id or path concerned,
// wrapped around its cause (an I/O or JSON error, or the text of a refusal), or the cause alone. Its text is the message
// (or the cause's text when there is no message); the chain adds the cause. A plain value.
#pragma once

#include <string>
#include <variant>

#include "platform/base/io_error.hpp"
#include "platform/json/error.hpp"

namespace ovrin::memory {

class Error {
 public:
  // A refusal that is no error of the system or the reader: a plain text.
  struct Refusal {
    std::string text;
  };
  using Cause = std::variant<std::monostate, IoError, json::Error, Refusal>;

  explicit Error(std::string message, Cause cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}
  static Error from_io(IoError e) { return Error({}, std::move(e)); }
  static Error from_json(json::Error e) { return Error({}, std::move(e)); }

  // Empty when the failure is its cause alone.
  const std::string& message() const { return message_; }
  const Cause& cause() const { return cause_; }
  // The message, or the cause's text.
  std::string text() const;
  // The cause's text alone; empty without one.
  std::string cause_text() const;
  // The message, then ": " and the cause's text.
  std::string chain() const;

 private:
  std::string message_;
  Cause cause_;
};

}  // namespace ovrin::memory
