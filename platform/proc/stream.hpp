// The byte streams of a child process as its parent sees them: ReadStream for its stdout and
// stderr, WriteStream for its stdin. Abstract, so that code driving a child can be tested with
// in-memory streams. One task uses a stream at a time; distinct streams are independent.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/proc/unique_fd.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::proc {

class ReadStream {
 public:
  virtual ~ReadStream() = default;

  // Waits until bytes are available and reads some into `buf` (not empty): the count, 0 at the
  // end of the stream. Cancelling the waiting task ends the read with operation_aborted.
  virtual rt::Task<Result<std::size_t, IoError>> read_some(std::span<char> buf) = 0;
  // The same without waiting: nullopt when no byte is available yet.
  virtual Result<std::optional<std::size_t>, IoError> try_read(std::span<char> buf) = 0;
  // The stream's descriptor (non-blocking), taken out of the runtime's event loop for a reader
  // thread of its own; the stream reads nothing after. Invalid for streams without one.
  virtual UniqueFd release_descriptor() { return UniqueFd(); }
};

class WriteStream {
 public:
  virtual ~WriteStream() = default;

  // Writes all of `data`, waiting while the reader lags behind. Fails with EPIPE once the reader
  // has closed its end (never with a SIGPIPE signal).
  virtual rt::Task<Result<void, IoError>> write_all(std::string data) = 0;
  // Writes what fits now without waiting: the count written from the front of `data`, 0 when
  // nothing fits (always, for a stream that cannot tell). Errors as write_all's.
  virtual Result<std::size_t, IoError> try_write(std::string_view data) {
    (void)data;
    return std::size_t{0};
  }
  // Closes this end: the reader sees the end of its input. Later writes fail with EBADF.
  virtual void close() = 0;
};

}  // namespace ovrin::proc
