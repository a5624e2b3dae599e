# The turn loop: memory and context around a run, the model call, tool-call gating, execution
# and recording, compaction, events; the service interfaces it runs against; and the entry
# points above it: plain execution, plan execution and execution with planning.
target_sources(ovrin_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/agent_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_compaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/execute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lane_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plan_execution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_execution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_gating.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_loop.cpp
)
ovrin_cc_test(NAME lane_queue_test SRCS ${CMAKE_CURRENT_LIST_DIR}/lane_queue_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME agent_loop_test SRCS ${CMAKE_CURRENT_LIST_DIR}/agent_loop_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME tool_calls_test SRCS ${CMAKE_CURRENT_LIST_DIR}/tool_calls_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME tool_outcome_test SRCS ${CMAKE_CURRENT_LIST_DIR}/tool_outcome_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME context_compaction_test SRCS ${CMAKE_CURRENT_LIST_DIR}/context_compaction_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME plan_execution_test SRCS ${CMAKE_CURRENT_LIST_DIR}/plan_execution_test.cpp DEPS ovrin::code)
