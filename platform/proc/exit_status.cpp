/*
 * Formats an ExitStatus as text for messages.
 */
#include "platform/proc/exit_status.hpp"

#include <string.h>

namespace ovrin::proc {

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit code " + std::to_string(exit_code);
  std::string text = "killed by signal " + std::to_string(signal);
  // sigabbrev_np returns null for an unknown signal; the text then shows only the number.
  if (const char* abbrev = sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

}  // namespace ovrin::proc
