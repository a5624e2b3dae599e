/*
 * Tests the query defaults, the type names, the prompt forms, and collect_context_results. The
 * fixtures are CannedProvider, which answers every query with one fixed Result and records the
 * queries under a mutex, and ask_all, which runs each provider's query to completion on the test
 * thread in provider order. log::CaptureSink collects warning events so the exact log lines can be
 * checked.
 */
#include "core/agent/context_query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

// Answers every query with a fixed answer and remembers the queries it saw.
class CannedProvider final : public ContextProvider {
 public:
  // The stored answer is returned by copy from every query, failed or not.
  CannedProvider(std::string name, Result<ContextResult, GeneralError> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}

  std::string name() const override { return name_; }
  rt::Task<Result<ContextResult, GeneralError>> query(ContextQuery query) const override {
    {
      // The lock is released before co_return, so the recorded query is visible to seen() once the
      // task finishes.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(query));
    }
    co_return answer_;
  }
  // Always succeeds and ignores its arguments.
  rt::Task<Result<void, GeneralError>> on_turn_complete(std::string, std::string,
                                                        std::string) const override {
    co_return Result<void, GeneralError>{};
  }

  // Returns a copy taken under the lock rather than a reference to the guarded list.
  std::vector<ContextQuery> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  Result<ContextResult, GeneralError> answer_;
  // Both are mutable because the interface makes query const while it still records into seen_.
  mutable std::mutex mu_;
  mutable std::vector<ContextQuery> seen_;
};

// One item has a source and one does not, covering both prompt forms; the 42 tokens play no part
// in any prompt.
ContextResult two_items() {
  return ContextResult{{{"first", "docs/a.md", ContextType::Resource},
                        {"second", std::nullopt, ContextType::Memory}},
                       42};
}

// Asks every provider, in order, from the test thread.
std::vector<Result<ContextResult, GeneralError>> ask_all(
    const std::vector<ContextProviderHandle>& providers, const ContextQuery& query) {
  std::vector<Result<ContextResult, GeneralError>> answers;
  for (const auto& p : providers) {
    // The value from block_on is checked first, then the provider's own Result, failed or not, is
    // stored unchanged.
    auto answer = rt::block_on(p->query(query));
    EXPECT_TRUE(answer);
    answers.push_back(std::move(*answer));
  }
  return answers;
}

TEST(ContextQuery, Defaults) {
  ContextQuery q = ContextQuery::create("explain the parser");
  EXPECT_EQ(q.query, "explain the parser");
  EXPECT_EQ(q.context_types, std::vector<ContextType>{ContextType::Resource});
  EXPECT_EQ(q.setting, 1);
  EXPECT_EQ(q.max_results, 10u);
  EXPECT_EQ(q.max_tokens, 4000u);
  EXPECT_FALSE(q.session_id);
  EXPECT_TRUE(q.metadata.empty());
}

TEST(ContextQuery, TypeNames) {
  EXPECT_EQ(context_type_name(ContextType::Memory), "Memory");
  EXPECT_EQ(context_type_name(ContextType::Resource), "Resource");
  EXPECT_EQ(context_type_name(ContextType::Skill), "Skill");
}

TEST(ContextItem, PromptForms) {
  ContextResult r = two_items();
  EXPECT_EQ(r.items[0].to_prompt(),
            "<context source=\"docs/a.md\" type=\"Resource\">\nfirst\n</context>");
  EXPECT_EQ(r.items[1].to_prompt(), "<context type=\"Memory\">\nsecond\n</context>");
  EXPECT_EQ(r.to_prompt(), r.items[0].to_prompt() + "\n\n" + r.items[1].to_prompt());
  // A result with no items renders as an empty string.
  EXPECT_EQ(ContextResult{}.to_prompt(), "");
}

TEST(CollectContextResults, FailuresLoggedEmptyDropped) {
  // Captures events at warning level and above for the checks below.
  log::CaptureSink capture("warn");
  auto failing =
      std::make_shared<CannedProvider>("memory", unexpected(GeneralError("index offline")));
  auto empty = std::make_shared<CannedProvider>("skills", ContextResult{{}, 0});
  auto useful = std::make_shared<CannedProvider>("resources", two_items());
  std::vector<ContextProviderHandle> providers = {failing, empty, useful};

  EXPECT_EQ(provider_names(providers), (std::vector<std::string>{"memory", "skills", "resources"}));

  ContextQuery query = ContextQuery::create("the prompt");
  auto answers = ask_all(providers, query);
  // Exactly one query reached the useful provider, equal to the one sent.
  EXPECT_EQ(useful->seen(), std::vector<ContextQuery>{query});

  std::vector<ContextResult> kept = collect_context_results(providers, answers);
  // The failed answer is left out, the empty one is dropped, and only the useful result remains.
  EXPECT_EQ(kept, std::vector<ContextResult>{two_items()});

  std::vector<log::Event> events = capture.events();
  // A single event shows that the empty result produced no log line.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "ovrin_code_core::agent");
  EXPECT_EQ(events[0].message, "Context provider 'memory' failed: index offline");
}

TEST(CollectContextResults, AllFailing) {
  log::CaptureSink capture("warn");
  std::vector<ContextProviderHandle> providers = {
      std::make_shared<CannedProvider>("a", unexpected(GeneralError("down"))),
      std::make_shared<CannedProvider>("b", unexpected(GeneralError(
                                                "outer", GeneralError("inner cause"))))};
  auto answers = ask_all(providers, ContextQuery::create("q"));
  EXPECT_TRUE(collect_context_results(providers, answers).empty());
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Context provider 'a' failed: down");
  // Only the outermost text of an error is shown.
  EXPECT_EQ(events[1].message, "Context provider 'b' failed: outer");
}

TEST(CollectContextResults, KeepsProviderOrder) {
  // The differing token counts make the results unequal, so order can be checked by value.
  ContextResult one{{{"1", std::nullopt, ContextType::Skill}}, 1};
  ContextResult two{{{"2", std::nullopt, ContextType::Skill}}, 2};
  std::vector<ContextProviderHandle> providers = {std::make_shared<CannedProvider>("x", two),
                                                  std::make_shared<CannedProvider>("y", one)};
  auto answers = ask_all(providers, ContextQuery::create("q"));
  // Results follow provider order, so "x"'s answer comes first even though it holds more tokens.
  EXPECT_EQ(collect_context_results(providers, answers), (std::vector<ContextResult>{two, one}));
}

}  // namespace
}  // namespace ovrin::code
