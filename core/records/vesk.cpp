/*
 * Builds the agent's self-description and the handshake parameters from the protocol, framework
 * and agent version constants declared beside these records.
 */
#include "core/records/vesk.hpp"

#include <utility>

namespace ovrin::code {

AgentInfo AgentInfo::ovrin() {
  return {std::string(kVeskFramework),
          std::string(kVeskAgentVersion),
          {"pre_action", "post_action", "pre_prompt", "query", "batch"}};
}

HandshakeRequest HandshakeRequest::make(std::string session_id, std::string agent_id) {
  return {std::string(kVeskProtocolVersion), AgentInfo::ovrin(), std::move(session_id),
          std::move(agent_id)};
}

}  // namespace ovrin::code
