/*
 * Tests the session document and the file store, each StoreDir test in a fresh directory that
 * mkdtemp makes in SetUp and TearDown deletes, so tests never see each other's files. The document
 * tests cover the keys written and accepted, and how saved non-finite floats read back. The store
 * tests cover directory creation and modes, and cleanup of stale temporaries on opening. They also
 * cover the error text of each failing step, the refusal of ids that are not plain file names, and
 * the refusal to read anything but regular files. Listing, existence, removal and health probes
 * are tested too.
 */
#include "core/store/file_session_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/store/session_data.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-store-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so the string must
    // be writable; a null return means nothing was made and the test stops.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

SessionData sample() {
  SessionData d;
  d.id = "s-1";
  d.config.name = "demo";
  d.config.workspace = "/work/ws";
  d.messages = {Message::user("hi"), Message::user("again")};
  d.messages[1].role = "assistant";
  d.tool_names = {"read", "bash"};
  // A negative creation time shows that signed seconds survive the round trip.
  d.created_at = -1;
  d.updated_at = 1700000000;
  d.total_cost = 0.25;
  d.tasks = {Task::make("t1", "step one")};
  return d;
}

TEST(SessionDataDocument, RoundTripsAndLeavesOutAbsentMembers) {
  SessionData d = sample();
  auto text = d.serialize_pretty();
  ASSERT_TRUE(text) << text.error().message;
  // Without model name, LLM selection and parent: 14 keys; thinking_budget is still written.
  EXPECT_EQ(text->find("\"model_name\""), std::string::npos);
  EXPECT_EQ(text->find("\"llm_config\""), std::string::npos);
  EXPECT_EQ(text->find("\"parent_id\""), std::string::npos);
  EXPECT_NE(text->find("\"thinking_budget\": null"), std::string::npos);
  // Pretty layout uses a two-space indent and declared key order, so id comes first and config
  // second.
  EXPECT_TRUE(text->starts_with("{\n  \"id\": \"s-1\",\n  \"config\": {")) << *text;
  auto back = SessionData::from_json_str(*text);
  ASSERT_TRUE(back) << back.error().message;
  // The defaulted member-wise operator== means every field must come back unchanged.
  EXPECT_EQ(*back, d);

  // The API key is read when present but never written.
  d.llm_config = LlmConfigData{"openai", "gpt-4o", "sk-secret", std::nullopt};
  auto with_key = d.serialize_pretty();
  ASSERT_TRUE(with_key);
  // api_key has a skip rule that always answers true, so the key text is never written, while
  // base_url, which has no skip rule, is written as null.
  EXPECT_EQ(with_key->find("sk-secret"), std::string::npos);
  EXPECT_NE(with_key->find("\"base_url\": null"), std::string::npos);
}

TEST(SessionDataDocument, ReadingRules) {
  // A minimal document holding every key that has no default; extra is spliced in before the
  // closing brace, so it must begin with a comma.
  auto doc = [](const std::string& extra) {
    return R"({"id":"x","config":{"name":"n","workspace":"/w","system_prompt":null,)"
           R"("max_context_length":1,"auto_compact":false},"state":"Paused","messages":[],)"
           R"("context_usage":{"used_tokens":0,"max_tokens":0,"percent":0,"turns":0},)"
           R"("total_usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
           R"("cache_read_tokens":null,"cache_write_tokens":null},"tool_names":[],)"
           R"("thinking_enabled":true,"created_at":1,"updated_at":2)" +
           extra + "}";
  };
  auto plain = SessionData::from_json_str(doc(""));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->state, SessionState::Paused);
  // total_cost, cost_records and tasks are with_default fields, so leaving them out gives 0 and
  // empty lists.
  EXPECT_EQ(plain->total_cost, 0.0);
  EXPECT_TRUE(plain->tasks.empty() && plain->cost_records.empty());

  auto todos =
      SessionData::from_json_str(doc(",\"todos\":[" + json::to_string(Task::make("a", "c")) + "]"));
  ASSERT_TRUE(todos) << todos.error().message;
  ASSERT_EQ(todos->tasks.size(), 1u);
  EXPECT_EQ(todos->tasks[0].id, "a");

  // Giving both the name and its alias counts as the same field twice, and reading fails.
  auto twice = SessionData::from_json_str(doc(R"(,"tasks":[],"todos":[])"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("duplicate field `tasks`"))
      << twice.error().message;
  auto lower = SessionData::from_json_str(
      R"({"id":"x","state":"active"})");
  ASSERT_FALSE(lower);
  auto missing = SessionData::from_json_str(R"({"state":"Active"})");
  ASSERT_FALSE(missing);
  // A missing required key is named in the error text.
  EXPECT_TRUE(missing.error().message.starts_with("missing field `id`")) << missing.error().message;
}

