# Provider wire records: request bodies, replies and stream records of both model interfaces.
target_sources(ovrin_core PRIVATE
  wire_common.cpp
  openai.cpp
  anthropic.cpp
)
ovrin_cc_test(NAME records_wire_test
  SRCS wire_common_test.cpp openai_test.cpp anthropic_test.cpp
  DEPS ovrin::code)
