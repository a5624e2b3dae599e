/*
 * Tests how load_code_config tells a file from inline HCL text, how it expands a leading "~/", and
 * the exact display texts of its failures. The fixture gives each test a fresh temporary directory
 * and removes it afterwards. write() puts the test's files there, and each load gets a fake
 * environment, so env() calls and HOME see only the case's map. Where the wrapping of errors
 * matters, CodeConfig::from_file is called directly to show the loader's own result beside the
 * wrapped one.
 */
#include "core/config/config_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/config_test_support.hpp"

namespace ovrin::code {
namespace {

using config_testing::fake_env;
namespace fs = std::filesystem;

class ConfigSource : public ::testing::Test {
 protected:
  // mkdtemp overwrites the trailing XXXXXX in place, so the template is a mutable string passed
  // through data(). A null result fails SetUp, and the test body then does not run.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes everything the test wrote, including the directory that FailureTexts creates.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, such as the non-UTF-8 byte of FailureTexts. The
  // stream is a temporary, so the file is closed before the path is returned for use as a source.
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

// The smallest configuration the tests load. Its one key comes from env("KEY"), so a successful
// load also shows which lookup was used.
constexpr const char* kHcl =
    "default_model = \"openai/gpt-4o\"\n"
    "providers {\n name = \"openai\"\n api_key = env(\"KEY\")\n models { id = \"gpt-4o\" }\n}\n";

TEST_F(ConfigSource, FilesByExtensionAndTextOtherwise) {
  const EnvLookup env = fake_env({{"KEY", "sk-file"}});
  const std::string hcl = write("agent.hcl", kHcl);
  const std::string json =
      write("agent.json",
            R"({"default_model":"openai/gpt-4o","providers":[{"name":"openai","apiKey":"sk-json",)"
            R"("models":[{"id":"gpt-4o"}]}]})");
  // Valid HCL under an ending that is neither ".hcl" nor ".json", so load_code_config treats the
  // path string itself as HCL text.
  const std::string odd = write("agent.conf", kHcl);

  auto from_hcl = load_code_config(hcl, env);
  ASSERT_TRUE(from_hcl) << from_hcl.error().to_string();
  EXPECT_EQ(from_hcl->providers.at(0).api_key, "sk-file");  // env() through the given lookup

  auto from_json = load_code_config(json, env);
  ASSERT_TRUE(from_json) << from_json.error().to_string();
  EXPECT_EQ(from_json->providers.at(0).api_key, "sk-json");
  EXPECT_EQ(from_json->default_model, "openai/gpt-4o");

  // Inline text; a name with another extension is text too, and is no valid configuration.
  auto inline_text = load_code_config(kHcl, env);
  ASSERT_TRUE(inline_text);
  EXPECT_EQ(*inline_text, *from_hcl);
  // "agent.HCL" is never written, and the ending match is case-sensitive. Like odd, the path is
  // parsed as HCL text and fails.
  for (const std::string& source : {odd, dir_.string() + "/agent.HCL"}) {
    auto r = load_code_config(source, env);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().kind(), CodeError::Kind::Internal);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "Failed to parse config as HCL string: Config error: Failed to parse HCL: "))
        << r.error().to_string();
  }
  // from_file itself reads any other name as HCL.
  auto direct = CodeConfig::from_file(odd, env);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(*direct, *from_hcl);
}

