# The pieces the session operations call: the run event relay and tools in flight, context
# blocks, attachments, side questions and direct tool calls.
target_sources(ovrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/attachments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direct_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/side_question.cpp
)
ovrin_cc_test(NAME attachments_test SRCS ${CMAKE_CURRENT_LIST_DIR}/attachments_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME context_blocks_test SRCS ${CMAKE_CURRENT_LIST_DIR}/context_blocks_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME direct_tools_test SRCS ${CMAKE_CURRENT_LIST_DIR}/direct_tools_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME run_relay_test SRCS ${CMAKE_CURRENT_LIST_DIR}/run_relay_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME side_question_test SRCS ${CMAKE_CURRENT_LIST_DIR}/side_question_test.cpp DEPS ovrin::code)
