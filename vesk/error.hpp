// VeskError: every failure of the harness library, one variant per kind, with its display text.
// Plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/json/error.hpp"

namespace ovrin::vesk {

struct VeskError {
  enum class Kind {
    Transport,               // "Transport error: {}"
    Protocol,                // "Protocol error: {}"
    Authentication,          // "Authentication failed: {}"
    Timeout,                 // "Timeout after {}ms"
    Serialization,           // "Serialization error: {}"
    Io,                      // "IO error: {}"
    ConnectionClosed,        // "Connection closed"
    CapabilityNotSupported,  // "Capability not supported: {}"
  };

  Kind kind = Kind::ConnectionClosed;
  std::string message;  // the payload's text; empty for Timeout and ConnectionClosed
  uint64_t timeout_ms = 0;

  static VeskError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
  static VeskError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static VeskError authentication(std::string message) {
    return {Kind::Authentication, std::move(message)};
  }
  static VeskError timeout(uint64_t ms) { return {Kind::Timeout, {}, ms}; }
  static VeskError serialization(const json::Error& e) { return {Kind::Serialization, e.to_string()}; }
  static VeskError io(const IoError& e) { return {Kind::Io, e.message()}; }
  static VeskError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static VeskError capability_not_supported(std::string message) {
    return {Kind::CapabilityNotSupported, std::move(message)};
  }

  std::string to_string() const;
  bool operator==(const VeskError&) const = default;
};

// An empty success. Out of line: built inside a coroutine frame it trips a false
// maybe-uninitialized warning in GCC.
Result<void, VeskError> done();

// How long a stdio or WebSocket request waits for its reply, and how long connecting may take.
inline constexpr uint64_t kReplyTimeoutMs = 10000;
inline constexpr auto kReplyLimit = std::chrono::milliseconds(kReplyTimeoutMs);

}  // namespace ovrin::vesk
