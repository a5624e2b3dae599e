# The tool framework: registry, snapshots, executor, queued tool command, built-in set, batch.
target_sources(ovrin_core PRIVATE
  registry.cpp
  snapshot.cpp
  executor.cpp
  tool_command.cpp
  builtin/builtin_set.cpp
  builtin/batch.cpp
)
ovrin_cc_test(NAME tool_registry_test SRCS registry_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME tool_snapshot_test SRCS snapshot_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME tool_executor_test SRCS executor_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME tool_command_test SRCS tool_command_test.cpp DEPS ovrin::code)
ovrin_cc_test(NAME batch_tool_test SRCS builtin/batch_test.cpp DEPS ovrin::code)
foreach(t IN ITEMS tool_registry_test tool_executor_test tool_command_test batch_tool_test)
  if(TARGET ${t})
    ovrin_use_runtime_pch(${t})
  endif()
endforeach()
