// Memory recall and context resolution before the first turn, and the providers' end-of-turn
// notification after an accepted answer.
#include "core/agent/loop_run.hpp"
#include <fmt/format.h>

#include <utility>

#include "core/agent/status_lines.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code::loop_detail {

namespace {

// The most memory items asked of recall_similar for one prompt, and so the most per-item
// MemoryRecalled events and appended lines one run can produce if recall keeps to it.
constexpr size_t kRecallLimit = 5;

// Each task owns its provider handle and query, so the queries run on their own.
rt::Task<Result<ContextResult, GeneralError>> query_provider(ContextProviderHandle provider,
                                                             ContextQuery query) {
  co_return co_await provider->query(std::move(query));
}

// Like query_provider, takes its own copies of the session id, prompt and answer, so each spawned
// notification keeps valid inputs while it runs apart from the caller.
rt::Task<Result<void, GeneralError>> tell_provider(ContextProviderHandle provider,
                                                   std::string session_id, std::string prompt,
                                                   std::string answer) {
  co_return co_await provider->on_turn_complete(std::move(session_id), std::move(prompt),
                                                std::move(answer));
}

// Turns a join error into a GeneralError, so a panicked task is reported in the same shape as a
// provider's own failure.
GeneralError join_failure(const rt::JoinError& e) {
  return GeneralError("task panicked: " + e.message());
}

// Joins with single newlines and no trailing one: {"a","b"} gives "a\nb", and an empty vector
// gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Returns base unchanged when no memory store is configured, recall fails, or nothing is found, so
// a recall error never fails the run. Events go out only for streaming runs. The lines are
// appended after a blank line under their own heading.
rt::Task<std::string> Run::memory_augmented_prompt(const std::string& base) {
  if (!cfg_.memory) co_return base;
  Result<std::vector<MemoryItem>, GeneralError> recalled =
      co_await cfg_.memory->recall_similar(prompt_, kRecallLimit);
  if (!recalled || recalled->empty()) co_return base;
  if (streams()) {
    for (const MemoryItem& item : *recalled) {
      AgentEvent event = agent_events::MemoryRecalled{item.id, item.content, item.relevance()};
      co_await send(std::move(event));
    }
    AgentEvent searched =
        agent_events::MemoriesSearched{prompt_, {}, static_cast<uint64_t>(recalled->size())};
    co_await send(std::move(searched));
  }
  co_return fmt::format("{}\n\n## Relevant past experience\n{}", base,
                        join_lines(memory_lines(*recalled)));
}

// Falls back to memory_prompt when there are no providers. Otherwise it queries every provider at
// once and waits for all of them. It then builds loop_'s context prompt and splices memory_prompt
// where base appears.
rt::Task<std::string> Run::assemble_system_prompt(const std::string& base,
                                                  const std::string& memory_prompt) {
  const std::vector<ContextProviderHandle>& providers = cfg_.context_providers;
  if (providers.empty()) co_return memory_prompt;
  if (streams()) {
    AgentEvent resolving = agent_events::ContextResolving{provider_names(providers)};
    co_await send(std::move(resolving));
  }
  OVRIN_RUN_LOG(Info, *this)
      .field("ovrin.context.providers", providers.size())
      .message("Context resolution started");

  ContextQuery query = ContextQuery::create(prompt_);
  query.session_id = session_id_;
  // Every task is spawned before any is joined, so provider queries overlap. Joining in spawn
  // order keeps answers aligned index by index with providers, which collect_context_results
  // receives side by side.
  std::vector<rt::JoinHandle<Result<ContextResult, GeneralError>>> tasks;
  tasks.reserve(providers.size());
  for (const ContextProviderHandle& provider : providers) {
    tasks.push_back(rt::spawn(query_provider(provider, query)));
  }
  std::vector<Result<ContextResult, GeneralError>> answers;
  answers.reserve(tasks.size());
  for (auto& task : tasks) {
    Result<Result<ContextResult, GeneralError>, rt::JoinError> joined = co_await task.join();
    if (joined) {
      answers.push_back(std::move(*joined));
    } else {
      answers.push_back(unexpected(join_failure(joined.error())));
    }
  }
  std::vector<ContextResult> results = collect_context_results(providers, answers);

  // Totals and the completion log sit inside this branch, so a non-streaming run logs the start
  // but not the completion.
  if (streams()) {
    uint64_t items = 0;
    uint64_t tokens = 0;
    for (const ContextResult& r : results) {
      items += r.items.size();
      tokens += r.total_tokens;
    }
    OVRIN_RUN_LOG(Info, *this)
        .field("context_items", items)
        .field("context_tokens", tokens)
        .message("Context resolution completed");
    AgentEvent resolved = agent_events::ContextResolved{items, tokens};
    co_await send(std::move(resolved));
  }

  std::string with_context = loop_.system_prompt_with_context(results);
  if (with_context == memory_prompt) co_return with_context;
  // The memory section goes right after the base part, before the context sections.
  if (size_t at = with_context.find(base); at != std::string::npos) {
    with_context.replace(at, base.size(), memory_prompt);
  }
  co_return with_context;
}

// Does nothing without a session id or providers. Otherwise it notifies every provider
// concurrently and waits for each one. A panic or provider error is only logged as a warning, so
// the accepted answer stands.
rt::Task<void> Run::notify_turn_complete(const std::string& answer) {
  const std::vector<ContextProviderHandle>& providers = cfg_.context_providers;
  if (!session_id_ || providers.empty()) co_return;
  std::vector<rt::JoinHandle<Result<void, GeneralError>>> tasks;
  tasks.reserve(providers.size());
  for (const ContextProviderHandle& provider : providers) {
    tasks.push_back(rt::spawn(tell_provider(provider, *session_id_, prompt_, answer)));
  }
  // Tasks were pushed in provider order, so index i pairs each task with providers[i] and the
  // warning names the right provider.
  for (size_t i = 0; i < tasks.size(); ++i) {
    Result<Result<void, GeneralError>, rt::JoinError> joined = co_await tasks[i].join();
    std::optional<std::string> failure;
    if (!joined) {
      failure = join_failure(joined.error()).message();
    } else if (!*joined) {
      failure = joined->error().message();
    }
    if (failure) {
      OVRIN_RUN_LOG(Warn, *this)
          .message("Context provider '{}' on_turn_complete failed: {}", providers[i]->name(),
                   *failure);
    }
  }
}

}  // namespace ovrin::code::loop_detail
