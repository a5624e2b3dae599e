# Conversation records: messages and content blocks, model replies and stream items, errors.
target_sources(ovrin_core PRIVATE message.cpp llm_response.cpp error.cpp)
ovrin_cc_test(NAME records_conversation_test
  SRCS message_test.cpp message_json_test.cpp llm_response_test.cpp error_test.cpp
  DEPS ovrin::code)