TEST_F(ConfigSource, HomeExpansion) {
  write("home.hcl", kHcl);
  const std::string home = dir_.string();
  struct Case {
    std::map<std::string, std::string> vars;
    bool loads;
  };
  // KEY is set in every case, so only the home directory decides the outcome. HOME wins whenever
  // it is set, even when it points elsewhere and USERPROFILE is right. A trailing "/" on HOME
  // still joins to the file.
  const std::vector<Case> cases = {
      {{{"HOME", home}, {"KEY", "k"}}, true},
      {{{"HOME", home + "/"}, {"KEY", "k"}}, true},
      {{{"USERPROFILE", home}, {"KEY", "k"}}, true},
      {{{"HOME", home}, {"USERPROFILE", "/nowhere"}, {"KEY", "k"}}, true},
      {{{"HOME", "/nowhere"}, {"USERPROFILE", home}, {"KEY", "k"}}, false},
      {{{"KEY", "k"}}, false},
  };
  for (const auto& c : cases) {
    auto r = load_code_config("~/home.hcl", fake_env(c.vars));
    EXPECT_EQ(bool(r), c.loads) << (r ? "loaded" : r.error().to_string());
  }
  EXPECT_EQ(expand_home("~/a/b.hcl", fake_env({{"HOME", "/h"}})), fs::path("/h/a/b.hcl"));
  EXPECT_EQ(
      expand_home("~/x.hcl", fake_env({{"HOME", std::string("\xff", 1)}, {"USERPROFILE", "/u"}})),
      fs::path("/u/x.hcl"));  // a HOME that is not UTF-8 counts as unset
  // Only a leading two-character "~/" is expanded: "~x" and a "~/" later in the path stay as
  // written.
  EXPECT_EQ(expand_home("~x.hcl", fake_env({{"HOME", "/h"}})), fs::path("~x.hcl"));
  EXPECT_EQ(expand_home("a/~/x.hcl", fake_env({{"HOME", "/h"}})), fs::path("a/~/x.hcl"));
  // Without either variable the source stays as written, and names the missing file.
  auto r = load_code_config("~/home.hcl", fake_env());
  ASSERT_FALSE(r);
  // The error is a bare Config error, with no "Failed to load config" wrapper, and it names the
  // unexpanded source.
  EXPECT_EQ(r.error().to_string(), "Config error: Config file not found: ~/home.hcl");
}

TEST_F(ConfigSource, FailureTexts) {
  const EnvLookup env = fake_env();
  // This text parses as HCL; the failure comes later, when the provider record is read without its
  // name.
  const std::string nameless = write("nameless.hcl", "providers {\n api_key = \"k\"\n}\n");
  const std::string broken = write("broken.hcl", "providers {\n");
  const std::string bad_json = write("bad.json", "{\"providers\": [");
  // The ".json" ending alone picks the JSON parser, so HCL content fails at its first character.
  const std::string hcl_as_json = write("hcl.json", kHcl);
  const std::string not_utf8 = write("latin1.hcl", "default_model = \"caf\xe9\"\n");
  // A directory with a ".hcl" ending exists, so the load is not "not found"; it fails later, when
  // the file is read.
  fs::create_directory(dir_ / "folder.hcl");
  const std::string folder = (dir_ / "folder.hcl").string();
  const std::string missing = (dir_ / "missing.json").string();

  struct Case {
    std::string source;
    CodeError::Kind kind;
    std::string text;  // a prefix of the display text
  };
  // Each text is the outer wrapper, then the loader's error, then the parser's. For the HCL syntax
  // failures, only the part up to the parser's own wording is checked.
  const std::vector<Case> cases = {
      {missing, CodeError::Kind::Config, "Config error: Config file not found: " + missing},
      {nameless, CodeError::Kind::Internal,
       "Failed to load config: " + nameless + ": Config error: Failed to parse HCL config " +
           nameless + ": Config error: Failed to deserialize HCL config: missing field `name`"},
      {broken, CodeError::Kind::Internal,
       "Failed to load config: " + broken + ": Config error: Failed to parse HCL config " + broken +
           ": Config error: Failed to parse HCL: "},
      {bad_json, CodeError::Kind::Internal,
       "Failed to load config: " + bad_json + ": Config error: Failed to parse JSON config " +
           bad_json +
           ": Config error: Failed to parse JSON: EOF while parsing a list at line 1 "
           "column 15"},
      {hcl_as_json, CodeError::Kind::Internal,
       "Failed to load config: " + hcl_as_json + ": Config error: Failed to parse JSON config " +
           hcl_as_json + ": Config error: Failed to parse JSON: expected value at line 1 column 1"},
      {not_utf8, CodeError::Kind::Internal,
       "Failed to load config: " + not_utf8 + ": Config error: Failed to read config file " +
           not_utf8 + ": stream did not contain valid UTF-8"},
      {folder, CodeError::Kind::Internal,
       "Failed to load config: " + folder + ": Config error: Failed to read config file " + folder +
           ": not a regular file: " + folder},
  };
  for (const auto& c : cases) {
    auto r = load_code_config(c.source, env);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().kind(), c.kind) << c.source;
    EXPECT_TRUE(r.error().to_string().starts_with(c.text))
        << "want: " << c.text << "\ngot:  " << r.error().to_string();
  }
  // The loader's own error, before any wrapping.
  auto direct = CodeConfig::from_file(missing, env);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(), "Config error: Failed to read config file " + missing +
                                            ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ovrin::code
