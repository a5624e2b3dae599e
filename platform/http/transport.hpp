// Transport: the seam every HTTP user goes through. Client implements it over libcurl; tests
// of code above it pass a fake. Implementations are shared between tasks and threads and
// must allow any number of concurrent calls.
#pragma once

#include "platform/base/result.hpp"
#include "platform/http/body_stream.hpp"
#include "platform/http/error.hpp"
#include "platform/http/message.hpp"
#include "platform/runtime/cancel.hpp"

namespace ovrin::http {

struct StreamResponse : ResponseHead {
  BodyStream body;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `request` and reads the whole response. Every status is a response, not an error.
  // Cancelling `token` (or aborting the calling task) abandons the exchange at once.
  virtual rt::Task<Result<Response, Error>> execute(Request request,
                                                    rt::CancellationToken token) = 0;

  // Sends `request` and returns once the response head has arrived; the body follows through
  // the returned stream. Cancelling `token`, before or after the head, stops the transfer; the
  // body stream then ends with ErrorKind::cancelled.
  virtual rt::Task<Result<StreamResponse, Error>> stream(Request request,
                                                         rt::CancellationToken token) = 0;
};

}  // namespace ovrin::http
