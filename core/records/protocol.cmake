# Protocol records: MCP messages and server settings, harness protocol records.
target_sources(ovrin_core PRIVATE mcp.cpp mcp_config.cpp vesk.cpp)
ovrin_cc_test(NAME records_protocol_test
  SRCS mcp_test.cpp mcp_config_test.cpp vesk_test.cpp
  DEPS ovrin::code)
