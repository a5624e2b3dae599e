// File storage: the exact bytes of both files, lenient loading, files set aside when corrupt,
// and write failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lane/storage.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/time/rfc3339.hpp"

namespace ovrin::lane {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

using rt::testing::run;

using fs::testing::TempTree;

// A read failure fails the test and returns an empty string, so the comparison that follows fails
// with a message instead of crashing.
std::string slurp(const fsys::path& p) {
  auto text = fs::read_whole_file(p);
  EXPECT_TRUE(text) << p;
  return text ? *text : "";
}

// Expected bytes come from OVRIN_TEST_DATA/lane/<name>; an unset variable fails the test and
// compares against an empty string.
std::string golden(const std::string& name) {
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr) << "OVRIN_TEST_DATA is not set";
  return root ? slurp(fsys::path(root) / "lane" / name) : "";
}

// Returns nullptr after recording the failure, so callers must ASSERT before dereferencing.
std::shared_ptr<LocalStorage> open(const fsys::path& dir) {
  auto made = run(LocalStorage::create(dir));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  return made ? *made : nullptr;
}

// Dereferences the parse result unchecked; only valid literals are passed.
time::UtcTime at(std::string_view text) { return *time::parse_rfc3339(text); }

// Fixed type, lane and an empty-object payload keep the golden files stable; only the id and
// creation time vary.
StoredCommand command(std::string id, time::UtcTime created = at("2024-05-01T10:00:00Z")) {
  StoredCommand c;
  c.id = std::move(id);
  c.command_type = "python";
  c.lane_id = "query";
  c.payload = json::Value::object();
  c.created_at = created;
  return c;
}

// Masks to the permission bits, dropping the file type and setuid/setgid/sticky bits.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(LocalStorage, OneRecordThenRemovedAndReplaced) {
  TempTree tmp;
  const fsys::path dir = tmp.root() / "a" / "b";
  auto storage = open(dir);
  ASSERT_TRUE(storage);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(run(storage->load_commands()).empty());
  // Opening alone writes no file; the first save creates it.
  EXPECT_FALSE(fsys::exists(storage->commands_path()));

  ASSERT_TRUE(run(storage->save_command(command("c1"))));
  EXPECT_EQ(slurp(storage->commands_path()), golden("one_command.json"));
  EXPECT_EQ(mode_of(storage->commands_path()), 0600u);

  StoredCommand again = command("c1");
  again.command_type = "bash";
  ASSERT_TRUE(run(storage->save_command(again)));
  std::vector<StoredCommand> loaded = run(storage->load_commands());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].command_type, "bash");

  ASSERT_TRUE(run(storage->remove_command("c1")));
  // An empty map is written as exactly "[]".
  EXPECT_EQ(slurp(storage->commands_path()), "[]");
  ASSERT_TRUE(run(storage->remove_command("unknown")));
  EXPECT_EQ(slurp(storage->commands_path()), "[]");
}

TEST(LocalStorage, DateTimeFractionsAndEscapes) {
  TempTree tmp;
  auto storage = open(tmp.root());
  const time::UtcTime base = at("2024-05-01T10:00:00Z");
  // Creation times differ by 5 ms and 5 µs, and the last attempt by 5 ns, to check each fraction
  // width in the golden file.
  StoredCommand c = command("c0", base);
  c.payload = json::Value::object({{"z", "tab\tquote\" é"}, {"a", json::Value::array()}});
  c.last_attempt_at = base + 5ns;
  ASSERT_TRUE(run(storage->save_command(c)));
  ASSERT_TRUE(run(storage->save_command(command("c1", base + 5ms))));
  ASSERT_TRUE(run(storage->save_command(command("c2", base + 5us))));
  EXPECT_EQ(slurp(storage->commands_path()), golden("fractions.json"));
  // Read back as written, fractions included.
  auto reopened = open(tmp.root());
  std::vector<StoredCommand> loaded = run(reopened->load_commands());
  ASSERT_EQ(loaded.size(), 3u);
  // The first loaded record is c0 because the map returns records in id order; equality shows the
  // nanosecond fraction and the escapes survive a round trip.
  EXPECT_EQ(loaded[0], c);
}

TEST(LocalStorage, LenientLoading) {
  // Each case completes this unclosed record itself. The time has a +02:00 offset, which the
  // same-id case expects to load as the equal UTC instant.
  const std::string record =
      R"({"id":"x","command_type":"t","lane_id":"l","payload":{},)"
      R"("created_at":"2024-05-01T12:00:00+02:00")";
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;  // records loaded
    bool set_aside;
  };
  const Case cases[] = {
      {"same id twice keeps the later",
       "[" + record + R"(,"retry_count":1},)" + record + R"(,"retry_count":2}])", 0, false},
      {"unknown keys skipped", "[" + record + R"(,"retry_count":0,"extra":[1,2]}])", 1, false},
      {"array form", R"([["y","t","l",{},0,"2024-05-01T10:00:00Z",null]])", 1, false},
      {"not JSON", "[{", 0, true},
      {"missing key", "[" + record + "}]", 0, true},
      {"count out of range",
       R"([["y","t","l",{},4294967296,"2024-05-01T10:00:00Z",null]])", 0, true},
  };
  for (const auto& c : cases) {
    TempTree tmp;
    tmp.file("commands.json", c.text);
    log::CaptureSink sink("warn");
    auto storage = open(tmp.root());
    std::vector<StoredCommand> loaded = run(storage->load_commands());
    if (std::string_view(c.name).starts_with("same id")) {
      ASSERT_EQ(loaded.size(), 1u) << c.name;
      EXPECT_EQ(loaded[0].retry_count, 2u);
      EXPECT_EQ(loaded[0].created_at, at("2024-05-01T10:00:00Z"));
      continue;
    }
    EXPECT_EQ(loaded.size(), c.want) << c.name;
    std::size_t aside = 0;
    for (const auto& entry : fsys::directory_iterator(tmp.root())) {
      if (entry.path().filename().string().starts_with("commands.json.corrupt-")) {
        ++aside;
        // The set-aside file keeps the original bytes unchanged.
        EXPECT_EQ(slurp(entry.path()), c.text) << c.name;
      }
    }
    EXPECT_EQ(aside, c.set_aside ? 1u : 0u) << c.name;
    // Exactly one warning per set-aside file, and none when loading succeeds.
    EXPECT_EQ(sink.events().size(), c.set_aside ? 1u : 0u) << c.name;
    if (c.set_aside) {
      // The next rewrite holds what memory holds; the old bytes stay aside.
      ASSERT_TRUE(run(storage->remove_command("none")));
      EXPECT_EQ(slurp(storage->commands_path()), "[]");
    }
  }
}

