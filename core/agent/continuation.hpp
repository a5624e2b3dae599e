// Whether an answer without tool calls reads like an announcement of work not yet done, and the
// message the turn loop then sends to keep the model working. Pure; thread-safe.
#pragma once

#include <string_view>

namespace ovrin::code {

// Sent as a user message after an answer that looks unfinished; CR LF between lines.
inline constexpr std::string_view kContinuationCue =
    "The task is not yet complete. Continue working.\r\n\r\nReview what has been done so far and "
    "identify what still needs to be finished.\r\nUse tools to make progress \u2014 do not "
    "summarise or explain, just act.\r\n";

// True for an empty answer; for a single line under 80 bytes ending in ":", "...", "\u2026" or
// ","; and for an answer whose lower-cased text contains an intent phrase ("i'll ", "let me ",
// "i'm going to", ...).
bool looks_incomplete(std::string_view reply);

}  // namespace ovrin::code
