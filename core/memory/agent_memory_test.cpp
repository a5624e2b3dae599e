/*
 * Exercises AgentMemory against a file-backed store opened in a fresh temporary directory for each
 * test. The cases cover the short-term bound against the long-term count, the exact items that
 * remember_success and remember_failure build, and blocking recalls that answer as the async ones
 * but refuse on a runtime worker. They also cover a failed store write that leaves the short-term
 * tier alone, and the prune task emptying the store and then letting both the memory and the store
 * go.
 */
#include "core/memory/agent_memory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

// Each test owns its store and directory; TearDown removes the whole tree, so nothing carries over
// between tests.
class MemoryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-agent-memory-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it is given tmpl.data(); a null result
    // means no directory was made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto store = rt::block_on(memory::FileMemoryStore::open(dir_));
    // The outer check is the task result from block_on, the inner one the store's own open result;
    // both must hold before the double dereference below.
    ASSERT_TRUE(store && *store);
    store_ = **store;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::shared_ptr<memory::FileMemoryStore> store_;
};

// Blocks on a task and unwraps block_on's result; a failed run is recorded as a non-fatal test
// failure.
template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// The void form has nothing to unwrap and only checks that the run succeeded.
void run(rt::Task<void> task) { EXPECT_TRUE(rt::block_on(std::move(task))); }

TEST_F(MemoryDir, ShortTermIsBoundedAndLongTermKeepsAll) {
  auto memory = AgentMemory::create(store_, MemoryConfig{});
  std::vector<std::string> ids;
  // 101 items against the default config, which the checks below show keeps 100 in short-term, so
  // exactly the oldest, "item 0", is dropped.
  for (int i = 0; i < 101; ++i) {
    auto id = run(memory->remember(MemoryItem::create("item " + std::to_string(i))));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto short_term = run(memory->get_short_term());
  ASSERT_EQ(short_term.size(), 100u);
  EXPECT_EQ(short_term.front().content, "item 1");
  EXPECT_EQ(short_term.back().id, ids.back());
  auto stats = run(memory->stats());
  ASSERT_TRUE(stats);
  // 101 stored long-term, 100 kept short-term, and nothing in working, since remember never
  // touches that tier.
  EXPECT_EQ(*stats, (MemoryStats{101, 100, 0}));
  EXPECT_TRUE(run(memory->get_working()).empty());

  run(memory->clear_short_term());
  EXPECT_TRUE(run(memory->get_short_term()).empty());
  EXPECT_EQ(run(memory->stats())->long_term_count, 101u);
  // Clearing short-term leaves the store alone, so recall still finds the last item there.
  EXPECT_EQ(run(memory->recall_similar("item 100", 5))->size(), 1u);

  // A bound of zero keeps nothing short-term, yet the item is still stored: 101 + 1 = 102 on the
  // shared store.
  MemoryConfig none;
  none.max_short_term = 0;
  auto zero = AgentMemory::create(store_, none);
  ASSERT_TRUE(run(zero->remember(MemoryItem::create("x"))));
  EXPECT_TRUE(run(zero->get_short_term()).empty());
  EXPECT_EQ(run(zero->stats())->long_term_count, 102u);
}

TEST_F(MemoryDir, BuiltItems) {
  auto memory = AgentMemory::create(store_, MemoryConfig{});
  ASSERT_TRUE(run(memory->remember_success("build it", {"read", "bash"}, "done")));
  ASSERT_TRUE(run(memory->remember_success("p", {}, "r")));
  ASSERT_TRUE(run(memory->remember_failure("multi\nline", "boom", {"bash"})));
  auto items = run(memory->get_short_term());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].content, "Success: build it\nTools: read, bash\nResult: done");
  EXPECT_EQ(items[0].metadata, (std::map<std::string, std::string>{{"prompt", "build it"}, {"tools", "read,bash"}}));
  EXPECT_EQ(items[0].tags, (std::vector<std::string>{"success", "pattern"}));
  EXPECT_EQ(items[0].importance, 0.8F);
  EXPECT_EQ(items[0].memory_type, memory::MemoryType::Procedural);
  // Empty tools still give the "Tools: " line and an empty "tools" metadata entry.
  EXPECT_EQ(items[1].content, "Success: p\nTools: \nResult: r");
  EXPECT_EQ(items[1].metadata.at("tools"), "");
  EXPECT_EQ(items[2].content, "Failure: multi\nline\nError: boom\nAttempted tools: bash");
  // Failure metadata keeps the prompt and the error but not the tools, and a multi-line prompt is
  // kept as it is.
  EXPECT_EQ(items[2].metadata, (std::map<std::string, std::string>{{"prompt", "multi\nline"}, {"error", "boom"}}));
  EXPECT_EQ(items[2].tags, (std::vector<std::string>{"failure", "avoid"}));
  EXPECT_EQ(items[2].importance, 0.9F);
  EXPECT_EQ(items[2].memory_type, memory::MemoryType::Episodic);
  EXPECT_EQ(run(memory->recall_by_tags({"avoid"}, 10))->size(), 1u);
  EXPECT_EQ(run(memory->get_recent(2))->size(), 2u);
}

