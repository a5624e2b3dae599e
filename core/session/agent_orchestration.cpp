/*
 * Adapts an Agent to two factory interfaces, so other code can open sessions without depending on
 * Agent. The child factory turns a request into session options and opens a session, either from a
 * definition or a plain one. It wraps the result in SessionChild, which forwards streaming,
 * cancelling and external-task calls to the session. The member factory looks up a named
 * definition in a registry, opens a session for it, and wraps the session in
 * SessionMemberExecutor. Both factories hold the AgentHandle, which keeps the agent alive while a
 * factory exists.
 */
#include "core/session/agent_orchestration.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace ovrin::code {

namespace {

class SessionChild final : public ChildSession {
 public:
  explicit SessionChild(SessionHandle session) : session_(std::move(session)) {}

  rt::Task<Result<ChildRun, CodeError>> stream(std::string prompt) override {
    // A failure to start is passed through; on success the event stream and completion are moved
    // into the ChildRun.
    Result<SessionStream, CodeError> started = co_await session_->stream(std::move(prompt));
    if (!started) co_return unexpected(std::move(started).error());
    ChildRun run{std::move(started->events), std::move(started->done)};
    co_return run;
  }
  // The cancel result is discarded.
  rt::Task<void> cancel() override { (void)co_await session_->cancel(); }
  rt::Task<std::vector<ExternalTask>> pending_external_tasks() override {
    co_return co_await session_->pending_external_tasks();
  }
  rt::Task<bool> complete_external_task(std::string task_id, bool success, json::Value result,
                                        std::optional<std::string> error) override {
    // The separate success, result and error arguments are bundled into the session's result type.
    ExternalTaskResult outcome{success, std::move(result), std::move(error)};
    co_return co_await session_->complete_external_task(std::move(task_id), std::move(outcome));
  }

 private:
  SessionHandle session_;
};

class AgentChildSessions final : public ChildSessionFactory {
 public:
  explicit AgentChildSessions(AgentHandle agent) : agent_(std::move(agent)) {}

  rt::Task<Result<ChildSessionHandle, CodeError>> open(
      ChildSessionRequest request) const override {
    // Each child session gets only what the request carries, and it always ends tool calls on
    // cancel.
    SessionOptions options;
    for (const std::string& dir : request.agent_dirs) options.agent_dirs.emplace_back(dir);
    for (const std::string& dir : request.skill_dirs) options.skill_dirs.emplace_back(dir);
    options.permission_checker = std::move(request.permission_checker);
    options.max_tool_rounds = request.max_tool_rounds;
    options.cancel_ends_tool_calls = true;
    options.queue_config = std::move(request.queue_config);
    options.hook_executor = std::move(request.hook_executor);
    // The placeholder error is overwritten by whichever branch runs.
    Result<SessionHandle, CodeError> opened = unexpected(CodeError::session(""));
    // With a definition, its settings fill whatever the request left unset; without one, the
    // request options are used as they are.
    if (request.definition) {
      opened = co_await agent_->session_for_agent_async(
          std::move(request.workspace), std::move(*request.definition), std::move(options));
    } else {
      opened = co_await agent_->session_async(std::move(request.workspace), std::move(options));
    }
    if (!opened) co_return unexpected(std::move(opened).error());
    ChildSessionHandle child = std::make_shared<SessionChild>(std::move(*opened));
    co_return child;
  }

 private:
  AgentHandle agent_;
};

class AgentMemberSessions final : public MemberSessionFactory {
 public:
  AgentMemberSessions(AgentHandle agent, std::string workspace, AgentRegistryHandle registry)
      : agent_(std::move(agent)), workspace_(std::move(workspace)), registry_(std::move(registry)) {}

  rt::Task<Result<MemberExecutorHandle, CodeError>> open(std::string name,
                                                         MemberOptions member) const override {
    // An unknown name fails as Internal, for example "agent 'x' not found in registry".
    std::optional<AgentDefinition> definition = registry_->get(name);
    if (!definition) {
      co_return unexpected(CodeError::internal(
          GeneralError(fmt::format("agent '{}' not found in registry", name))));
    }
    // A member's own workspace overrides the factory's default.
    std::string workspace = member.workspace ? *member.workspace : workspace_;
    SessionOptions options;
    options.cancel_ends_tool_calls = true;
    options.model = member.model;
    // The member's prompt slots are copied field by field. The definition's prompt then fills the
    // extra slot only when the member left it empty.
    if (member.prompt_slots) {
      options.prompt_slots = SystemPromptSlots{member.prompt_slots->role,
                                               member.prompt_slots->guidelines,
                                               member.prompt_slots->response_style,
                                               member.prompt_slots->extra};
    }
    // The member's limit wins; the definition's step limit applies only when the member has none.
    options.max_tool_rounds = member.max_tool_rounds;
    Result<SessionHandle, CodeError> opened = co_await agent_->session_for_agent_async(
        std::move(workspace), std::move(*definition), std::move(options));
    if (!opened) co_return unexpected(std::move(opened).error());
    MemberExecutorHandle executor = std::make_shared<SessionMemberExecutor>(std::move(*opened));
    co_return executor;
  }

 private:
  AgentHandle agent_;
  std::string workspace_;
  AgentRegistryHandle registry_;
};

}  // namespace

// Sends the whole prompt, waits for the full result and returns only its text.
rt::Task<Result<std::string, CodeError>> SessionMemberExecutor::execute(std::string prompt) const {
  Result<AgentResult, CodeError> sent = co_await session_->send(std::move(prompt));
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return std::move(sent->text);
}

ChildSessionFactoryHandle agent_child_sessions(AgentHandle agent) {
  return std::make_shared<AgentChildSessions>(std::move(agent));
}

MemberSessionFactoryHandle agent_member_sessions(AgentHandle agent, std::string workspace,
                                                 AgentRegistryHandle registry) {
  return std::make_shared<AgentMemberSessions>(std::move(agent), std::move(workspace),
                                               std::move(registry));
}

}  // namespace ovrin::code