// Floats that are not finite are saved as null, and a saved file must load again: each null
// reads back as the field's default.
TEST_F(StoreDir, NullFloatsOfASavedSessionReadBackAsTheirDefaults) {
  // Each case spoils one float field with a non-finite value, names the key expected to be written
  // as null, and reads that field back to compare it with its default.
  struct Case {
    const char* key;
    void (*spoil)(SessionData&);
    double (*read)(const SessionData&);
    double expected;
  };
  const Case cases[] = {
      {"total_cost", [](SessionData& d) { d.total_cost = std::nan(""); },
       [](const SessionData& d) -> double { return d.total_cost; }, 0.0},
      {"auto_compact_threshold",
       [](SessionData& d) { d.config.auto_compact_threshold = -INFINITY; },
       [](const SessionData& d) -> double { return d.config.auto_compact_threshold; }, 0.8F},
      {"percent", [](SessionData& d) { d.context_usage.percent = INFINITY; },
       [](const SessionData& d) -> double { return d.context_usage.percent; }, 0.0},
  };
  auto store = rt::block_on(FileSessionStore::create(dir_));
  ASSERT_TRUE(store && *store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SessionData d = sample();
    c.spoil(d);
    // Every case saves over the same id s-1, so the file read next holds that case's document.
    ASSERT_TRUE(*rt::block_on((**store)->save(d)));
    std::ifstream in(dir_ / "s-1.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\"" + std::string(c.key) + "\": null"), std::string::npos) << text;
    auto back = rt::block_on((**store)->load("s-1"));
    ASSERT_TRUE(back && *back) << back->error().to_string();
    ASSERT_TRUE(**back);
    EXPECT_EQ(c.read(***back), c.expected);
  }
}

TEST_F(StoreDir, CreatesItsDirectoryAndKeepsOneFilePerSession) {
  // Two levels are missing, so create has to make the parents as well.
  const fs::path dir = dir_ / "state" / "sessions";
  auto store = rt::block_on(FileSessionStore::create(dir));
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store) << store->error().to_string();
  EXPECT_TRUE(fs::is_directory(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto& s = **store;
  auto none = rt::block_on(s->load("s-1"));
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);

  SessionData d = sample();
  auto saved = rt::block_on(s->save(d));
  ASSERT_TRUE(saved && *saved) << saved->error().to_string();
  // The 0600 mode is checked on the final file, after the rename into place.
  ASSERT_EQ(::stat(s->path_for("s-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = rt::block_on(s->load("s-1"));
  ASSERT_TRUE(loaded && *loaded && **loaded);
  EXPECT_EQ(***loaded, d);

  // A second save replaces the entry.
  d.messages.push_back(Message::user("third"));
  ASSERT_TRUE(*rt::block_on(s->save(d)));
  EXPECT_EQ((***rt::block_on(s->load("s-1"))).messages.size(), 3u);
}

TEST_F(StoreDir, OpeningRemovesOnlyStaleTemporariesOfItsOwnFiles) {
  struct Entry {
    std::string name;
    bool old;
    bool kept;
    bool directory = false;
  };
  // The test expects opening to delete only a regular file named ".<id>.json.tmp-" plus twelve
  // lowercase letters or digits, with an id of at least one character, that was last written two
  // minutes back. A fresh file of that shape, a directory of that shape and every other name are
  // kept.
  const std::vector<Entry> entries = {
      {".s-1.json.tmp-a1b2c3d4e5f6", true, false},
      {".s-1.json.tmp-a1b2c3d4e5f6", false, true},  // a save may still be writing it
      {".s-2.json.tmp-zzzzzzzzzzzz", true, false},
      {".s-1.txt.tmp-a1b2c3d4e5f6", true, true},    // not a session file's
      {"s-1.json.tmp-a1b2c3d4e5f6", true, true},    // no leading dot
      {".s-1.json.tmp-a1b2c3d4e5", true, true},     // suffix too short
      {".s-1.json.tmp-A1B2C3D4E5F6", true, true},   // not our alphabet
      {"..json.tmp-a1b2c3d4e5f6", true, true},      // nothing before ".json"
      {".s-1.json.tmp-a1b2c3d4e5f6", true, true, true},
      {"s-1.json", true, true},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name + (e.old ? " old" : " new") + (e.directory ? " dir" : ""));
    const fs::path dir = dir_ / "sessions";
    // The directory is rebuilt for each entry, so each create sees that entry alone.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path p = dir / e.name;
    if (e.directory) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "{";
    }
    // Backdating by two minutes makes the entry count as stale; new entries keep the time they
    // were just written.
    if (e.old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    auto store = rt::block_on(FileSessionStore::create(dir));
    ASSERT_TRUE(store && *store);
    EXPECT_EQ(fs::exists(p), e.kept);
  }
}

TEST_F(StoreDir, FailureTexts) {
  std::ofstream(dir_ / "file") << "x";
  // A regular file in the path makes directory creation fail; the text is the message and path,
  // then the OS error after a colon.
  auto blocked = rt::block_on(FileSessionStore::create(dir_ / "file" / "sessions"));
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(*blocked);
  EXPECT_EQ(blocked->error().to_string(), "Failed to create session directory: " +
                                              (dir_ / "file" / "sessions").string() +
                                              ": Not a directory (os error 20)");

  FileSessionStore store(dir_);
  // The id is a number where a string is required, so the file is read but fails to parse.
  std::ofstream(dir_ / "bad.json") << "{\"id\": 1}";
  auto bad = rt::block_on(store.load("bad"));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_TRUE(bad->error().to_string().starts_with("Failed to parse session file: " +
                                                   (dir_ / "bad.json").string() + ": "))
      << bad->error().to_string();

  // Only ids that are their own file name are kept; no two ids share a file.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"abc", true},    {".", true},      {"a.b", true},   {"", false},       {"..", false},
      {"a/b", false},   {"a\\b", false}, {"a...b", false}, {"../../x", false},
      {std::string("a\0b", 3), false}};
  for (const auto& [id, valid] : ids) {
    EXPECT_EQ(FileSessionStore::is_valid_id(id), valid) << id;
    if (valid) continue;
    SessionData d = sample();
    d.id = id;
    // A refused id makes save and remove fail with one session error text; load fails with it too,
    // while exists just answers false.
    for (auto r : {rt::block_on(store.save(d)), rt::block_on(store.remove(id))}) {
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r) << id;
      EXPECT_EQ(r->error().to_string(), "Session error: Invalid session id: " + id);
    }
    auto loaded = rt::block_on(store.load(id));
    ASSERT_TRUE(loaded && !*loaded);
    EXPECT_EQ(loaded->error().to_string(), "Session error: Invalid session id: " + id);
    EXPECT_FALSE(**rt::block_on(store.exists(id)));
  }
}