// Opening reads only regular files of a sane size: a FIFO would hang it, a device or a huge
// file would read until memory runs out. Each is set aside like a file that does not parse.
TEST(LocalStorage, FilesThatAreNotRegularOrTooLargeAreSetAside) {
  struct Case {
    const char* name;
    void (*plant)(const fsys::path& at);
  };
  const Case cases[] = {
      {"FIFO", [](const fsys::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a device", [](const fsys::path& at) { fsys::create_symlink("/dev/zero", at); }},
      {"over 64 MiB", [](const fsys::path& at) {
         std::ofstream(at) << "[]";
         fsys::resize_file(at, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
       }},
  };
  for (const Case& c : cases) {
    // Each bad file is planted alone, so the other file is missing and adds no second warning.
    for (const char* name : {"commands.json", "dead_letters.json"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + name);
      TempTree tmp;
      c.plant(tmp.root() / name);
      log::CaptureSink sink("warn");
      auto storage = open(tmp.root());  // fails the test should it not return
      ASSERT_TRUE(storage);
      EXPECT_TRUE(run(storage->load_commands()).empty());
      EXPECT_TRUE(run(storage->load_dead_letters()).empty());
      EXPECT_EQ(sink.events().size(), 1u);
      std::size_t aside = 0;
      for (const auto& entry : fsys::directory_iterator(tmp.root())) {
        aside += entry.path().filename().string().starts_with(std::string(name) + ".corrupt-");
      }
      EXPECT_EQ(aside, 1u);
      // Saving after a set-aside recreates both files, and a fresh open loads what was saved.
      ASSERT_TRUE(run(storage->save_command(command("c1"))));
      ASSERT_TRUE(run(storage->save_dead_letter(StoredDeadLetter{})));
      EXPECT_EQ(run(open(tmp.root())->load_commands()).size(), 1u);
    }
  }
}

TEST(LocalStorage, DeadLettersAndClearAll) {
  TempTree tmp;
  auto storage = open(tmp.root());
  // With no files present, clear_all still completes because removal errors are ignored.
  run(storage->clear_all());  // no files yet
  for (const char* id : {"d1", "d2"}) {
    // Positional aggregate initialisation follows the field order: id, type, lane, error,
    // attempts, failed_at.
    StoredDeadLetter d{id, "python", "skill", "Command execution error: x", 4,
                       at("2024-05-01T10:00:00.250Z")};
    ASSERT_TRUE(run(storage->save_dead_letter(d)));
  }
  EXPECT_EQ(slurp(storage->dead_letters_path()), golden("dead_letters.json"));
  std::vector<StoredDeadLetter> letters = run(storage->load_dead_letters());
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[1].command_id, "d2");
  auto reopened = open(tmp.root());
  // A reopened storage returns the same letters in the same order.
  EXPECT_EQ(run(reopened->load_dead_letters()), letters);

  ASSERT_TRUE(run(storage->clear_dead_letters()));
  EXPECT_EQ(slurp(storage->dead_letters_path()), "[]");
  ASSERT_TRUE(run(storage->save_command(command("c"))));
  // clear_all deletes both files rather than leaving "[]" behind.
  run(storage->clear_all());
  EXPECT_FALSE(fsys::exists(storage->commands_path()));
  EXPECT_FALSE(fsys::exists(storage->dead_letters_path()));
  EXPECT_TRUE(run(storage->load_commands()).empty());
}

TEST(LocalStorage, Failures) {
  TempTree tmp;
  // A regular file at the target path makes directory creation fail.
  tmp.file("file", "x");
  auto refused = run(LocalStorage::create(tmp.root() / "file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LaneError::Kind::Other);
  EXPECT_TRUE(refused.error().to_string().starts_with("Failed to create storage directory: "))
      << refused.error().to_string();

  auto storage = open(tmp.root() / "gone");
  // Deleting the directory after opening makes the next atomic write fail.
  fsys::remove_all(tmp.root() / "gone");
  auto failed = run(storage->save_command(command("c1")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Failed to write commands file: "))
      << failed.error().to_string();
  // The record stays in memory although writing it failed.
  EXPECT_EQ(run(storage->load_commands()).size(), 1u);
  auto letter = run(storage->save_dead_letter(StoredDeadLetter{}));
  ASSERT_FALSE(letter);
  EXPECT_TRUE(letter.error().to_string().starts_with("Failed to write dead letters file: "));
}

}  // namespace
}  // namespace ovrin::lane
