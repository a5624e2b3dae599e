# The search tools: grep and glob, with their shared line search and path helpers.
target_sources(ovrin_core PRIVATE
  builtin/regex_literal.cpp
  builtin/line_search.cpp
  builtin/search_paths.cpp
  builtin/grep.cpp
  builtin/glob_tool.cpp
)
ovrin_cc_test(NAME search_tools_test
  SRCS builtin/regex_literal_test.cpp builtin/line_search_test.cpp builtin/search_paths_test.cpp builtin/grep_test.cpp
       builtin/glob_tool_test.cpp
  DEPS ovrin::code)
if(TARGET search_tools_test)
  ovrin_use_runtime_pch(search_tools_test)
endif()