// What is not a regular file under a session's name fails at once, unread: a FIFO would block
// the read, a device would read without end. A health probe never follows a link.
TEST_F(StoreDir, OnlyRegularSessionFilesAreRead) {
  FileSessionStore store(dir_);
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  fs::create_directory(dir_ / "dir.json");
  { std::ofstream(dir_ / "huge.json") << "{"; }
  // The file is extended without writing data to 256 << 20 = 268435456 bytes plus one, one byte
  // over the limit named in the error text.
  fs::resize_file(dir_ / "huge.json", (std::uintmax_t{256} << 20) + 1);  // sparse
  struct Case {
    std::string id;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"fifo", "not a regular file: " + fifo},
      {"zero", "not a regular file: " + (dir_ / "zero.json").string()},
      {"dir", "not a regular file: " + (dir_ / "dir.json").string()},
      {"huge", "file larger than 268435456 bytes: " + (dir_ / "huge.json").string()},
  };
  for (const Case& c : cases) {
    auto loaded = rt::block_on(store.load(c.id));
    ASSERT_TRUE(loaded);
    ASSERT_FALSE(*loaded) << c.id;
    EXPECT_EQ(loaded->error().to_string(),
              "Failed to read session file: " + store.path_for(c.id).string() + ": " + c.cause);
  }

  const fs::path victim = dir_ / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  // The probe's failure is os error 40 for a link at .health_check, and victim.txt still holds its
  // seven bytes of "keep me".
  fs::create_symlink(victim, dir_ / ".health_check");
  auto linked = rt::block_on(store.health_check());
  ASSERT_TRUE(linked);
  ASSERT_FALSE(*linked);
  EXPECT_EQ(linked->error().to_string(), "Store directory not writable: " + dir_.string() +
                                             ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(fs::file_size(victim), 7u);
  fs::remove(dir_ / ".health_check");
  // A FIFO with no reader makes the probe fail at once with os error 6 instead of waiting for a
  // reader.
  ASSERT_EQ(::mkfifo((dir_ / ".health_check").c_str(), 0600), 0);
  auto piped = rt::block_on(store.health_check());
  ASSERT_TRUE(piped);
  ASSERT_FALSE(*piped);
  EXPECT_EQ(piped->error().to_string(), "Store directory not writable: " + dir_.string() +
                                            ": No such device or address (os error 6)");
}

