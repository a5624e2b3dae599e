/*
 * Exercises ToolRegistry through its public calls: which registrations replace others and which
 * are refused, how prefix removal keeps builtin names reserved, how definition lists are shared
 * through a ToolDefinitionPool and across layers over a base registry, and how
 * execute_with_context turns tool outputs, unknown names and tool errors into results and span
 * telemetry. Log lines are checked through a CaptureSink filtered to the registry's target. Names
 * are compared after sorting, since nothing here fixes the order of definitions().
 */
#include "core/tools/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/records/telemetry.hpp"
#include "core/tools/tool_test_support.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using testing::scripted;
using testing::ScriptedTool;

// messages() drops events logged under any other target, so only the registry's own log lines are
// compared.
constexpr std::string_view kRegistryTarget = "ovrin_code_core::tools::registry";

// Keeps the capture order, so a test can compare the exact sequence of registry messages at one
// level.
std::vector<std::string> messages(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events()) {
    if (e.target == kRegistryTarget && e.level == level) out.push_back(e.message);
  }
  return out;
}

// Sorting makes the comparisons independent of the order definitions() yields.
std::vector<std::string> sorted_names(const ToolRegistry& r) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : r.definitions()) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The span declares the three telemetry fields up front; the tests then check which of them the
// registry filled.
log::Span tool_span() {
  return log::Span::create(log::Level::Info, "test", "tool_call",
                           {kToolExitCode, kToolSuccess, kToolDurationMs});
}

TEST(ToolRegistry, BuiltinNamesCannotBeShadowed) {
  log::CaptureSink sink("debug");
  ToolRegistry r("/tmp");
  auto builtin = scripted("read");
  r.register_builtin(builtin);
  // Refused: the builtin stays, and this call logs only the warning checked below, with no
  // "Registering tool" debug line.
  r.register_tool(scripted("read"));
  EXPECT_EQ(r.get("read"), builtin);
  EXPECT_EQ(r.get("Read"), nullptr);  // names are case-sensitive

  auto first = scripted("mcp__fs__x");
  auto second = scripted("mcp__fs__x");
  r.register_tool(first);
  // A second non-builtin under an existing non-builtin name replaces the first, and no warning is
  // logged for it.
  r.register_tool(second);
  EXPECT_EQ(r.get("mcp__fs__x"), second);

  // A built-in registration replaces even a built-in of the same name.
  auto again = scripted("read");
  r.register_builtin(again);
  EXPECT_EQ(r.get("read"), again);

  // Exactly one warning over the whole test, from the refused call above.
  EXPECT_EQ(
      messages(sink, log::Level::Warn),
      std::vector<std::string>{"Rejected registration of tool 'read': cannot shadow builtin"});
  // The refused registration is missing from the debug lines, while each of the four accepted
  // calls, replacing or not, logs one.
  EXPECT_EQ(
      messages(sink, log::Level::Debug),
      (std::vector<std::string>{"Registering builtin tool: read", "Registering tool: mcp__fs__x",
                                "Registering tool: mcp__fs__x", "Registering builtin tool: read"}));
}

// Prefix matching is a plain string prefix: "mcp__fs__" takes both mcp__fs__ tools but not
// mcp__fsx__read, and "read" takes the builtins read and read_more alike.
TEST(ToolRegistry, PrefixRemovalIsBytewiseAndKeepsNamesReserved) {
  log::CaptureSink sink("debug");
  ToolRegistry r("/tmp");
  r.register_builtin(scripted("read"));
  r.register_builtin(scripted("read_more"));
  for (const char* n : {"mcp__fs__read_file", "mcp__fs__write", "mcp__fsx__read"}) {
    r.register_tool(scripted(n));
  }
  // The handle shares ownership, so removing the tool from the table does not destroy it.
  ToolHandle held = r.get("mcp__fs__read_file");

  r.unregister_by_prefix("mcp__fs__");
  EXPECT_EQ(sorted_names(r), (std::vector<std::string>{"mcp__fsx__read", "read", "read_more"}));
  ASSERT_NE(held, nullptr);  // a handle taken before stays usable
  EXPECT_EQ(held->name(), "mcp__fs__read_file");

  r.unregister_by_prefix("read");
  EXPECT_EQ(r.get("read"), nullptr);
  // After removal "read" is still a builtin name, so this non-builtin registration is refused.
  r.register_tool(scripted("read"));
  EXPECT_EQ(r.get("read"), nullptr);

  // The empty prefix matches every name and leaves no tools; the debug line still ends with the
  // empty prefix.
  r.unregister_by_prefix("");
  EXPECT_TRUE(r.definitions().empty());
  EXPECT_EQ(messages(sink, log::Level::Debug).back(), "Unregistered tools with prefix: ");
}

