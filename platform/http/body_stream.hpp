// BodyStream: the body of a streamed response, read chunk by chunk as it arrives. The chunks
// travel over a bounded rt::mpsc channel from the transfer; a transfer that fails sends one
// error and then ends the stream, so a body cut short never looks complete. Dropping the
// stream stops the transfer at once. One reader; move-only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/http/error.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"

namespace ovrin::http {

// One item of a body channel: bytes, or the error that ended the body.
using BodyItem = Result<std::string, Error>;

class BodyStream {
 public:
  // A stream over `chunks`; `on_close` runs once when the stream is dropped (the transport
  // stops its transfer there). A fake transport passes only the channel.
  explicit BodyStream(rt::mpsc::Receiver<BodyItem> chunks, std::function<void()> on_close = {});
  BodyStream(BodyStream&& other) noexcept;
  BodyStream& operator=(BodyStream&& other) noexcept;
  ~BodyStream();

  // The next chunk; nullopt once the body has ended (after an error, too). Never empty bytes.
  rt::Task<Result<std::optional<std::string>, Error>> next();
  // As next(); ends with ErrorKind::cancelled when `token` is cancelled first. Only the wait
  // ends: the transfer goes on until the stream is dropped.
  rt::Task<Result<std::optional<std::string>, Error>> next(rt::CancellationToken token);

  // Everything left, concatenated; the first error instead if the body failed.
  rt::Task<Result<std::string, Error>> read_all();

  // Drops the chunks that have arrived already, without waiting: true when the body's end (or
  // the error that ended it) was among them, so that nothing is left to read.
  bool skip_arrived();

 private:
  void close();

  std::optional<rt::mpsc::Receiver<BodyItem>> chunks_;
  std::function<void()> on_close_;
};

}  // namespace ovrin::http
