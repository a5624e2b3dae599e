# Agent creation and session set-up: the agent, the session record and its construction, the
# session options, and the service interfaces set-up calls (MCP manager, plugins).
target_sources(ovrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_definition_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_options.cpp
)
ovrin_cc_test(NAME agent_test SRCS ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME session_setup_test SRCS ${CMAKE_CURRENT_LIST_DIR}/session_setup_test.cpp
  DEPS ovrin::code)
ovrin_cc_test(NAME agent_definition_session_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/agent_definition_session_test.cpp DEPS ovrin::code)
