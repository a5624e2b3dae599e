// The interface every LLM provider client implements: one non-streaming and one streaming call
// over a conversation, a system prompt and the tool definitions. Clients hold no mutable state:
// one client may serve any number of overlapping calls from any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/records/error.hpp"
#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Capacity of the channel a streaming call yields.
inline constexpr std::size_t kStreamChannelCapacity = 100;

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // The arguments are borrowed for the duration of the call; the system prompt is sent whenever
  // present, even when empty. A tool choice is sent only beside tools; without one the request
  // is as it always was. Retries run inside. Overrides repeat the default argument, so a call
  // on a concrete client reads the same as one through this interface.
  virtual rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const = 0;

  // The request, the status check and every retry happen before the receiver is yielded. A task
  // of the client then feeds the channel, sends Done last and closes it. Dropping the receiver
  // stops the transfer, and so does cancelling `cancel`, from before the request is written to
  // the last byte: the call then fails at once (sending nothing more), or the channel closes
  // without Done, and the connection is closed. The non-streaming call takes no token: it runs
  // to its end or to the idle deadline of its transport.
  virtual rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const = 0;
};

using LlmClientHandle = std::shared_ptr<const LlmClient>;

}  // namespace ovrin::code
