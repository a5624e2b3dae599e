// The read-only result records handed to Python: AgentResult (a finished run), ToolResult (a
// direct tool call), BtwResult (a side question) and SkillInfo (a built-in skill). Each is a
// plain value owned by its Python object; no constructor from Python. Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <string>

#include "python/kit/object.hpp"

namespace ovrin::py {

struct AgentResultValue {
  std::string text;
  uint64_t tool_calls_count = 0;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  static ClassCell& py_class();
};

struct ToolResultValue {
  std::string name;
  std::string output;
  int32_t exit_code = 0;
  static ClassCell& py_class();
};

struct BtwResultValue {
  std::string question;
  std::string answer;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  static ClassCell& py_class();
};

struct SkillInfoValue {
  std::string name;
  std::string description;
  std::string kind;  // "instruction", "persona" or "tool"
  static ClassCell& py_class();
};

// `s` cut to `max_bytes` on a character boundary, with "..." appended when it was longer.
std::string cut_text(std::string_view s, std::size_t max_bytes);

}  // namespace ovrin::py
