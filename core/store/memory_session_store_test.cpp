/*
 * Checks the memory store through its public tasks. An absent id loads as an empty optional, and a
 * later save of an id replaces the earlier one. Separate stores keep separate maps, and saves from
 * several threads at once each land.
 */
#include "core/store/memory_session_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

SessionData named(std::string id, std::string name) {
  SessionData d;
  d.id = std::move(id);
  d.config.name = std::move(name);
  d.messages = {Message::user("hi")};
  return d;
}

TEST(MemorySessionStore, KeepsWhatWasSavedAndReplacesBySameId) {
  auto store = MemorySessionStore::create();
  EXPECT_EQ(store->backend_name(), "memory");
  auto none = rt::block_on(store->load("s-1"));
  // The outer value and the Result must both hold before the optional inside is read, and that
  // optional must be empty for an id never saved.
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);

  for (auto [id, name] : {std::pair{"s-1", "first"}, {"s-2", "other"}, {"s-1", "second"}}) {
    auto saved = rt::block_on(store->save(named(id, name)));
    ASSERT_TRUE(saved && *saved);
  }
  // Three saves over two ids: the third replaces s-1, so two entries remain.
  EXPECT_EQ(store->size(), 2u);

  auto loaded = rt::block_on(store->load("s-1"));
  ASSERT_TRUE(loaded && *loaded && **loaded);
  EXPECT_EQ((***loaded).config.name, "second");
  EXPECT_EQ((***loaded).messages.size(), 1u);
}

TEST(MemorySessionStore, SeparateStoresShareNothing) {
  auto a = MemorySessionStore::create();
  auto b = MemorySessionStore::create();
  ASSERT_TRUE(*rt::block_on(a->save(named("s", "a"))));
  auto from_b = rt::block_on(b->load("s"));
  ASSERT_TRUE(from_b && *from_b);
  EXPECT_FALSE(**from_b);
}

TEST(MemorySessionStore, ConcurrentSavesLoseNothing) {
  auto store = MemorySessionStore::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto saved = rt::block_on(store->save(named(id, id)));
        ASSERT_TRUE(saved && *saved);
        auto loaded = rt::block_on(store->load(id));
        ASSERT_TRUE(loaded && *loaded && **loaded);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads each save 50 distinct ids, so 4 × 50 = 200 entries must remain.
  EXPECT_EQ(store->size(), 200u);
}

}  // namespace
}  // namespace ovrin::code
