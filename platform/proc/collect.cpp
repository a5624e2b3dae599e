#include "platform/proc/collect.hpp"

#include "platform/proc/line_reader.hpp"
#include "platform/proc/run_both.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::proc {
namespace {

using Sender = rt::mpsc::Sender<std::string>;

struct Sink {
  std::size_t cap = kOutputCap;
  std::size_t taken = 0;
  std::string text;
  std::optional<Sender> lines;
};

struct Source {
  LineReader reader;
  std::optional<std::string> unsent;  // the line waiting for room in the channel
  bool done = false;
};

rt::TimePoint deadline_after(rt::Duration limit) {
  constexpr rt::Duration kFar = std::chrono::hours(24 * 365 * 30);
  if (limit > kFar) limit = kFar;
  if (limit < rt::Duration::zero()) limit = rt::Duration::zero();
  return rt::Clock::now() + limit;
}

void deliver(Source& src, Sink& sink, const std::string& raw) {
  std::string line = text::decode_utf8_lossy(raw);
  if (sink.taken < sink.cap) {
    sink.text += line;
    sink.text += '\n';
    sink.taken += line.size() + 1;
  }
  if (sink.lines) {
    line += '\n';
    src.unsent = std::move(line);
  }
}

// What one stream may yield before the deadline is first looked at: more than a pipe holds, so
// output that is complete is taken whole, while a child that writes without pause cannot keep
// the collector from ever looking.
constexpr std::size_t kFirstLookBudget = std::size_t{2} << 20;

// Takes the lines that are there without waiting. True once the stream is done.
bool take_ready(Source& src, Sink& sink) {
  std::size_t taken = 0;
  for (;;) {
    if (src.unsent) {
      auto sent = sink.lines->try_send(*src.unsent);
      if (!sent && sent.error() == rt::TrySendError::full) return false;
      src.unsent.reset();
    }
    if (src.done) return true;
    if (taken >= kFirstLookBudget) return false;
    auto polled = src.reader.try_next();
    if (!polled) {
      src.done = true;  // a failed read ends that stream only
      continue;
    }
    switch (polled->state) {
      case LineReader::Poll::line:
        taken += polled->line.size() + 1;
        deliver(src, sink, polled->line);
        break;
      case LineReader::Poll::end:
        src.done = true;
        break;
      case LineReader::Poll::pending:
        return false;
    }
  }
}

rt::Task<void> pump(Source& src, Sink& sink) {
  for (;;) {
    if (src.unsent) {
      std::string item = std::move(*src.unsent);
      src.unsent.reset();
      (void)co_await sink.lines->send(std::move(item));
    }
    if (src.done) co_return;
    auto line = co_await src.reader.next();
    if (!line || !*line) {
      src.done = true;
      continue;
    }
    deliver(src, sink, **line);
  }
}

rt::Task<CollectEnd> pump_until(Source& out, Source& err, Sink& sink, rt::TimePoint deadline,
                                std::optional<rt::CancellationToken> cancel) {
  if (cancel && cancel->is_cancelled()) co_return CollectEnd::cancelled;
  const rt::TimePoint now = rt::Clock::now();
  if (deadline <= now) co_return CollectEnd::timed_out;
  rt::Task<void> both = detail::run_both(pump(out, sink), pump(err, sink));
  if (!cancel) {
    auto r = co_await rt::timeout(deadline - now, std::move(both));
    co_return r ? CollectEnd::finished : CollectEnd::timed_out;
  }
  auto guarded = rt::until_cancelled(*cancel, std::move(both));
  auto r = co_await rt::timeout(deadline - now, std::move(guarded));
  if (!r) co_return CollectEnd::timed_out;
  co_return *r ? CollectEnd::finished : CollectEnd::cancelled;
}

// Kills the child's group when the collecting task unwinds before it finished.
struct KillOnUnwind {
  Child& child;
  bool armed = true;
  ~KillOnUnwind() {
    if (armed) child.kill();
  }
};

}  // namespace

std::string_view to_string(CollectError e) {
  switch (e) {
    case CollectError::stdout_not_piped:
      return "child stdout not piped";
    case CollectError::stderr_not_piped:
      return "child stderr not piped";
  }
  return "unknown collect error";
}

rt::Task<Result<Collected, CollectError>> collect_output(Child& child, CollectOptions options) {
  auto out = child.take_stdout();
  if (!out) co_return unexpected(CollectError::stdout_not_piped);
  auto err = child.take_stderr();
  if (!err) co_return unexpected(CollectError::stderr_not_piped);

  const rt::TimePoint deadline = deadline_after(options.limit);
  KillOnUnwind guard{child};
  Sink sink;
  sink.cap = options.cap;
  sink.lines = std::move(options.lines);
  Source stdout_source{LineReader(std::move(out), options.max_line), std::nullopt, false};
  Source stderr_source{LineReader(std::move(err), options.max_line), std::nullopt, false};

  // The streams get their turn before the deadline is looked at.
  const bool stdout_done = take_ready(stdout_source, sink);
  const bool stderr_done = take_ready(stderr_source, sink);
  CollectEnd end = CollectEnd::finished;
  if (!stdout_done || !stderr_done) {
    end = co_await pump_until(stdout_source, stderr_source, sink, deadline, options.cancel);
  }
  guard.armed = false;
  if (end != CollectEnd::finished) {
    child.kill();
    (void)co_await child.wait();
  }
  Collected collected{std::move(sink.text), end};
  co_return collected;
}

}  // namespace ovrin::proc
