// Points a test or benchmark cancels a session's run at: a model client that reports when a
// streamed call has its stream and its first item, and cancels the run itself right after a
// streamed attempt failed or as the next attempt starts; and a hook executor that holds the
// first generate_start event. Test-only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/hooks/hook_event.hpp"
#include "core/llm/llm_client.hpp"
#include "core/session/session.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code::session_testing {

using SteadyClock = std::chrono::steady_clock;

// The session's model with the points a test cancels at: it tells when a streamed call has its
// stream and when its first item came, and cancels the run itself right after a streamed
// attempt failed, or as the next attempt starts.
class CancelPoints final : public LlmClient, public std::enable_shared_from_this<CancelPoints> {
 public:
  enum class Inline { None, AfterFailedStream, AtNextAttempt };

  CancelPoints(LlmClientHandle inner, Inline at) : inner_(std::move(inner)), at_(at) {}

  std::shared_ptr<CancelSlot> slot;  // the session's, set once it is built
  mutable rt::testing::Gate stream_ready;
  mutable rt::testing::Gate first_item;

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override {
    return inner_->complete(messages, std::move(system), tools, tool_choice);
  }

  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const override {
    const int n = ++calls_;
    if (at_ == Inline::AtNextAttempt && n == 2) co_await cancel_run();
    auto stream =
        co_await inner_->complete_streaming(messages, std::move(system), tools, tool_choice, cancel);
    if (!stream) {
      if (at_ == Inline::AfterFailedStream) co_await cancel_run();
      co_return stream;
    }
    stream_ready.open();
    auto [tx, rx] = rt::mpsc::channel<StreamEvent>(kStreamChannelCapacity);
    rt::spawn(relay(std::move(*stream), std::move(tx), shared_from_this()));
    co_return std::move(rx);
  }

  // When the run was cancelled from here, if it was.
  std::optional<SteadyClock::time_point> cancelled_at() const {
    std::lock_guard lock(mu_);
    return cancelled_at_;
  }

 private:
  rt::Task<void> cancel_run() const {
    std::optional<rt::CancellationToken> token = co_await slot->current();
    if (!token) co_return;
    {
      std::lock_guard lock(mu_);
      cancelled_at_ = SteadyClock::now();
    }
    token->cancel();
  }

  static rt::Task<void> relay(rt::mpsc::Receiver<StreamEvent> in,
                              rt::mpsc::Sender<StreamEvent> out,
                              std::shared_ptr<const CancelPoints> self) {
    bool done = false;
    for (;;) {
      auto item = co_await in.recv();
      if (!item) break;
      done = done || std::holds_alternative<StreamDone>(*item);
      self->first_item.open();
      auto sent = co_await out.send(std::move(*item));
      if (!sent) co_return;
    }
    if (!done && self->at_ == Inline::AfterFailedStream) co_await self->cancel_run();
  }

  LlmClientHandle inner_;
  Inline at_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::optional<SteadyClock::time_point> cancelled_at_;
};

// Holds the first generate_start event until released.
class HoldingHooks final : public HookExecutor {
 public:
  mutable rt::testing::Gate entered;
  rt::CancellationToken release;
  mutable std::atomic<bool> returned{false};

  rt::Task<HookResult> fire(const HookEvent& event) const override {
    if (event.event_type() == HookEventType::GenerateStart && !held_.exchange(true)) {
      entered.open();
      co_await release.cancelled();
      returned = true;
    }
    co_return HookResult{};
  }
  std::string debug_text() const override { return "HoldingHooks"; }

 private:
  mutable std::atomic<bool> held_{false};
};

}  // namespace ovrin::code::session_testing