TEST(ToolRegistry, DefinitionsDescribeEveryTool) {
  ToolRegistry r("/tmp");
  // Builtin and non-builtin tools both contribute their own definition() unchanged.
  auto a = std::make_shared<ScriptedTool>("a", ToolOutput::ok("ran"), "first tool");
  auto b = std::make_shared<ScriptedTool>("b", ToolOutput::ok("ran"), "second tool");
  r.register_builtin(a);
  r.register_tool(b);
  std::vector<ToolDefinition> defs = r.definitions().to_vector();
  std::sort(defs.begin(), defs.end(),
            [](const ToolDefinition& x, const ToolDefinition& y) { return x.name < y.name; });
  // Compared after sorting by name, since definitions() fixes no order.
  EXPECT_EQ(defs, (std::vector<ToolDefinition>{a->definition(), b->definition()}));
}

// one and two share a pool and hold identical tables, so they get the very same list object; apart
// has no pool and builds its own list with the same names.
TEST(ToolRegistry, DefinitionListsAreKeptAndSharedThroughThePool) {
  auto pool = std::make_shared<ToolDefinitionPool>();
  auto fill = [&](ToolRegistry& r) {
    for (const char* name : {"a", "b", "c", "d"})
      r.register_builtin(std::make_shared<ScriptedTool>(name, ToolOutput::ok("ran")));
  };
  ToolRegistry one("/tmp", pool);
  ToolRegistry two("/tmp", pool);
  ToolRegistry apart("/tmp");
  fill(one);
  fill(two);
  fill(apart);

  // One list per table state, the same one for equal tables of one pool.
  const ToolDefinitions first = one.definitions();
  // Asking again with no change in between returns the same list, not a rebuilt one.
  EXPECT_EQ(one.definitions().shared(), first.shared());
  EXPECT_EQ(two.definitions().shared(), first.shared());
  EXPECT_NE(apart.definitions().shared(), first.shared());
  EXPECT_EQ(sorted_names(apart), sorted_names(one));

  // A tool added to one table gives that table a new list; the shared one stays as it was.
  two.register_tool(std::make_shared<ScriptedTool>("own", ToolOutput::ok("ran")));
  EXPECT_EQ(two.definitions().size(), 5u);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(one.definitions().shared(), first.shared());
  EXPECT_EQ(sorted_names(one), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Removing the added tool brings two's names back to one's; only names are compared here, not
  // list identity.
  two.unregister_by_prefix("own");
  EXPECT_EQ(sorted_names(two), sorted_names(one));
}

// A tool of one definition for all its instances, counting the schemas it builds.
class FixedTool final : public Tool {
 public:
  // Shared by all instances and never reset, it counts every parameters() call in the process, and
  // the final expectation of the session test relies on that.
  static inline std::atomic<int> schemas_built{0};
  std::string name() const override { return "fixed"; }
  std::string description() const override { return "the same for every session"; }
  json::Value parameters() const override {
    // Each call counts, whichever instance or caller makes it.
    ++schemas_built;
    return tool_schema({{"path", schema_property("string", "Optional. Where.")}}, {}, {});
  }
  // Returns what kept_definition gives for this tool; the session test expects this to build the
  // schema once over all sessions.
  const ToolDefinition* fixed_definition() const override { return kept_definition(*this); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    co_return ToolOutput::ok("ran");
  }
};

// Three registries, one after another, on one pool; each holds the same two builtins, and all
// three are expected to hand out one and the same list.
TEST(ToolRegistry, SessionsOneAfterTheOtherShareTheirListAndBuildNoSchemaAgain) {
  auto pool = std::make_shared<ToolDefinitionPool>();
  // A weak_ptr does not keep the list alive, so lock() can only match in later sessions if the
  // list survives r and defs going out of scope.
  std::weak_ptr<const ToolDefinitions::List> first;
  for (int session = 0; session < 3; ++session) {
    ToolRegistry r("/tmp", pool);
    r.register_builtin(std::make_shared<ScriptedTool>("own"));
    r.register_builtin(std::make_shared<FixedTool>());
    const ToolDefinitions defs = r.definitions();
    ASSERT_EQ(defs.size(), 2u);
    // The list's order is not fixed, so the fixed tool is picked by name.
    const ToolDefinition& fixed = defs[0].name == "fixed" ? defs[0] : defs[1];
    EXPECT_EQ(fixed, FixedTool().definition());
    // The list outlives the table that made it, so the next one is that list again.
    if (session == 0) first = defs.shared();
    EXPECT_EQ(defs.shared(), first.lock());
  }
  // Once for the kept definition, once for each comparison above.
  EXPECT_EQ(FixedTool::schemas_built.load(), 1 + 3);
}

TEST(ToolRegistry, ALayerOverASharedTableNeverChangesIt) {
  // base is shared by pointer; mine and other are layers over it without a pool.
  auto base = std::make_shared<ToolRegistry>("/tmp");
  auto shared_tool = std::make_shared<ScriptedTool>("shared", ToolOutput::ok("ran"));
  base->register_builtin(shared_tool);
  base->register_builtin(std::make_shared<ScriptedTool>("gone", ToolOutput::ok("ran")));
  ToolRegistry mine("/tmp", nullptr, base);
  ToolRegistry other("/tmp", nullptr, base);

  // The base's tools run and are reserved in a layer; what the layer adds is its own.
  EXPECT_EQ(mine.get("shared"), shared_tool);
  // Base tools count as builtins in the layer, so the register_tool call for "shared" below is
  // refused.
  EXPECT_TRUE(mine.is_builtin("shared"));
  mine.register_tool(std::make_shared<ScriptedTool>("shared", ToolOutput::ok("other")));
  EXPECT_EQ(mine.get("shared"), shared_tool);
  mine.register_tool(std::make_shared<ScriptedTool>("own", ToolOutput::ok("ran")));
  // The layer lists the base's tools together with its own.
  EXPECT_EQ(sorted_names(mine), (std::vector<std::string>{"gone", "own", "shared"}));

  // Removing a base tool from a layer removes it there only; its name stays reserved.
  mine.unregister_by_prefix("go");
  EXPECT_EQ(mine.get("gone"), nullptr);
  EXPECT_TRUE(mine.is_builtin("gone"));
  EXPECT_EQ(sorted_names(mine), (std::vector<std::string>{"own", "shared"}));
  // An unknown name gives a successful call whose result carries the message, not an error.
  auto missing =
      rt::testing::run(mine.execute_with_context("gone", json::Value::object(), mine.context()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->output, "Unknown tool: gone");

  // A built-in of the layer's own replaces the base's there.
  auto replacing = std::make_shared<ScriptedTool>("shared", ToolOutput::ok("mine"));
  mine.register_builtin(replacing);
  EXPECT_EQ(mine.get("shared"), replacing);
  // mine now holds own and the replacing shared, so its list has two definitions.
  EXPECT_EQ(mine.definitions().size(), 2u);

  // Neither the other layer nor the base sees any of the changes made in mine.
  EXPECT_EQ(sorted_names(other), (std::vector<std::string>{"gone", "shared"}));
  EXPECT_EQ(sorted_names(*base), (std::vector<std::string>{"gone", "shared"}));
  EXPECT_EQ(other.get("shared"), shared_tool);
  EXPECT_EQ(base->get("own"), nullptr);
}

// No span is passed, so the unknown-name result is recorded on whichever span is entered at the
// time of the call.
TEST(ToolRegistry, UnknownToolIsAResultWithTelemetry) {
  ToolRegistry r("/tmp");
  log::Span span = tool_span();
  ToolContext ctx = r.context();
  Result<ToolResult, GeneralError> out;
  {
    // The span current at the call is the one that receives the telemetry.
    auto guard = span.enter();
    out = rt::testing::run(r.execute_with_context("x", json::Value::object(), ctx));
  }
  ASSERT_TRUE(out.has_value());
  // The error result has exit code 1 and the message as its output.
  EXPECT_EQ(*out, ToolResult::error("x", "Unknown tool: x"));
  EXPECT_EQ(span.get(kToolExitCode), log::FieldValue(int64_t{1}));
  EXPECT_EQ(span.get(kToolSuccess), log::FieldValue(false));
  // Only presence is checked, because the duration depends on timing.
  EXPECT_TRUE(span.get(kToolDurationMs).has_value());
}

TEST(ToolRegistry, OutputsBecomeResults) {
  Attachment image{"\x89PNG", "image/png"};
  // Both outputs carry metadata and an image, so the test can see that both pass into the result.
  ToolOutput with_extras = ToolOutput::ok("done").with_metadata(json::Value::object({{"n", 2}}));
  with_extras.images.push_back(image);
  ToolOutput failed = ToolOutput::failure("nope").with_metadata(json::Value::object({{"n", 3}}));
  failed.images.push_back(image);

  struct Case {
    ToolOutput output;
    int32_t exit_code;
  };
  // One success and one failure; the exit code follows the output's success flag, 0 or 1.
  for (const Case& c : {Case{with_extras, 0}, Case{failed, 1}}) {
    // A fresh registry and tool per case keep the recorded calls to this case only.
    ToolRegistry r("/tmp");
    auto tool = scripted("t", c.output);
    r.register_tool(tool);
    json::Value args = json::Value::object({{"path", "p"}});
    ToolContext ctx = ToolContext::create("/");
    log::Span span = tool_span();
    // Here the span is passed in directly instead of being entered.
    auto out = rt::testing::run(r.execute_with_context("t", args, ctx, span));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->name, "t");
    EXPECT_EQ(out->output, c.output.content);
    EXPECT_EQ(out->images, c.output.images);
    EXPECT_EQ(out->metadata, c.output.metadata);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(span.get(kToolExitCode), log::FieldValue(int64_t{c.exit_code}));
    EXPECT_EQ(span.get(kToolSuccess), log::FieldValue(c.exit_code == 0));
    // The tool saw the caller's arguments and context.
    ASSERT_EQ(tool->call_count(), 1u);
    EXPECT_EQ(tool->calls()[0], args);
    EXPECT_EQ(tool->contexts()[0].workspace, std::filesystem::path("/"));
  }
}

// When the tool fails with a GeneralError, that error, nested inner error included, comes back
// unchanged as the call's error.
TEST(ToolRegistry, ToolErrorsPassThroughWithoutTelemetry) {
  ToolRegistry r("/tmp");
  GeneralError error("outer", GeneralError("inner"));
  r.register_tool(scripted("t", unexpected(error)));
  log::Span span = tool_span();
  ToolContext ctx = r.context();
  auto out = rt::testing::run(r.execute_with_context("t", json::Value(), ctx, span));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), error);
  // No telemetry at all: when the tool itself errors, not even the duration is set.
  EXPECT_TRUE(span.fields().empty());
}

