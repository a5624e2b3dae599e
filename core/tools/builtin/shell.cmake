# Processes and the tools that run programs: the output collector, bash, git worktrees, and the
# web_search argument schema.
target_sources(ovrin_core PRIVATE
  process.cpp
  builtin/bash.cpp
  builtin/git_worktree.cpp
  builtin/web_search_schema.cpp
)
ovrin_cc_test(NAME shell_tools_test
  SRCS process_test.cpp builtin/bash_test.cpp builtin/git_worktree_test.cpp
       builtin/web_search_schema_test.cpp
  DEPS ovrin::code)
if(TARGET shell_tools_test)
  ovrin_use_runtime_pch(shell_tools_test)
endif()
