/*
 * Turns the runtime's error values into text, and sorts an exception a task threw into a
 * JoinError. message() gives a full sentence, while to_string gives the short name of a kind or
 * the wording of a channel error. Each switch names every enumerator, so the trailing return is
 * reached only for a value outside the enum.
 */
#include "platform/runtime/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace ovrin::rt {

std::string JoinError::message() const {
  switch (kind) {
    case JoinErrorKind::cancelled:
      return "task was cancelled";
    case JoinErrorKind::failed:
      return "task failed: " + detail;
    case JoinErrorKind::wait_cancelled:
      return "join was cancelled";
    case JoinErrorKind::runtime_thread:
      return "block_on called from a runtime thread";
  }
  return "unknown join error";
}

// Rethrowing is the only way to see the exception's type. The system_error case must come before
// std::exception, because Boost's system_error derives from it; otherwise an abort would read as
// failed. For example, a runtime_error("seven") becomes {failed, "seven"}, and its message is
// "task failed: seven".
JoinError JoinError::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Only the operation_aborted code counts as cancellation; any other system error is failed,
    // with its what() text.
    if (err.code() == boost::asio::error::operation_aborted) {
      return {JoinErrorKind::cancelled, {}};
    }
    return {JoinErrorKind::failed, err.what()};
  } catch (const std::exception& err) {
    return {JoinErrorKind::failed, err.what()};
  } catch (...) {
    return {JoinErrorKind::failed, "unknown exception"};
  }
}

std::string BroadcastRecvError::message() const {
  switch (kind) {
    case BroadcastErrorKind::closed:
      return "channel closed";
    case BroadcastErrorKind::lagged:
      // skipped is written in decimal: skipped = 3 gives "receiver lagged by 3 values".
      return "receiver lagged by " + std::to_string(skipped) + " values";
    case BroadcastErrorKind::cancelled:
      return "receive cancelled";
  }
  return "unknown receive error";
}

// The tests compare against this exact text.
std::string_view to_string(Cancelled) { return "cancelled"; }
std::string_view to_string(Elapsed) { return "deadline has elapsed"; }

std::string_view to_string(JoinErrorKind k) {
  switch (k) {
    case JoinErrorKind::cancelled:
      return "cancelled";
    case JoinErrorKind::failed:
      return "failed";
    case JoinErrorKind::wait_cancelled:
      return "wait cancelled";
    case JoinErrorKind::runtime_thread:
      return "runtime thread";
  }
  return "unknown";
}

std::string_view to_string(SendError e) {
  switch (e) {
    case SendError::closed:
      return "channel closed";
    case SendError::cancelled:
      return "send cancelled";
  }
  return "unknown";
}

std::string_view to_string(TrySendError e) {
  switch (e) {
    case TrySendError::full:
      return "channel full";
    case TrySendError::closed:
      return "channel closed";
  }
  return "unknown";
}

std::string_view to_string(RecvError e) {
  switch (e) {
    case RecvError::closed:
      return "channel closed";
    case RecvError::cancelled:
      return "receive cancelled";
  }
  return "unknown";
}

std::string_view to_string(TryRecvError e) {
  switch (e) {
    case TryRecvError::empty:
      return "channel empty";
    case TryRecvError::closed:
      return "channel closed";
  }
  return "unknown";
}

std::string_view to_string(BroadcastErrorKind k) {
  switch (k) {
    case BroadcastErrorKind::closed:
      return "closed";
    case BroadcastErrorKind::lagged:
      return "lagged";
    case BroadcastErrorKind::cancelled:
      return "cancelled";
  }
  return "unknown";
}

}  // namespace ovrin::rt
