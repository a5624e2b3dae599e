# The Anthropic messages client: requests, the stream processor, their tests.
target_sources(ovrin_core PRIVATE
  anthropic.cpp
  anthropic_stream.cpp
)
ovrin_cc_test(NAME llm_anthropic_test
  SRCS anthropic_test.cpp anthropic_stream_test.cpp
  DEPS ovrin::code)
ovrin_cc_test(NAME llm_anthropic_e2e_test
  SRCS anthropic_e2e_test.cpp
  DEPS ovrin::code ovrin::test_fixtures)
if(TARGET llm_anthropic_test)
  ovrin_use_runtime_pch(llm_anthropic_test)
  ovrin_use_runtime_pch(llm_anthropic_e2e_test)
endif()
