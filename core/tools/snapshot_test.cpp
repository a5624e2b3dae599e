/*
 * Tests FileSnapshotStore. A table of recording sequences under various limits checks the version
 * each record returns and what remains per path. Another test checks the stored fields and that
 * paths are matched literally. The last records from four threads against a limit of 100 and
 * checks that only each writer's newest snapshots survive, in order.
 */
#include "core/tools/snapshot.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace ovrin::code {
namespace {

// One record call and the version it should return.
struct Step {
  std::string path;
  std::string content;
  uint64_t version;  // expected
};

struct Case {
  const char* name;
  uint64_t limit;
  std::vector<Step> steps;
  // Any path missing from this map should have no history.
  std::map<std::string, std::vector<std::string>> remaining;  // path -> contents, oldest first
};

TEST(FileSnapshotStore, RecordsAndEvictsOldestFirst) {
  // Trace for limit one: a0 gets 0; a1 gets 1 and evicts a0; a2 is pushed at index 1, so it also
  // gets 1. For limit two with b0, a0, c0, b0 goes first even though "a" sorts first.
  const Case cases[] = {
      {"versions count per path",
       500,
       {{"a", "a0", 0}, {"b", "b0", 0}, {"a", "a1", 1}},
       {{"a", {"a0", "a1"}}, {"b", {"b0"}}}},
      {"the oldest of any path goes; an emptied path disappears",
       2,
       {{"a", "a0", 0}, {"b", "b0", 0}, {"b", "b1", 1}},
       {{"b", {"b0", "b1"}}}},
      {"eviction follows recording time, not path order",
       2,
       {{"b", "b0", 0}, {"a", "a0", 0}, {"c", "c0", 0}},
       {{"a", {"a0"}}, {"c", {"c0"}}}},
      // Versions are list lengths, so after eviction a version can repeat.
      {"limit one keeps only the newest",
       1,
       {{"a", "a0", 0}, {"a", "a1", 1}, {"a", "a2", 1}},
       {{"a", {"a2"}}}},
      {"limit zero keeps nothing but still answers a version",
       0,
       {{"a", "a0", 0}, {"a", "a1", 0}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSnapshotStore store(c.limit);
    for (const Step& s : c.steps) EXPECT_EQ(store.record(s.path, s.content, "write"), s.version);
    size_t total = 0;
    // The cases use only these three paths, so comparing their summed counts with total() shows
    // that nothing is held under any other path.
    for (const char* path : {"a", "b", "c"}) {
      std::vector<std::string> contents;
      for (const FileSnapshot& snap : store.history(path)) contents.push_back(snap.content);
      auto it = c.remaining.find(path);
      EXPECT_EQ(contents, it == c.remaining.end() ? std::vector<std::string>{} : it->second)
          << path;
      EXPECT_EQ(store.count(path), contents.size());
      total += contents.size();
    }
    EXPECT_EQ(store.total(), total);
  }
}

TEST(FileSnapshotStore, SnapshotKeepsWhatWasRecorded) {
  FileSnapshotStore store;
  EXPECT_EQ(store.max_snapshots(), 500u);
  store.record("src/new.txt", "", "write");
  store.record("src/new.txt", "line\n", "edit");
  std::vector<FileSnapshot> h = store.history("src/new.txt");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].file_path, "src/new.txt");
  EXPECT_EQ(h[0].content, "");
  EXPECT_EQ(h[0].tool_name, "write");
  EXPECT_EQ(h[0].version, 0u);
  EXPECT_EQ(h[1].content, "line\n");
  EXPECT_EQ(h[1].tool_name, "edit");
  EXPECT_EQ(h[1].version, 1u);
  EXPECT_LT(h[0].timestamp, h[1].timestamp);
  EXPECT_TRUE(store.history("./src/new.txt").empty());  // paths are kept as given
}

TEST(FileSnapshotStore, ConcurrentRecordingStaysWithinTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  FileSnapshotStore store(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store.record("f" + std::to_string(t), std::to_string(i), "write");
      }
    });
  }
  for (auto& th : threads) th.join();
  // 800 recordings under a limit of 100 must leave exactly 100.
  EXPECT_EQ(store.total(), 100u);
  size_t seen = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<FileSnapshot> h = store.history("f" + std::to_string(t));
    seen += h.size();
    // What survives of each writer is its newest recordings, in order.
    for (size_t i = 0; i < h.size(); ++i) {
      // Eviction goes by time, and each writer records in order, so its survivors are its last
      // h.size() values: with 25 survivors, "175" through "199".
      EXPECT_EQ(h[i].content, std::to_string(kPerThread - h.size() + i));
      if (i > 0) {
        EXPECT_LT(h[i - 1].timestamp, h[i].timestamp);
      }
    }
  }
  EXPECT_EQ(seen, 100u);
}

}  // namespace
}  // namespace ovrin::code
