// The orchestrator's and the team runner's seams filled with an Agent: child sessions of
// sub-agents (opened as their definition, or plain, and streamed once) and member sessions of
// teams (opened as a named definition from a registry; each prompt one send).
#pragma once

#include <string>

#include "core/orchestrator/agent_registry.hpp"
#include "core/orchestrator/child_session.hpp"
#include "core/session/agent.hpp"
#include "core/teams/team_runner.hpp"

namespace ovrin::code {

ChildSessionFactoryHandle agent_child_sessions(AgentHandle agent);

// Errors of open: "agent '{}' not found in registry"; the session opening's own.
MemberSessionFactoryHandle agent_member_sessions(AgentHandle agent, std::string workspace,
                                                 AgentRegistryHandle registry);

// One member answered by one session: each prompt is a send, its answer the result's text.
class SessionMemberExecutor final : public MemberExecutor {
 public:
  explicit SessionMemberExecutor(SessionHandle session) : session_(std::move(session)) {}
  rt::Task<Result<std::string, CodeError>> execute(std::string prompt) const override;

 private:
  SessionHandle session_;
};

}  // namespace ovrin::code
