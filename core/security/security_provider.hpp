// The security provider a session may carry: it fingerprints sensitive values seen in inputs
// and replaces them by labels in outputs. DefaultSecurityProvider recognises eight kinds of
// personal data and credentials by regular expression. Providers are shared handles and may be
// called from any thread; the taint register is guarded by a read-write lock.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace re2 {
class RE2;
}

namespace ovrin::code {

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;
  // Records that `text` (a prompt) came in; the text itself is not changed.
  virtual void taint_input(std::string_view text) const = 0;
  // The text with every sensitive value replaced.
  virtual std::string sanitize_output(std::string_view text) const = 0;
  // Forgets everything recorded by taint_input.
  virtual void wipe() const = 0;
  // Extension points for providers that watch tool calls or the end of a session; the default
  // provider has no use for them.
  virtual void inspect_tool_call(std::string_view /*tool_name*/,
                                 const json::Value& /*args*/) const {}
  virtual void teardown() const {}
};

using SecurityProviderHandle = std::shared_ptr<const SecurityProvider>;

// One detection pattern; `label` replaces a match as "[label]".
struct DetectionPattern {
  std::string name;
  std::shared_ptr<const re2::RE2> regex;
  std::string label;
};

class DefaultSecurityProvider final : public SecurityProvider {
 public:
  // Compiles the eight patterns (ssn, email, phone, api_key, credit_card, aws_key, github_token,
  // jwt, applied in that order) and starts with an empty taint register.
  DefaultSecurityProvider();

  // Adds "{name}:{sha256 hex of the match}" for every match of every pattern; touches the
  // register only when something matched.
  void taint_input(std::string_view text) const override;
  // Each pattern in order, on the result of the previous one; matches left to right,
  // non-overlapping, replaced by "[label]".
  std::string sanitize_output(std::string_view text) const override;
  void wipe() const override;

  const std::vector<DetectionPattern>& patterns() const noexcept { return *patterns_; }
  // The register's fingerprints, for diagnostics and tests.
  std::set<std::string> taint_entries() const;

 private:
  struct Register;
  std::shared_ptr<const std::vector<DetectionPattern>> patterns_;
  std::shared_ptr<Register> register_;
};

// The default provider's replacement with one process-wide set of patterns, for redacting
// texts such as logged tool arguments without a session's provider.
std::string redact_sensitive(std::string_view text);

}  // namespace ovrin::code
