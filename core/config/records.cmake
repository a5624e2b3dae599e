# Memory, search, parser, MCP and session settings records read from the configuration.
target_sources(ovrin_core PRIVATE
  memory_config.cpp
  search_config.cpp
  parser_config.cpp
)
ovrin_cc_test(NAME config_records_test
  SRCS sections_test.cpp session_settings_test.cpp
  DEPS ovrin::code)