TEST(SessionFileNames, ListedIds) {
  // Only the exact lowercase extension counts, so "y.JSON" and "z.json.1.2.tmp" give nothing.
  // ".json" gives nothing because a leading dot does not start an extension, while "..json" yields
  // ".". A name that is not UTF-8 gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"x.json", "x"},       {"y.JSON", std::nullopt}, {".json", std::nullopt},
      {"..json", "."},       {"z.json.1.2.tmp", std::nullopt}, {".health_check", std::nullopt},
      {"notes.txt", std::nullopt}, {"a.b.json", "a.b"}, {"bad\xff.json", std::nullopt}};
  for (const auto& [name, id] : cases) EXPECT_EQ(session_id_of_file_name(name), id) << name;
}

TEST_F(StoreDir, ListExistsDeleteAndHealth) {
  FileSessionStore store(dir_);
  EXPECT_EQ(store.backend_name(), "file");
  EXPECT_TRUE(**rt::block_on(store.list()) == std::vector<std::string>{});
  SessionData d = sample();
  ASSERT_TRUE(*rt::block_on(store.save(d)));
  // Listing goes by name, not kind: the directory dir.json is listed as dir and exists, while
  // notes.txt and the .tmp file are left out.
  fs::create_directory(dir_ / "dir.json");  // entries of every kind count
  std::ofstream(dir_ / "notes.txt") << "x";
  std::ofstream(dir_ / "s-1.json.1.2.tmp") << "x";
  auto listed = **rt::block_on(store.list());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"dir", "s-1"}));
  EXPECT_TRUE(**rt::block_on(store.exists("s-1")));
  EXPECT_TRUE(**rt::block_on(store.exists("dir")));
  EXPECT_FALSE(**rt::block_on(store.exists("never")));
  // Removing an id that was never saved succeeds.
  EXPECT_TRUE(*rt::block_on(store.remove("never")));
  ASSERT_TRUE(*rt::block_on(store.remove("s-1")));
  EXPECT_FALSE(**rt::block_on(store.exists("s-1")));
  EXPECT_FALSE(**rt::block_on(store.load("s-1")));
  // remove does not delete directories, so removing dir.json fails with os error 21.
  auto dir_removal = rt::block_on(store.remove("dir"));
  ASSERT_FALSE(*dir_removal);
  EXPECT_EQ(dir_removal->error().to_string(), "Failed to delete session file: " +
                                                  (dir_ / "dir.json").string() +
                                                  ": Is a directory (os error 21)");
  EXPECT_TRUE(*rt::block_on(store.health_check()));
  EXPECT_FALSE(fs::exists(dir_ / ".health_check"));

  // A vanished directory: every id is missing, writes and listing fail with their texts.
  FileSessionStore gone(dir_ / "gone");
  EXPECT_FALSE(**rt::block_on(gone.exists("s-1")));
  EXPECT_FALSE(**rt::block_on(gone.load("s-1")));
  EXPECT_TRUE(*rt::block_on(gone.remove("s-1")));
  EXPECT_EQ(rt::block_on(gone.list())->error().to_string(),
            "Failed to read session directory: " + (dir_ / "gone").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(rt::block_on(gone.health_check())->error().to_string(),
            "Store directory not writable: " + (dir_ / "gone").string() +
                ": No such file or directory (os error 2)");
  auto save_gone = rt::block_on(gone.save(d));
  ASSERT_FALSE(*save_gone);
  // The temporary's name after the directory path is random, so only the prefix is compared.
  EXPECT_TRUE(save_gone->error().to_string().starts_with("Failed to create temp file: " +
                                                          (dir_ / "gone").string() + "/"))
      << save_gone->error().to_string();
}

TEST_F(StoreDir, FailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  FileSessionStore store(dir_);
  SessionData d = sample();
  // A directory at s-1.json makes the final rename fail after the temporary is written; the error
  // text names the id, not the path.
  fs::create_directory(dir_ / "s-1.json");
  std::ofstream(dir_ / "s-1.json" / "keep") << "x";
  auto r = rt::block_on(store.save(d));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().to_string(),
            "Failed to rename session file: s-1: Is a directory (os error 21)");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Comparing the whole listing shows the temporary was removed and only the blocking directory
  // remains.
  EXPECT_EQ(names, std::vector<std::string>{"s-1.json"});
}

}  // namespace
}  // namespace ovrin::code