// Runs the blocking recall inside a task on the runtime, that is on a worker; answers "ran" on
// success or the error's long form.
rt::Task<std::string> recall_on_worker(AgentMemoryHandle memory) {
  auto found = memory->recall_similar_blocking("x", 5);
  co_return found ? std::string("ran") : found.error().long_form();
}

TEST_F(MemoryDir, BlockingRecallsAnswerAsTheAsyncOnes) {
  auto memory = AgentMemory::create(store_, MemoryConfig{});
  ASSERT_TRUE(run(memory->remember_success("build it", {"bash"}, "done")));
  ASSERT_TRUE(run(memory->remember_failure("build that", "boom", {"bash"})));
  ASSERT_TRUE(run(memory->remember_success("other", {}, "r")));
  // "BUILD" finds the two items whose prompts start with "build" but not "other", so the match
  // here does not depend on case.
  auto similar = memory->recall_similar_blocking("BUILD", 5);
  ASSERT_TRUE(similar);
  EXPECT_EQ(similar->size(), 2u);
  EXPECT_EQ(*similar, *run(memory->recall_similar("BUILD", 5)));
  EXPECT_EQ(*memory->recall_by_tags_blocking({"pattern"}, 10),
            *run(memory->recall_by_tags({"pattern"}, 10)));
  EXPECT_EQ(*memory->get_recent_blocking(2), *run(memory->get_recent(2)));
  // From a worker the blocking form answers an error instead of blocking the runtime.
  EXPECT_EQ(run(recall_on_worker(memory)), "Blocking memory lookup refused on a runtime worker");
}

TEST_F(MemoryDir, FailedStoreLeavesShortTerm) {
  auto memory = AgentMemory::create(store_, MemoryConfig{});
  ASSERT_TRUE(run(memory->remember(MemoryItem::create("kept"))));
  // Swapping index.json for a non-empty directory makes the store's rename of its index fail on
  // the next write.
  fs::remove(dir_ / "index.json");
  fs::create_directories(dir_ / "index.json" / "x");
  auto failed = run(memory->remember_success("p", {"bash"}, "r"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().long_form(), "Failed to rename memory index: Is a directory (os error 21)");
  auto items = run(memory->get_short_term());
  // The failed remember added nothing, so only the first item remains.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "kept");
}

TEST_F(MemoryDir, PruneTaskRunsAndStopsWithTheMemory) {
  MemoryConfig config;
  config.prune_policy = memory::PrunePolicy{0, 1.0F, 0};
  config.prune_interval_secs = 1;
  auto memory = AgentMemory::create(store_, config);
  // With this policy and a one-second interval the test expects the prune task to remove this
  // low-importance item.
  ASSERT_TRUE(run(memory->remember(MemoryItem::create("old").with_importance(0.1F))));
  // The first prune comes one period after the start; wait for it with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms until the store is empty or 20 seconds have passed.
  while (*run(store_->count()) != 0 && std::chrono::steady_clock::now() < deadline) {
    run(rt::sleep(std::chrono::milliseconds(50)));
  }
  EXPECT_EQ(*run(store_->count()), 0u);
  std::weak_ptr<AgentMemory> weak = memory;
  // Dropping the only handle must destroy the memory; the prune task keeps no strong reference to
  // it.
  memory.reset();
  EXPECT_TRUE(weak.expired());
  // The store outlives the memory; the cancelled task no longer holds it.
  std::weak_ptr<memory::FileMemoryStore> weak_store = store_;
  // Once the fixture lets go, the store is freed only when the cancelled task drops its hold,
  // which may take a moment, hence the polling.
  store_.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak_store.expired() && std::chrono::steady_clock::now() < until) {
    run(rt::sleep(std::chrono::milliseconds(20)));
  }
  EXPECT_TRUE(weak_store.expired());
}

}  // namespace
}  // namespace ovrin::code
