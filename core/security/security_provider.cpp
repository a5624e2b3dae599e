#include "core/security/security_provider.hpp"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "core/security/sha256.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

struct DefaultSecurityProvider::Register {
  mutable std::shared_mutex mu;
  std::set<std::string> entries;
};

namespace {

constexpr std::string_view kTarget = "ovrin_code_core::security::default";

struct PatternSource {
  const char* name;
  const char* regex;
  const char* label;
};

// \d, \s and \b are ASCII in RE2.
constexpr PatternSource kPatterns[] = {
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", "REDACTED:SSN"},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "REDACTED:EMAIL"},
    {"phone", R"((?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)", "REDACTED:PHONE"},
    // Secret and publishable keys of the shared "sk-"/"pk_" vendor format; project and console
    // keys ("sk-proj-", "sk-ant-") whose bodies hold dashes and underscores; live and test mode
    // keys ("sk_live_", "pk_test_").
    {"api_key",
     R"(\b(?:sk-(?:proj|ant)-[a-zA-Z0-9_-]{20,}|(?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{20,}|)"
     R"((?:sk|pk)[-_][a-zA-Z0-9]{20,}\b))",
     "REDACTED:API_KEY"},
    {"credit_card", R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)", "REDACTED:CC"},
    {"aws_key", R"(\bAKIA[0-9A-Z]{16}\b)", "REDACTED:AWS_KEY"},
    // Personal access, OAuth, user-to-server, server-to-server and refresh tokens.
    {"github_token", R"(\bgh[pousr]_[a-zA-Z0-9]{36,}\b)", "REDACTED:GITHUB_TOKEN"},
    {"jwt", R"(\beyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\b)", "REDACTED:JWT"},
};

std::shared_ptr<const std::vector<DetectionPattern>> compile_patterns() {
  auto out = std::make_shared<std::vector<DetectionPattern>>();
  RE2::Options options;
  options.set_log_errors(false);
  for (const PatternSource& p : kPatterns) {
    auto re = std::make_shared<const RE2>(p.regex, options);
    if (!re->ok()) throw std::logic_error(std::string("bad detection pattern ") + p.name);
    out->push_back({p.name, std::move(re), p.label});
  }
  return out;
}

// Calls fn(match) for each match, left to right, non-overlapping. No pattern matches the empty
// text, so every step moves forward.
template <class Fn>
void for_each_match(const RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    std::string_view found(m.data(), m.size());
    fn(found);
    size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
}

std::string sanitize_with(const std::vector<DetectionPattern>& patterns, std::string_view text) {
  std::string current(text);
  for (const DetectionPattern& p : patterns) {
    std::string next;
    size_t copied = 0;
    bool any = false;
    for_each_match(*p.regex, current, [&](std::string_view m) {
      size_t at = static_cast<size_t>(m.data() - current.data());
      next.append(current, copied, at - copied);
      next += '[';
      next += p.label;
      next += ']';
      copied = at + m.size();
      any = true;
    });
    if (!any) continue;
    next.append(current, copied, std::string::npos);
    current = std::move(next);
  }
  return current;
}

}  // namespace

DefaultSecurityProvider::DefaultSecurityProvider()
    : patterns_(compile_patterns()), register_(std::make_shared<Register>()) {}

void DefaultSecurityProvider::taint_input(std::string_view text) const {
  std::vector<std::string> found;
  for (const DetectionPattern& p : *patterns_)
    for_each_match(*p.regex, text,
                   [&](std::string_view m) { found.push_back(p.name + ":" + sha256_hex(m)); });
  if (found.empty()) return;
  size_t added = 0;
  {
    std::unique_lock lk(register_->mu);
    for (std::string& entry : found) added += register_->entries.insert(std::move(entry)).second;
  }
  OVRIN_LOG(log::Level::Debug, kTarget)
      .field("matches", found.size())
      .field("new_entries", added)
      .message("Input tainted");
}

std::string DefaultSecurityProvider::sanitize_output(std::string_view text) const {
  return sanitize_with(*patterns_, text);
}

void DefaultSecurityProvider::wipe() const {
  std::unique_lock lk(register_->mu);
  register_->entries.clear();
}

std::set<std::string> DefaultSecurityProvider::taint_entries() const {
  std::shared_lock lk(register_->mu);
  return register_->entries;
}

std::string redact_sensitive(std::string_view text) {
  static const std::shared_ptr<const std::vector<DetectionPattern>> patterns = compile_patterns();
  return sanitize_with(*patterns, text);
}

}  // namespace ovrin::code
