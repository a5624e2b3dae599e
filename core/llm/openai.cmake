# The HTTP layer and retry policy of every provider client, the OpenAI-compatible and Zhipu
# clients, the client factory, and their tests.
target_sources(ovrin_core PRIVATE
  http.cpp
  retry.cpp
  openai.cpp
  zhipu.cpp
  factory.cpp
)
ovrin_cc_test(NAME llm_openai_test
  SRCS http_test.cpp retry_test.cpp openai_test.cpp openai_stream_test.cpp factory_test.cpp
  DEPS ovrin::code)
ovrin_cc_test(NAME llm_openai_e2e_test
  SRCS openai_e2e_test.cpp
  DEPS ovrin::code ovrin::test_fixtures)
if(TARGET llm_openai_test)
  ovrin_use_runtime_pch(llm_openai_test)
  ovrin_use_runtime_pch(llm_openai_e2e_test)
endif()
