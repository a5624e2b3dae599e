/*
 * Renders each error kind as its display text: a fixed prefix before the message, the stored
 * milliseconds for Timeout, and fixed text for ConnectionClosed.
 */
#include "vesk/error.hpp"

namespace ovrin::vesk {

std::string VeskError::to_string() const {
  switch (kind) {
    case Kind::Transport:
      return "Transport error: " + message;
    case Kind::Protocol:
      return "Protocol error: " + message;
    case Kind::Authentication:
      return "Authentication failed: " + message;
    case Kind::Timeout:
      // Timeout ignores message; for example, timeout(10000) gives "Timeout after 10000ms".
      return "Timeout after " + std::to_string(timeout_ms) + "ms";
    case Kind::Serialization:
      return "Serialization error: " + message;
    case Kind::Io:
      return "IO error: " + message;
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::CapabilityNotSupported:
      return "Capability not supported: " + message;
  }
  // Reached only when kind holds a value outside the enumerators; the bare message is then shown.
  return message;
}

[[gnu::noinline]] Result<void, VeskError> done() { return {}; }

}  // namespace ovrin::vesk
