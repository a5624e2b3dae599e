// Test doubles for the provider clients' transports: an HttpClient that records every request
// (URL, headers, the body as the wire would carry it) and answers from a script, and an
// http::Transport doing the same one level lower. Thread-safe (one mutex). Test-only.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/llm/http.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::code::testing {

struct RecordedRequest {
  std::string url;
  http::Headers headers;
  std::string body;  // compact JSON, as sent
  bool streaming = false;
};

// A reply of the fake: a status with a body read whole or streamed in the given chunks (and
// an optional read error after them), or a transport failure.
struct FakeReply {
  FakeReply(uint16_t status, std::string body, std::vector<std::string> chunks = {})
      : status(status), body(std::move(body)), chunks(std::move(chunks)) {}
  static FakeReply failure(GeneralError e) {
    FakeReply r(0, "");
    r.fail = std::move(e);
    return r;
  }
  FakeReply with_retry_after(std::string v) && {
    retry_after = std::move(v);
    return std::move(*this);
  }
  FakeReply cut_by(http::Error e) && {
    cut = std::move(e);
    return std::move(*this);
  }

  uint16_t status = 200;
  std::string body;                 // post(), and error_body of a non-2xx post_streaming()
  std::vector<std::string> chunks;  // the 2xx body of post_streaming()
  std::optional<http::Error> cut;   // the body breaks off with this error after the chunks
  std::optional<std::string> retry_after;
  std::optional<GeneralError> fail;  // the request could not be sent
};

inline ByteStream byte_stream_of(const std::vector<std::string>& chunks,
                                 const std::optional<http::Error>& cut) {
  auto [tx, rx] = rt::mpsc::channel<http::BodyItem>(chunks.size() + 1);
  for (const std::string& c : chunks) {
    if (!c.empty()) (void)tx.try_send(http::BodyItem(c));
  }
  if (cut) (void)tx.try_send(http::BodyItem(unexpected(*cut)));
  return ByteStream(std::move(rx));
}

class FakeHttpClient final : public HttpClient {
 public:
  void push(FakeReply reply) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(reply));
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  rt::Task<Result<HttpResponse, GeneralError>> post(std::string url, http::Headers headers,
                                                    std::string body) override {
    FakeReply r = take(std::move(url), std::move(headers), std::move(body), false);
    if (r.fail) co_return unexpected(*r.fail);
    co_return HttpResponse{r.status, r.body};
  }

  rt::Task<Result<StreamingHttpResponse, GeneralError>> post_streaming(
      std::string url, http::Headers headers, std::string body,
      std::optional<rt::CancellationToken> = std::nullopt) override {
    FakeReply r = take(std::move(url), std::move(headers), std::move(body), true);
    if (r.fail) co_return unexpected(*r.fail);
    StreamingHttpResponse out;
    out.status = r.status;
    out.retry_after = r.retry_after;
    if (r.status >= 200 && r.status <= 299) {
      out.byte_stream = byte_stream_of(r.chunks, r.cut);
    } else {
      out.error_body = r.body;
    }
    co_return out;
  }

 private:
  FakeReply take(std::string url, http::Headers headers, std::string body, bool streaming) {
    std::lock_guard lk(mu_);
    requests_.push_back({std::move(url), std::move(headers), std::move(body), streaming});
    if (replies_.empty()) return FakeReply(500, "no scripted reply");
    FakeReply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  mutable std::mutex mu_;
  std::deque<FakeReply> replies_;
  std::vector<RecordedRequest> requests_;
};

// An http::Transport that records the requests that reach it and answers with `response`.
class RecordingTransport final : public http::Transport {
 public:
  http::Response response;
  std::optional<http::Error> fail;

  std::vector<http::Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  rt::Task<Result<http::Response, http::Error>> execute(http::Request request,
                                                        rt::CancellationToken) override {
    record(std::move(request));
    if (fail) co_return unexpected(*fail);
    co_return response;
  }

  rt::Task<Result<http::StreamResponse, http::Error>> stream(http::Request request,
                                                             rt::CancellationToken) override {
    record(std::move(request));
    if (fail) co_return unexpected(*fail);
    http::StreamResponse out{{response.status, response.headers},
                             byte_stream_of({response.body}, std::nullopt)};
    co_return out;
  }

 private:
  void record(http::Request r) {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
  }
  mutable std::mutex mu_;
  std::vector<http::Request> requests_;
};

}  // namespace ovrin::code::testing
