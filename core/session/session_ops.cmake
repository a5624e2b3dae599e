# Session operations beside the runs: side questions, direct tool calls, the lane queue, live
# MCP servers, hooks and accessors.
target_sources(ovrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/session_btw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_mcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_tools.cpp
)
ovrin_cc_test(NAME session_ops_test SRCS ${CMAKE_CURRENT_LIST_DIR}/session_ops_test.cpp
  DEPS ovrin::code ovrin::test_fixtures)
