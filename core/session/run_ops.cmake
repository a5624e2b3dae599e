# The prompt runs of a live session: run assembly and message-level execution, send, stream
# (with images or without), cancel and save.
target_sources(ovrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/run_assembly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_stream.cpp
)
ovrin_cc_test(NAME run_ops_test SRCS ${CMAKE_CURRENT_LIST_DIR}/run_ops_test.cpp
  DEPS ovrin::code ovrin::test_fixtures)