// context() hands out copies: the setters change what later calls return, never a copy already
// taken.
TEST(ToolRegistry, ContextCopiesAreSnapshots) {
  testing::Workspace w;
  // The trailing "/." shows that the stored workspace is the canonical form, not the string given.
  ToolRegistry r(w.str() + "/.");
  ToolContext before = r.context();
  EXPECT_EQ(before.workspace, w.canonical());

  // The parser registry's type is not complete here; only the handle's identity matters.
  auto owner = std::make_shared<int>(0);
  // Aliasing constructor: the pointer shares ownership of the int but holds a different address;
  // the test only compares it.
  std::shared_ptr<DocumentParserRegistry> parsers(
      owner, reinterpret_cast<DocumentParserRegistry*>(owner.get()));
  // A minimal SandboxHandle; only its identity is checked.
  struct NullSandbox final : SandboxHandle {
    rt::Task<Result<SandboxOutput, GeneralError>> exec_command(std::string, std::string) override {
      co_return SandboxOutput{};
    }
  };
  auto sandbox = std::make_shared<NullSandbox>();
  // Each config gets one distinct field value, so equality shows that this very value was copied
  // into the context.
  SearchConfig search;
  search.timeout = 3;
  AgenticSearchConfig agentic_search;
  agentic_search.max_results = 4;
  AgenticParseConfig agentic_parse;
  agentic_parse.max_chars = 5;
  DefaultParserConfig default_parser;
  default_parser.max_file_size_mb = 6;

  r.set_document_parsers(parsers);
  r.set_search_config(search);
  r.set_agentic_search_config(agentic_search);
  r.set_agentic_parse_config(agentic_parse);
  r.set_default_parser_config(default_parser);
  r.set_sandbox(sandbox);

  ToolContext after = r.context();
  EXPECT_EQ(after.workspace, before.workspace);
  EXPECT_EQ(after.document_parsers, parsers);
  EXPECT_EQ(after.search_config, search);
  EXPECT_EQ(after.agentic_search_config, agentic_search);
  EXPECT_EQ(after.agentic_parse_config, agentic_parse);
  EXPECT_EQ(after.default_parser_config, default_parser);
  EXPECT_EQ(after.sandbox, sandbox);
  // No setter here touches the command environment, so it stays unset.
  EXPECT_FALSE(after.command_env);

  EXPECT_FALSE(before.document_parsers);
  EXPECT_FALSE(before.search_config.has_value());
  EXPECT_FALSE(before.agentic_search_config.has_value());
  EXPECT_FALSE(before.agentic_parse_config.has_value());
  EXPECT_FALSE(before.default_parser_config.has_value());
  EXPECT_FALSE(before.sandbox);

  // Clearing the sandbox affects later contexts only; the copy taken earlier still holds it.
  r.set_sandbox(nullptr);
  EXPECT_FALSE(r.context().sandbox);
  EXPECT_EQ(after.sandbox, sandbox);
}

}  // namespace
}  // namespace ovrin::code
