#include "core/security/security_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/security/sha256.hpp"

namespace ovrin::code {
namespace {

const std::string kGithubToken = "ghp_" + std::string(36, 'A');
// Fake keys shaped as providers issue them.
const std::string kProjectKey =
    "sk-proj-4fQ9xZ_kLm2Nop-8RstUvWxYz0aBcDeFgHiJ_kLmNoPqRsTuVwXyZ12-3456789AbCdEfT3BlbkFJ";
const std::string kConsoleKey =
    "sk-ant-api03-xK9mN2pQ4rS6tU8vW0yZ1aB3cD5eF7gH9iJ_kL-mN0oP2qR4sT6uV8wX0yZ2aB4cD6eF8gH0iJ2kL4"
    "mN6oP8qR0sT2uV4wX6yZ8aB0cD2eF4gH6-AA";
const std::string kLiveKey = "sk_live_51H8xYzAbCdEfGhIjKlMnOpQr00abcdEFGH";

TEST(DefaultSecurityProvider, EightPatternsInTableOrder) {
  DefaultSecurityProvider provider;
  std::vector<std::string> names;
  for (const DetectionPattern& p : provider.patterns()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ssn", "email", "phone", "api_key", "credit_card",
                                             "aws_key", "github_token", "jwt"}));
}

TEST(DefaultSecurityProvider, SanitizeTable) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"id 123-45-6789 ok", "id [REDACTED:SSN] ok"},
      {"x123-45-6789", "x123-45-6789"},  // needs a word boundary
      {"mail a.b+c@ex-ample.co.uk now", "mail [REDACTED:EMAIL] now"},
      {"user@host", "user@host"},
      {"call (555) 123-4567 now", "call [REDACTED:PHONE] now"},  // from the parenthesis on
      {"call 555.123.4567", "call [REDACTED:PHONE]"},
      {"+44 555 123 4567", "[REDACTED:PHONE]"},
      {"key sk-abcdefghijklmnopqrstuvwx end", "key [REDACTED:API_KEY] end"},
      {"pk_ABCDEFGHIJKLMNOPQRST1", "[REDACTED:API_KEY]"},
      {"sk-tooshort", "sk-tooshort"},
      {"OPENAI_API_KEY=" + kProjectKey + "\n", "OPENAI_API_KEY=[REDACTED:API_KEY]\n"},
      {"key: " + kConsoleKey + " ok", "key: [REDACTED:API_KEY] ok"},
      {"'" + kLiveKey + "'", "'[REDACTED:API_KEY]'"},
      {"sk-proj-short_1", "sk-proj-short_1"},
      {"sk_live_tooshort", "sk_live_tooshort"},
      {"xsk-abcdefghijklmnopqrstuvwx", "xsk-abcdefghijklmnopqrstuvwx"},
      {"card 4111 1111 1111 1111.", "card [REDACTED:CC]."},
      {"card 4111-1111-1111-1111", "card [REDACTED:CC]"},
      // Phone runs before credit_card and takes the last ten digits of an unbroken run.
      {"1234567812345678", "123456[REDACTED:PHONE]"},
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED:AWS_KEY]"},
      {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"t=" + kGithubToken, "t=[REDACTED:GITHUB_TOKEN]"},
      {"gho_" + std::string(40, 'z'), "[REDACTED:GITHUB_TOKEN]"},
      {"ghx_" + std::string(40, 'z'), "ghx_" + std::string(40, 'z')},
      {"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a')},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl-_x", "Bearer [REDACTED:JWT]"},
      {"two 111-22-3333 and 444-55-6666", "two [REDACTED:SSN] and [REDACTED:SSN]"},
      {"a@b.io 123-45-6789", "[REDACTED:EMAIL] [REDACTED:SSN]"},
      {"nothing to see here", "nothing to see here"},
      {"", ""},
  };
  DefaultSecurityProvider provider;
  for (const Case& c : cases) {
    EXPECT_EQ(provider.sanitize_output(c.input), c.output) << c.input;
    EXPECT_EQ(redact_sensitive(c.input), c.output) << c.input;
  }
}

TEST(DefaultSecurityProvider, TaintRecordsFingerprintsOnly) {
  DefaultSecurityProvider provider;
  provider.taint_input("nothing sensitive");
  EXPECT_TRUE(provider.taint_entries().empty());

  provider.taint_input("ssn 123-45-6789 and again 123-45-6789");
  EXPECT_EQ(provider.taint_entries(), std::set<std::string>{"ssn:" + sha256_hex("123-45-6789")});

  provider.taint_input("ssn 987-65-4321, mail me@ex.org, " + kGithubToken);
  std::set<std::string> expected = {
      "ssn:" + sha256_hex("123-45-6789"), "ssn:" + sha256_hex("987-65-4321"),
      "email:" + sha256_hex("me@ex.org"), "github_token:" + sha256_hex(kGithubToken)};
  EXPECT_EQ(provider.taint_entries(), expected);
  for (const std::string& e : provider.taint_entries()) {
    EXPECT_EQ(e.find("123-45"), std::string::npos);
    EXPECT_EQ(e.size() - e.find(':') - 1, 64u);
  }

  DefaultSecurityProvider shared = provider;  // copies share the register
  shared.wipe();
  EXPECT_TRUE(provider.taint_entries().empty());
}

TEST(DefaultSecurityProvider, ConcurrentTaintKeepsEveryEntry) {
  DefaultSecurityProvider provider;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&provider, t] {
      for (int i = 0; i < 50; ++i)
        provider.taint_input("n " + std::to_string(100 + t) + "-45-" + std::to_string(1000 + i));
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(provider.taint_entries().size(), 200u);
}

}  // namespace
}  // namespace ovrin::code
