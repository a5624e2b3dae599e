// The prompt runs of a live session end to end: an agent whose model is served by the fake
// provider over HTTP on loopback, sessions opened and driven from a thread outside the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store/store_test_support.hpp"
#include "core/agent/system_prompt.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/http.hpp"
#include "core/session/agent.hpp"
#include "core/session/session.hpp"
#include "core/session/cancel_test_support.hpp"
#include "core/session/setup_test_support.hpp"
#include "core/store/file_session_store.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code {
namespace {

using namespace setup_testing;
using namespace std::chrono_literals;
using json::Value;
using ovrin::testing::FakeProvider;
using rt::testing::eventually;
using rt::testing::run;

// --- replies of the fake model ---

std::string sse(const Value& data) {
  // One server-sent event: the event name is taken from the data's "type" field, the data line
  // carries the JSON, and a blank line ends it.
  return "event: " + data["type"].as_string() + "\ndata: " + json::to_string(data) + "\n\n";
}

// A streamed answer of `deltas` text deltas, each `text`.
Value text_reply(const std::string& text, int deltas = 1) {
  // Asks the fake to generate a streamed answer. With deltas = 1000 and text "a", the streamed
  // text is 1000 'a's, which the stall tests count on.
  return Value::object({{"generate", Value::object({{"format", "anthropic"},
                                                    {"deltas", deltas},
                                                    {"text", text}})}});
}

// The same, but the provider stops after `chunks` events and keeps the connection open.
Value hanging_reply(int chunks) {
  // With chunks = 0, the fake sends the response head and no event at all, which is the "head
  // without an event" case.
  Value r = text_reply("x", 5);
  r.insert("hang_after_chunks", chunks);
  return r;
}

// One call of the tool `name` with the arguments `args` (JSON text).
Value tool_call_reply(const std::string& name, const std::string& args_json) {
  // Prewritten raw events for a single tool_use. A message_start with usage, a block start with
  // empty input, one input_json_delta with the whole argument text, the block stop, a
  // message_delta with stop_reason "tool_use", and message_stop.
  Value start = Value::object(
      {{"type", "message_start"},
       {"message", Value::object({{"id", "msg_t"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", "fake-model"},
                                  {"content", Value::array()},
                                  {"stop_reason", nullptr},
                                  {"usage", Value::object({{"input_tokens", 7},
                                                           {"output_tokens", 1}})}})}});
  Value block = Value::object({{"type", "content_block_start"},
                               {"index", 0},
                               {"content_block", Value::object({{"type", "tool_use"},
                                                                {"id", "toolu_1"},
                                                                {"name", name},
                                                                {"input", Value::object()}})}});
  // The arguments arrive only as one partial_json piece, so the client must build the tool input
  // from the deltas, not from the block start.
  Value args = Value::object(
      {{"type", "content_block_delta"},
       {"index", 0},
       {"delta", Value::object({{"type", "input_json_delta"},
                                {"partial_json", args_json}})}});
  Value stop = Value::object({{"type", "content_block_stop"}, {"index", 0}});
  Value delta = Value::object({{"type", "message_delta"},
                               {"delta", Value::object({{"stop_reason", "tool_use"}})},
                               {"usage", Value::object({{"output_tokens", 9}})}});
  Value end = Value::object({{"type", "message_stop"}});
  return Value::object({{"chunks", Value::array({sse(start), sse(block), sse(args), sse(stop),
                                                 sse(delta), sse(end)})}});
}

// One call of the read tool on `file`.
Value read_call_reply(const std::string& file) {
  // The file name is spliced into the JSON text as it stands, so it must not contain quotes or
  // backslashes.
  return tool_call_reply("read", "{\"file_path\":\"" + file + "\"}");
}

// --- what the fake model was asked ---

// Each message of a request as "role: text" (texts of its text blocks joined).
std::vector<std::string> conversation_of(const Value& request) {
  std::vector<std::string> out;
  const Value body = body_of(request);
  for (const Value& m : body["messages"].as_array()) {
    std::string line = m["role"].as_string() + ": ";
    // Content may be a plain string or a block array. Non-text blocks add nothing, so a
    // tool-result message reads "user: ".
    if (m["content"].is_string()) {
      line += m["content"].as_string();
    } else {
      for (const Value& block : m["content"].as_array())
        if (block["type"].as_string() == "text") line += block["text"].as_string();
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> conversation_of(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  // Same "role: text" shape as the request form, so a session's history and what the model was
  // asked compare directly.
  for (const Message& m : messages) out.push_back(m.role.value() + ": " + m.text());
  return out;
}

std::vector<std::string> tools_of(const Value& request) {
  std::vector<std::string> out;
  Value body = body_of(request);
  // Empty when the request offered no tools.
  if (!body.contains("tools")) return out;
  for (const Value& t : body["tools"].as_array()) out.push_back(t["name"].as_string());
  return out;
}

// --- events ---

struct Seen {
  std::vector<AgentEvent> items;
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const AgentEvent& e : items) out.emplace_back(e.tag());
    return out;
  }
  // Concatenates only the text deltas, so the result is the streamed answer without other events.
  std::string text() const {
    std::string out;
    for (const AgentEvent& e : items)
      if (const auto* d = std::get_if<agent_events::TextDelta>(&e)) out += d->text;
    return out;
  }
  bool has(std::string_view tag) const {
    for (const AgentEvent& e : items)
      if (e.tag() == tag) return true;
    return false;
  }
};

// Every event up to the end of the stream.
Seen read_all(rt::mpsc::Receiver<AgentEvent>& events) {
  Seen seen;
  for (;;) {
    // recv yields nothing once the channel closes, which happens after the run and its clean-up
    // have ended; until then this blocks.
    auto e = run(events.recv());
    if (!e) return seen;
    seen.items.push_back(std::move(*e));
  }
}

// Events up to and including the first one tagged `tag`.
Seen read_until(rt::mpsc::Receiver<AgentEvent>& events, std::string_view tag) {
  Seen seen;
  for (;;) {
    auto e = run(events.recv());
    if (!e) return seen;
    // Stops right after the first event with `tag`, leaving later events in the channel for a
    // following read_all. If the stream ends first, this returns what it saw, so callers check
    // has().
    const bool last = e->tag() == tag;
    seen.items.push_back(std::move(*e));
    if (last) return seen;
  }
}

std::vector<ActiveToolEntry> in_flight(const Session& s) { return run(s.active_tools()->list()); }

// --- the fixture ---

class RunOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider starts first because the agent's model config points at its base URL.
    fake_.emplace(FakeProvider::start());
    auto agent = Agent::create_blocking(fake_model_hcl(fake_->base_url()));
    ASSERT_TRUE(agent) << agent.error().to_string();
    agent_ = *agent;
    ws_ = dir_.path() / "ws";
    fs::create_directories(ws_);
  }

  SessionHandle open(SessionOptions options = {}) {
    std::optional<Result<SessionHandle, CodeError>> s;
    // The session is opened from a plain thread, not a runtime thread. On failure the test is
    // marked failed and null is returned, so callers assert on the handle.
    on_plain_thread([&] { s.emplace(agent_->session(ws_.string(), std::move(options))); });
    if (!*s) ADD_FAILURE() << s->error().to_string();
    return *s ? **s : nullptr;
  }

  // A session saving to a file store in the test directory after each run.
  SessionHandle open_saving(std::shared_ptr<FileSessionStore>* store_out = nullptr,
                            SessionOptions options = {}) {
    // Blocks on the store's creation. Auto-save makes each finished run write the session file,
    // which the tests detect by its existence.
    auto store = rt::block_on(FileSessionStore::create(dir_.path() / "sessions"));
    if (!store || !*store) ADD_FAILURE() << "no store";
    options.session_store = **store;
    options.auto_save = true;
    if (store_out) *store_out = **store;
    return open(std::move(options));
  }

  // Queues replies that the fake serves, in order, to the requests it receives next; reset() drops
  // any left over.
  void script(std::vector<Value> replies) const { fake_->script(Value(std::move(replies))); }
  Value requests() const { return fake_->requests(); }
  // Waits until the fake has seen `n` model requests.
  void await_requests(std::size_t n) const {
    // Counts are cumulative over the test, so the second run's request is request 2, not 1.
    ASSERT_TRUE(eventually([&] { return requests().size() >= n; }));
  }

  // Optional so the provider can be started in SetUp, where a failure can be reported.
  std::optional<FakeProvider> fake_;
  TempDir dir_;
  fs::path ws_;
  AgentHandle agent_;
};

TEST_F(RunOps, RunAssembly) {
  auto harness = std::make_shared<HookEngine>();
  SessionOptions with_harness;
  with_harness.hook_executor = harness;
  // The first session has an outside hook executor and the second has none, so both shapes of
  // build_agent_loop are checked.
  SessionHandle custom = open(with_harness);
  SessionHandle plain = open();
  ASSERT_TRUE(custom && plain);

  // The outside executor comes after the session's own hooks, behind the chain.
  HookExecutorHandle chained = custom->build_agent_loop().config().hook_executor;
  ASSERT_NE(chained, nullptr);
  // Chaining yields a new executor, distinct from the session's own engine, whose debug text
  // matches the outside one.
  EXPECT_NE(chained, custom->hook_engine());
  EXPECT_EQ(chained->debug_text(), harness->debug_text());
  EXPECT_EQ(plain->build_agent_loop().config().hook_executor, plain->hook_engine());

  // Loops share the session's services; without a queue configured, tools run directly.
  AgentLoop first = plain->build_agent_loop();
  AgentLoop second = plain->build_agent_loop();
  // Two builds from one session share the same client and executor, and no lane queue is set.
  EXPECT_EQ(first.llm_client(), second.llm_client());
  EXPECT_EQ(first.tool_executor(), plain->tool_executor());
  EXPECT_EQ(first.lane_queue(), nullptr);

  // A tool registered after set-up is offered from the next run on.
  plain->tool_executor()->registry()->register_tool(std::make_shared<NamedTool>("late_tool"));
  script({text_reply("ok")});
  ASSERT_TRUE(run(plain->send("hi")));
  std::vector<std::string> offered = tools_of(requests()[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "late_tool"), offered.end());
  for (const ToolDefinition& t : plain->config().tools) EXPECT_NE(t.name, "late_tool");
}

// Sessions of one agent hold one list of tool definitions while they offer the same tools; a
// tool one of them adds is its own, from any number of threads at once.
TEST_F(RunOps, SessionsOfOneAgentShareToolsButNotWhatEachAdds) {
  SessionHandle first = open();
  SessionHandle second = open();
  ASSERT_TRUE(first && second);
  // shared() compares the underlying list of definitions, so equal pointers mean one list serves
  // both sessions, even though each session has its own registry.
  const ToolDefinitions shared = first->tool_executor()->registry()->definitions();
  EXPECT_EQ(second->tool_executor()->registry()->definitions().shared(), shared.shared());
  EXPECT_EQ(first->config().tools.shared(), second->config().tools.shared());
  EXPECT_NE(first->tool_executor()->registry(), second->tool_executor()->registry());

  constexpr int kThreads = 16;
  std::vector<SessionHandle> opened(kThreads);
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Sixteen threads each open a session at once and add a dynamic tool. Each must see only its
      // own "own_i", never another's.
      threads.emplace_back([&, i] {
        auto s = agent_->session(ws_.string());
        if (!s) return;
        opened[i] = *s;
        opened[i]->tool_executor()->register_dynamic_tool(
            std::make_shared<NamedTool>("own_" + std::to_string(i)));
        seen[i] = opened[i]->tool_names();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(opened[i]) << i;
    for (int j = 0; j < kThreads; ++j) {
      const bool has = std::find(seen[i].begin(), seen[i].end(), "own_" + std::to_string(j)) !=
                       seen[i].end();
      EXPECT_EQ(has, i == j) << i << " sees own_" << j;
    }
  }
  // None of the added tools changed the shared list the first session started with.
  EXPECT_EQ(first->tool_executor()->registry()->definitions().shared(), shared.shared());

  // What the model is offered follows: the tool goes to the session that added it only.
  first->tool_executor()->register_dynamic_tool(std::make_shared<NamedTool>("first_only"));
  script({text_reply("one"), text_reply("two")});
  ASSERT_TRUE(run(first->send("hi")));
  ASSERT_TRUE(run(second->send("hi")));
  ASSERT_EQ(requests().size(), 2u);
  std::vector<std::string> offered_first = tools_of(requests()[0]);
  std::vector<std::string> offered_second = tools_of(requests()[1]);
  // The first session offers exactly one more tool than the second, and that tool is first_only.
  EXPECT_EQ(offered_first.size(), offered_second.size() + 1);
  EXPECT_NE(std::find(offered_first.begin(), offered_first.end(), "first_only"),
            offered_first.end());
  EXPECT_EQ(std::find(offered_second.begin(), offered_second.end(), "first_only"),
            offered_second.end());
  EXPECT_EQ(second->tool_executor()->registry()->definitions().shared(), shared.shared());
}

// A Skill call's child run fires the session's own hooks, before the host's executor.
TEST_F(RunOps, SkillChildRunsFireTheSessionHooks) {
  auto skills = SkillRegistry::create();
  // The skill may only call the read tool.
  skills->register_skill(std::make_shared<const Skill>(*Skill::parse(
      "---\nname: peek\ndescription: d\nallowed-tools: \"read(*)\"\n---\nLook around.")));
  auto host = std::make_shared<HookEngine>();
  SessionOptions options;
  options.with_skill_registry(skills).with_permissive().with_hook_executor(host);
  SessionHandle s = open(options);
  ASSERT_TRUE(s);
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](std::string who) {
    // Each handler records who fired and for which tool, under a mutex, because hooks may run on
    // other threads.
    return make_hook_handler([&mu, &seen, who](const HookEvent& e) {
      std::lock_guard lock(mu);
      if (const std::string* tool = e.tool_name()) seen.push_back(who + " " + *tool);
      return HookResponse{};
    });
  };
  s->register_hook(Hook("pre", HookEventType::PreToolUse));
  s->register_hook_handler("pre", record("session"));
  host->register_hook(Hook("pre", HookEventType::PreToolUse));
  host->register_handler("pre", record("host"));
  std::ofstream(ws_ / "note.txt") << "hello";

  // The child run asks without streaming.
  auto whole = [](Value content, const char* stop) {
    Value body = Value::object({{"id", "msg_c"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", "fake-model"},
                                {"content", Value::array({std::move(content)})},
                                {"stop_reason", stop},
                                {"usage", Value::object({{"input_tokens", 3}, {"output_tokens", 2}})}});
    return Value::object({{"body", json::to_string(body)}});
  };
  const Value read_use = Value::object({{"type", "tool_use"},
                                        {"id", "toolu_c"},
                                        {"name", "read"},
                                        {"input", Value::object({{"file_path", "note.txt"}})}});
  // Four requests in order: the parent's stream asks for Skill, the child asks for read, the child
  // answers, and the parent answers.
  script({tool_call_reply("Skill", R"({"skill_name":"peek","prompt":"look"})"),
          whole(read_use, "tool_use"),
          whole(Value::object({{"type", "text"}, {"text", "child done"}}), "end_turn"),
          text_reply("parent done")});
  auto sent = run(s->send("go"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->text, "parent done");
  ASSERT_EQ(requests().size(), 4u);
  std::lock_guard lock(mu);
  // Each tool, including the child's read, fires the session handler first and the host handler
  // second.
  EXPECT_EQ(seen, (std::vector<std::string>{"session Skill", "host Skill", "session read",
                                            "host read"}));
}

TEST_F(RunOps, SendWithAndWithoutHistory) {
  std::shared_ptr<FileSessionStore> store;
  SessionHandle s = open_saving(&store);
  ASSERT_TRUE(s);
  // The file's path is known before any save, so its presence shows whether a run saved.
  const fs::path file = store->path_for(s->session_id());

  // Without a history the run continues the conversation, which it then replaces and saves.
  script({text_reply("Hello"), text_reply("Again")});
  auto first = run(s->send("first"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->text, "Hello");
  auto second = run(s->send("second"));
  ASSERT_TRUE(second) << second.error().to_string();
  const std::vector<std::string> both = {"user: first", "assistant: Hello", "user: second",
                                         "assistant: Again"};
  EXPECT_EQ(conversation_of(s->history()), both);
  EXPECT_EQ(s->history(), second->messages);
  // The second request carried the first exchange, so a send without a history continues the
  // stored conversation.
  EXPECT_EQ(conversation_of(requests()[1]),
            (std::vector<std::string>{"user: first", "assistant: Hello", "user: second"}));
  EXPECT_TRUE(fs::exists(file));

  // With one, the session's conversation is neither read nor changed, and nothing is saved.
  fs::remove(file);
  script({text_reply("Aside")});
  std::vector<Message> given = {Message::user("earlier")};
  auto aside = run(s->send("q", given));
  ASSERT_TRUE(aside) << aside.error().to_string();
  // The request held only the given history and the new prompt, with nothing from the session's
  // own conversation.
  EXPECT_EQ(conversation_of(requests()[2]), (std::vector<std::string>{"user: earlier", "user: q"}));
  EXPECT_EQ(conversation_of(aside->messages),
            (std::vector<std::string>{"user: earlier", "user: q", "assistant: Aside"}));
  EXPECT_EQ(conversation_of(s->history()), both);
  EXPECT_FALSE(fs::exists(file));

  // Every run's usage adds up; nothing is left in flight.
  TokenUsage sum = first->usage;
  sum.add_counts(second->usage);
  sum.add_counts(aside->usage);
  EXPECT_GT(sum.total_tokens, 0u);
  EXPECT_EQ(s->total_usage(), sum);
  EXPECT_TRUE(in_flight(*s).empty());
}

TEST_F(RunOps, FailedSendChangesNothing) {
  std::shared_ptr<FileSessionStore> store;
  SessionHandle s = open_saving(&store);
  ASSERT_TRUE(s);
  log::CaptureSink quiet;
  // Every streamed call and its non-streaming fallback are refused.
  const Value refused = Value::object({{"status", 400}, {"body", "{\"error\":\"bad\"}"}});
  // Enough refusals to cover every attempt, with its streamed call and its fallback, that the run
  // makes.
  script({refused, refused, refused, refused, refused, refused});
  auto r = run(s->send("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodeError::Kind::Internal);
  EXPECT_NE(r.error().to_string().find("non-streaming fallback also failed"), std::string::npos)
      << r.error().to_string();
  // The failed run leaves no history, no saved file and no usage. cancel() is false because no run
  // holds the cancel slot.
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(fs::exists(store->path_for(s->session_id())));
  EXPECT_EQ(s->total_usage(), TokenUsage{});
  EXPECT_FALSE(run(s->cancel()));
}

TEST_F(RunOps, StreamRelaysTheRunAndLeavesTheConversation) {
  std::shared_ptr<FileSessionStore> store;
  SessionOptions permissive;
  // Permissive, so the read tool runs without a permission prompt.
  permissive.with_permissive();
  SessionHandle s = open_saving(&store, permissive);
  ASSERT_TRUE(s);
  dir_.write("ws/a.txt", "alpha\n");
  s->replace_history({Message::user("before")});

  script({read_call_reply("a.txt"), text_reply("Read it.")});
  auto stream = run(s->stream("read a.txt"));
  ASSERT_TRUE(stream);
  // Reads until the channel closes, which happens only after the run's clean-up, as the checks
  // below rely on.
  Seen seen = read_all(stream->events);
  ASSERT_FALSE(seen.items.empty());
  EXPECT_EQ(seen.items.front().tag(), "agent_start");
  EXPECT_EQ(seen.items.back().tag(), "agent_end");
  EXPECT_EQ(seen.text(), "Read it.");
  // The tool call's start and end came through in order.
  std::vector<std::string> tags = seen.tags();
  auto start = std::find(tags.begin(), tags.end(), "tool_start");
  auto end = std::find(tags.begin(), tags.end(), "tool_end");
  ASSERT_NE(start, tags.end());
  ASSERT_NE(end, tags.end());
  EXPECT_LT(start, end);
  // The tool ran: its output went back to the model.
  EXPECT_NE(requests()[1]["body"].as_string().find("alpha"), std::string::npos)
      << requests()[1]["body"].as_string();

  // The stream ended after the clean-up: nothing in flight, no token left, nothing changed.
  EXPECT_TRUE(stream->done.is_finished());
  EXPECT_TRUE(in_flight(*s).empty());
  EXPECT_FALSE(run(s->cancel()));
  // A stream does not change the session's conversation or save it, even with auto-save on, but
  // its usage is still added.
  EXPECT_EQ(conversation_of(s->history()), (std::vector<std::string>{"user: before"}));
  EXPECT_FALSE(fs::exists(store->path_for(s->session_id())));
  EXPECT_GT(s->total_usage().total_tokens, 0u);

  // An empty history given is a history: the run starts from nothing.
  script({text_reply("fresh")});
  // An empty vector is still a given history, so the request holds only the new prompt.
  auto empty = run(s->stream("again", std::vector<Message>{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(empty->events).text(), "fresh");
  EXPECT_EQ(conversation_of(requests()[2]), (std::vector<std::string>{"user: again"}));
}

TEST_F(RunOps, AnUnreadStreamStallsOnlyItsOwnRunAndCancelWakesIt) {
  SessionHandle s = open();
  ASSERT_TRUE(s);
  // More events than both channels hold.
  constexpr int kDeltas = 1000;

  script({text_reply("a", kDeltas), text_reply("meanwhile")});
  auto slow = run(s->stream("long"));
  ASSERT_TRUE(slow);
  // Waits until the stream's request reached the fake, so the send below really overlaps an unread
  // stream.
  await_requests(1);
  // Another prompt of the session runs while nobody reads the stream.
  auto other = run(s->send("short"));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->text, "meanwhile");
  // The unread stream is still blocked on its full channel after the send has finished.
  EXPECT_FALSE(slow->done.is_finished());
  // Read late, the stream has lost nothing.
  Seen seen = read_all(slow->events);
  EXPECT_EQ(seen.text(), std::string(kDeltas, 'a'));
  EXPECT_EQ(seen.items.back().tag(), "agent_end");
  EXPECT_TRUE(run(slow->done.join()));

  // Cancelled while stalled, the run ends without a single read.
  script({text_reply("b", kDeltas)});
  auto stalled = run(s->stream("long again"));
  ASSERT_TRUE(stalled);
  // Request 3: the slow stream and the send made requests 1 and 2.
  await_requests(3);
  // True because the slot holds this stalled stream's token.
  EXPECT_TRUE(run(s->cancel()));
  ASSERT_TRUE(run(stalled->done.join()));
  Seen kept = read_all(stalled->events);
  // With nobody reading, at most one channel's worth of events got through before the cancel, and
  // the run never reached agent_end.
  EXPECT_LE(kept.items.size(), kRunEventChannelCapacity);
  EXPECT_FALSE(kept.has("agent_end"));
  EXPECT_FALSE(run(s->cancel()));
  EXPECT_TRUE(in_flight(*s).empty());
}

TEST_F(RunOps, CancelMidRun) {
  SessionHandle s = open();
  ASSERT_TRUE(s);
  // Nothing is running, so there is nothing to cancel.
  EXPECT_FALSE(run(s->cancel()));

  // A stream read while the model answers: the cancelled run ends it with an error event.
  script({hanging_reply(3)});
  auto stream = run(s->stream("wait"));
  ASSERT_TRUE(stream);
  Seen head = read_until(stream->events, "text_delta");
  ASSERT_TRUE(head.has("text_delta"));
  EXPECT_TRUE(run(s->cancel()));
  Seen rest = read_all(stream->events);
  ASSERT_FALSE(rest.items.empty());
  // A cancelled stream ends with an Error event carrying the cancel message, in place of
  // agent_end.
  const auto* error = std::get_if<agent_events::Error>(&rest.items.back());
  ASSERT_NE(error, nullptr) << rest.items.back().tag();
  EXPECT_EQ(error->message, kCancelledByUser);
  EXPECT_FALSE(rest.has("agent_end"));
  // The cancel closed the connection of request 0.
  EXPECT_TRUE(fake_->wait_client_gone(0, 10s));
  EXPECT_FALSE(run(s->cancel()));

  // A send: its error is the run's, and the conversation stays as it was.
  script({hanging_reply(3)});
  std::optional<Result<AgentResult, CodeError>> sent;
  // send blocks until the run ends, so it runs on its own thread while this one cancels.
  std::thread caller([&] { sent.emplace(run(s->send("wait too"))); });
  await_requests(2);
  EXPECT_TRUE(run(s->cancel()));
  caller.join();
  // The streamed text is only evaluated when the send unexpectedly succeeded.
  ASSERT_FALSE(*sent) << (*sent)->text;
  EXPECT_EQ(sent->error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(sent->error().to_string(), kCancelledByUser);
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(run(s->cancel()));
}

TEST_F(RunOps, TheCancelSlotHoldsTheLatestStreamUntilItEnds) {
  SessionHandle s = open();
  ASSERT_TRUE(s);
  // The first stream cannot end before it is read, so it ends after the second has started.
  script({text_reply("q", 1000), hanging_reply(3)});
  auto first = run(s->stream("one"));
  ASSERT_TRUE(first);
  await_requests(1);
  auto second = run(s->stream("two"));
  ASSERT_TRUE(second);
  await_requests(2);

  // The first stream ends first; its clean-up leaves the second's token in the slot.
  EXPECT_EQ(read_all(first->events).text(), std::string(1000, 'q'));
  // The first stream's clean-up must not clear a slot that now holds the second's token.
  EXPECT_TRUE(run(first->done.join()));
  // True, so the second stream's token was still in the slot.
  EXPECT_TRUE(run(s->cancel()));
  Seen rest = read_all(second->events);
  ASSERT_FALSE(rest.items.empty());
  EXPECT_EQ(rest.items.back().tag(), "error");
  EXPECT_FALSE(run(s->cancel()));
}

TEST_F(RunOps, OverlappingSendsKeepBothExchanges) {
  std::shared_ptr<FileSessionStore> store;
  SessionHandle s = open_saving(&store);
  ASSERT_TRUE(s);
  // The first answer is slow, so the second send arrives while the first runs.
  Value slow = text_reply("A");
  // The delay keeps the first run going while the second send arrives.
  slow.insert("delay_ms", 300);
  script({slow, text_reply("B")});

  std::optional<Result<AgentResult, CodeError>> a;
  std::optional<Result<AgentResult, CodeError>> b;
  std::thread first([&] { a.emplace(run(s->send("one"))); });
  await_requests(1);
  std::thread second([&] { b.emplace(run(s->send("two"))); });
  first.join();
  second.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ((*a)->text, "A");
  EXPECT_EQ((*b)->text, "B");

  const std::vector<std::string> both = {"user: one", "assistant: A", "user: two",
                                         "assistant: B"};
  EXPECT_EQ(conversation_of(s->history()), both);
  // The second request already held the first exchange, so the second send's run started from the
  // history only after the first had finished.
  EXPECT_EQ(conversation_of(requests()[1]),
            (std::vector<std::string>{"user: one", "assistant: A", "user: two"}));
  // The saved file holds both exchanges, in order.
  auto saved = run(store->load(s->session_id()));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(conversation_of((*saved)->messages), both);
}

TEST_F(RunOps, AttachmentsTravelAsBase64ImageBlocks) {
  SessionHandle s = open();
  ASSERT_TRUE(s);
  s->replace_history({Message::user("before")});
  // Four bytes end in padding; the three others need both "+" and "/" of the standard alphabet.
  const std::vector<Attachment> images = {{"\x89PNG", "image/png"},
                                          {std::string("\xfb\xef\xff", 3), "image/x-odd"}};
  const Value want_blocks = Value::array(
      {Value::object({{"type", "image"},
                      {"source", Value::object({{"type", "base64"},
                                                {"media_type", "image/png"},
                                                {"data", "iVBORw=="}})}}),
       Value::object({{"type", "image"},
                      {"source", Value::object({{"type", "base64"},
                                                {"media_type", "image/x-odd"},
                                                {"data", "++//"}})}}),
       Value::object({{"type", "text"}, {"text", "/look"}})});

  // Sent: the prompt is not a command; the run's conversation replaces the session's.
  script({text_reply("A cat.")});
  // Captures the agent target at info level, to show the run went through execute_from_messages.
  log::CaptureSink sink("ovrin_code_core::agent=info");
  auto r = run(s->send_with_attachments("/look", images));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> runs;
  for (const std::string& m : messages_at(sink, log::Level::Info, kAgentLogTarget))
    if (m.starts_with("ovrin.agent.execute")) runs.push_back(m);
  EXPECT_EQ(runs, (std::vector<std::string>{"ovrin.agent.execute_from_messages started",
                                            "ovrin.agent.execute_from_messages completed"}));
  EXPECT_EQ(r->text, "A cat.");
  Value asked = body_of(requests()[0]);
  // Two messages were sent: the prior "before" and the new one, whose image blocks come before its
  // text. "/look" is sent as text, not run as a command.
  ASSERT_EQ(asked["messages"].size(), 2u);
  EXPECT_EQ(asked["messages"][1]["content"], want_blocks);
  EXPECT_EQ(s->history(), r->messages);
  ASSERT_EQ(s->history().size(), 3u);
  // The stored user message keeps its attachments.
  EXPECT_EQ(s->history()[1], Message::user_with_attachments("/look", images));

  // Streamed: cancel() does not reach the run, which ends normally; nothing changes.
  script({text_reply("A dog.")});
  // Attachment streams return the stream directly. Such a run does not use the cancel slot, so
  // cancel() finds nothing.
  auto stream = run(s->stream_with_attachments("/look", images, std::vector<Message>{}));
  EXPECT_FALSE(run(s->cancel()));
  Seen seen = read_all(stream.events);
  EXPECT_EQ(seen.text(), "A dog.");
  EXPECT_EQ(seen.items.back().tag(), "agent_end");
  Value streamed = body_of(requests()[1]);
  ASSERT_EQ(streamed["messages"].size(), 1u);
  // An empty history was given, so only the new message is sent.
  EXPECT_EQ(streamed["messages"][0]["content"], want_blocks);
  EXPECT_EQ(s->history(), r->messages);
}

TEST(RunTotals, CostAndSums) {
  // TokenUsage fields here are prompt, completion, total, cache read and cache write, in that
  // order. The total count is never priced.
  const ModelCost prices{3.0, 15.0, 0.3, 3.75};  // per million tokens
  struct Case {
    TokenUsage usage;
    ModelCost prices;
    double cost;
  };
  const std::vector<Case> cases = {
      {{1'000'000, 0, 1'000'000, std::nullopt, std::nullopt}, prices, 3.0},
      {{0, 2'000'000, 2'000'000, std::nullopt, std::nullopt}, prices, 30.0},
      {{0, 0, 0, 1'000'000, 1'000'000}, prices, 4.05},
      {{500, 500, 1000, std::nullopt, std::nullopt}, ModelCost{}, 0.0},
      {{500, 500, 1000, std::nullopt, std::nullopt}, ModelCost{-1.0, std::nan(""), 0, 0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(usage_cost(c.usage, c.prices), c.cost);

  // Cache counts appear with the first run that reports one; a bad cost is not added.
  RunTotals totals;
  totals.add({10, 5, 15, std::nullopt, std::nullopt}, 0.5);
  // A NaN cost is skipped. The cache-read count appears with its first report (7), and cache write
  // stays absent.
  totals.add({1, 1, 2, 7, std::nullopt}, std::nan(""));
  EXPECT_EQ(totals.usage(), (TokenUsage{11, 6, 17, 7, std::nullopt}));
  EXPECT_DOUBLE_EQ(totals.cost(), 0.5);
}

// Fails its first save the way the file store does, then keeps each snapshot.
class FlakyStore final : public store_testing::SaveLoadStore {
 public:
  // save and load are const overrides, so the counter and the last snapshot are mutable and
  // guarded by the mutex.
  rt::Task<Result<void, CodeError>> save(SessionData data) const override {
    std::lock_guard lock(mu_);
    if (saves_++ == 0) {
      // The nested error renders as "outer: inner", which the test matches exactly.
      co_return unexpected(CodeError::internal(GeneralError(
          "Failed to write session data: " + data.id, GeneralError("No space left on device"))));
    }
    last_ = std::move(data);
    co_return Result<void, CodeError>{};
  }
  // The id is ignored: load returns the last successful save.
  rt::Task<Result<std::optional<SessionData>, CodeError>> load(std::string) const override {
    std::lock_guard lock(mu_);
    co_return last_;
  }

 private:
  mutable std::mutex mu_;
  mutable int saves_ = 0;
  mutable std::optional<SessionData> last_;
};

TEST_F(RunOps, SaveWritesTheSessionSkeleton) {
  std::shared_ptr<FileSessionStore> store;
  SessionHandle s = open_saving(&store);
  ASSERT_TRUE(s);
  script({text_reply("Hello")});
  ASSERT_TRUE(run(s->send("first")));
  ASSERT_TRUE(run(s->save()));

  std::ifstream in(store->path_for(s->session_id()));
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::from_str<Value>(text.str());
  ASSERT_TRUE(doc) << text.str();
  // The document is pretty-printed: its own keys are the lines indented by two spaces.
  std::vector<std::string> keys;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    // Top-level keys are the lines starting with two spaces and a quote. The key is the text from
    // index 3 up to the next quote.
    if (line.starts_with("  \"")) keys.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "config", "state", "messages", "context_usage",
                                            "total_usage", "total_cost", "cost_records",
                                            "tool_names", "thinking_enabled", "thinking_budget",
                                            "created_at", "updated_at", "tasks"}));

  // The expected config has the defaults a session opened with no options writes.
  Value config = Value::object({{"name", ""},
                                {"workspace", ws_.string()},
                                {"system_prompt", build_system_prompt(s->config().prompt_slots)},
                                {"max_context_length", 200000},
                                {"auto_compact", false},
                                {"auto_compact_threshold", 0.8},
                                {"storage_type", "file"},
                                {"planning_enabled", false},
                                {"goal_tracking", false}});
  EXPECT_EQ((*doc)["config"], config);
  EXPECT_EQ((*doc)["id"], Value(s->session_id()));
  EXPECT_EQ((*doc)["state"], Value("Active"));
  EXPECT_EQ((*doc)["context_usage"],
            Value::object({{"used_tokens", 0}, {"max_tokens", 200000}, {"percent", 0.0},
                           {"turns", 0}}));
  EXPECT_EQ((*doc)["total_cost"], Value(0.0));
  EXPECT_EQ((*doc)["thinking_enabled"], Value(false));
  EXPECT_EQ((*doc)["thinking_budget"], Value(nullptr));
  EXPECT_EQ((*doc)["created_at"], Value(s->created_at()));
  // updated_at is set at save time, so it is never earlier than created_at.
  EXPECT_GE((*doc)["updated_at"].get_i64().value_or(0), s->created_at());

  auto saved = run(store->load(s->session_id()));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->messages, s->history());
  EXPECT_EQ((*saved)->total_usage, s->total_usage());
  EXPECT_GT((*saved)->total_usage.total_tokens, 0u);
  std::vector<std::string> names;
  for (const ToolDefinition& t : s->config().tools) names.push_back(t.name);
  // The saved tool names follow the config's tools, in order.
  EXPECT_EQ((*saved)->tool_names, names);

  // A failed save is the store's error and changes nothing; the next one goes through.
  auto flaky = std::make_shared<FlakyStore>();
  SessionOptions options;
  options.session_store = flaky;
  SessionHandle other = open(options);
  ASSERT_TRUE(other);
  // The store's first save fails; its error comes back as it is, and the second save succeeds.
  auto failed = run(other->save());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(failed.error().to_string(),
            "Failed to write session data: " + other->session_id() + ": No space left on device");
  ASSERT_TRUE(run(other->save()));
  auto kept = run(flaky->load(other->session_id()));
  ASSERT_TRUE(kept && *kept);
  // No run was made, so the saved skeleton has no messages.
  EXPECT_TRUE((*kept)->messages.empty());
  names.clear();
  for (const ToolDefinition& t : other->config().tools) names.push_back(t.name);
  EXPECT_EQ((*kept)->tool_names, names);
  EXPECT_EQ((*kept)->created_at, other->created_at());

  // Without a store there is nothing to do.
  EXPECT_TRUE(run(open()->save()));
}

// --- cancelling a run at each step of its model call ---

using session_testing::CancelPoints;
using session_testing::HoldingHooks;
using SteadyClock = std::chrono::steady_clock;

// A tool that runs until released.
class HoldingTool final : public Tool {
 public:
  // Opened when execute starts, so the test knows the tool is running.
  mutable rt::testing::Gate entered;
  rt::CancellationToken release;
  mutable std::atomic<bool> finished{false};

  std::string name() const override { return "hold"; }
  std::string description() const override { return "waits"; }
  json::Value parameters() const override { return json::Value::object({{"type", "object"}}); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    entered.open();
    // release only signals the tool to finish, and the tool then ends normally; it is not the
    // run's cancel token.
    co_await release.cancelled();
    finished = true;
    co_return ToolOutput::ok("held");
  }
};

// The non-streamed answer `text`.
Value whole_reply(const std::string& text, int delay_ms = 0) {
  Value body = Value::object(
      {{"id", "msg_w"},
       {"type", "message"},
       {"role", "assistant"},
       {"model", "fake-model"},
       {"content", Value::array({Value::object({{"type", "text"}, {"text", text}})})},
       {"stop_reason", "end_turn"},
       {"usage", Value::object({{"input_tokens", 3}, {"output_tokens", 2}})}});
  // delay_ms holds the reply back, so a cancel can arrive while the fake is still answering.
  return Value::object({{"body", json::to_string(body)}, {"delay_ms", delay_ms}});
}

class CancelSteps : public RunOps {
 protected:
  struct Built {
    SessionHandle session;
    std::shared_ptr<CancelPoints> points;
  };

  Built build(CancelPoints::Inline at, SessionOptions options = {}) {
    // CancelPoints wraps the agent's client and exposes gates at each step of a model call. With
    // `at` set, it cancels from inside the call itself.
    auto points = std::make_shared<CancelPoints>(agent_->llm_client(), at);
    auto s = run(agent_->build_session(ws_.string(), points, std::move(options)));
    if (!s) ADD_FAILURE() << s.error().to_string();
    if (!s) return {};
    // Given the session's cancel slot, so the inline modes cancel the same token that cancel()
    // would.
    points->slot = (*s)->cancel_slot();
    (*s)->replace_history({Message::user("before")});
    return {*s, points};
  }

  // The session answers again afterwards, and its conversation is as it was before the
  // cancelled run.
  void expect_usable(Session& s) {
    EXPECT_EQ(conversation_of(s.history()), (std::vector<std::string>{"user: before"}));
    fake_->reset();  // replies the cancelled run never asked for go too
    script({text_reply("again")});
    auto r = run(s.send("once more"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "again");
    EXPECT_EQ(conversation_of(s.history()),
              (std::vector<std::string>{"user: before", "user: once more", "assistant: again"}));
  }
};

// A cancel ends the run's model call at every step of it, from before the request is written to
// the middle of the body, for send and for stream alike: the run fails with "Operation cancelled
// by user" soon after the cancel, nothing more reaches the provider (no fallback, no retry), a
// connection left open is closed, and the session goes on as before.
TEST_F(CancelSteps, CancelEndsTheModelCallAtEveryStep) {
  using Inline = session_testing::CancelPoints::Inline;
  // Hook cancels while a hook holds the run before the request is written. Request cancels once
  // the fake saw it. StreamReady and FirstItem wait on the CancelPoints gates. Inside leaves the
  // cancel to CancelPoints.
  enum class Trigger { Hook, Request, StreamReady, FirstItem, Inside };
  // The connection is reset after three events, forcing a second attempt; the inline cancel lands
  // between the two attempts.
  Value broken = text_reply("x", 5);
  broken.insert("reset_after_chunks", 3);
  const Value refused = Value::object({{"status", 400}, {"body", "{\"error\":\"bad\"}"}});
  struct Case {
    std::string name;
    std::vector<Value> replies;
    Trigger trigger;
    Inline at;
    std::size_t requests;  // what the provider saw
    bool left_open;        // a connection the cancel must close
  };
  const std::vector<Case> cases = {
      {"before the request is written", {}, Trigger::Hook, Inline::None, 0, false},
      {"provider silent", {Value::object({{"silent", true}})}, Trigger::Request, Inline::None, 1,
       true},
      {"head without an event", {hanging_reply(0)}, Trigger::StreamReady, Inline::None, 1, true},
      {"mid-stream", {hanging_reply(3)}, Trigger::FirstItem, Inline::None, 1, true},
      {"right after the stream failed", {refused, whole_reply("never")}, Trigger::Inside,
       Inline::AfterFailedStream, 1, false},
      {"between two attempts", {broken, text_reply("never")}, Trigger::Inside,
       Inline::AtNextAttempt, 1, false},
  };
  // Every case runs once through send and once through stream.
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (streamed ? " (stream)" : " (send)"));
      // Resetting per case makes the expected request counts start at zero.
      fake_->reset();
      auto hooks = std::make_shared<HoldingHooks>();
      SessionOptions options;
      // The holding hooks are installed only for the case that cancels inside a hook.
      if (c.trigger == Trigger::Hook) options.hook_executor = hooks;
      Built b = build(c.at, options);
      ASSERT_TRUE(b.session);
      script(c.replies);

      std::optional<Result<AgentResult, CodeError>> sent;
      std::optional<SessionStream> stream;
      std::thread caller;
      if (streamed) {
        auto started = run(b.session->stream("wait"));
        ASSERT_TRUE(started);
        stream.emplace(std::move(*started));
      } else {
        caller = std::thread([&] { sent.emplace(run(b.session->send("wait"))); });
      }

      std::optional<SteadyClock::time_point> cancelled_at;
      auto cancel_now = [&] {
        cancelled_at = SteadyClock::now();
        EXPECT_TRUE(run(b.session->cancel()));
      };
      switch (c.trigger) {
        case Trigger::Hook:
          ASSERT_TRUE(hooks->entered.wait());
          cancel_now();
          // The cancel happens while the hook still holds; only then is the hook released.
          hooks->release.cancel();
          break;
        case Trigger::Request:
          await_requests(1);
          cancel_now();
          break;
        case Trigger::StreamReady:
          ASSERT_TRUE(b.points->stream_ready.wait());
          cancel_now();
          break;
        case Trigger::FirstItem:
          ASSERT_TRUE(b.points->first_item.wait());
          cancel_now();
          break;
        case Trigger::Inside:
          break;
      }

      if (streamed) {
        Seen seen = read_all(stream->events);
        ASSERT_FALSE(seen.items.empty());
        const auto* error = std::get_if<agent_events::Error>(&seen.items.back());
        ASSERT_NE(error, nullptr) << seen.items.back().tag();
        EXPECT_EQ(error->message, kCancelledByUser);
        EXPECT_FALSE(seen.has("agent_end"));
        ASSERT_TRUE(run(stream->done.join()));
      } else {
        caller.join();
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error().to_string(), kCancelledByUser);
      }
      const SteadyClock::time_point ended = SteadyClock::now();
      // Inline cases never call cancel() here, so the time is taken from CancelPoints.
      if (!cancelled_at) cancelled_at = b.points->cancelled_at();
      ASSERT_TRUE(cancelled_at);
      EXPECT_LT(ended - *cancelled_at, 5s);

      // For example, the "right after the stream failed" case shows 1 request, so the scripted
      // fallback was never asked for.
      EXPECT_EQ(requests().size(), c.requests);
      if (c.left_open) {
        EXPECT_TRUE(fake_->wait_client_gone(0, 5s));
      }
      if (c.trigger == Trigger::Hook) {
        EXPECT_TRUE(hooks->returned.load());
      }
      // The slot is empty once the cancelled run has ended.
      EXPECT_FALSE(run(b.session->cancel()));
      expect_usable(*b.session);
    }
  }
}

// What a cancel does not interrupt, each shown by the call's outcome and what the provider saw.
TEST_F(CancelSteps, WhatACancelLeavesAlone) {
  using Inline = session_testing::CancelPoints::Inline;
  const Value refused = Value::object({{"status", 400}, {"body", "{\"error\":\"bad\"}"}});

  {
    SCOPED_TRACE("a non-streaming call: the fallback answers, and the run ends with it");
    Built b = build(Inline::None);
    ASSERT_TRUE(b.session);
    // The stream is refused and the fallback answers after 300 ms. Once await_requests(2) returns,
    // the fallback is in flight when the cancel arrives.
    script({refused, whole_reply("Answered by the fallback.", 300)});
    std::optional<Result<AgentResult, CodeError>> sent;
    std::thread caller([&] { sent.emplace(run(b.session->send("ask"))); });
    await_requests(2);
    EXPECT_TRUE(run(b.session->cancel()));
    caller.join();
    // The fallback's answer ends the run successfully despite the cancel.
    ASSERT_TRUE(*sent) << sent->error().to_string();
    EXPECT_EQ((*sent)->text, "Answered by the fallback.");
    EXPECT_EQ(requests().size(), 2u);
  }
  {
    SCOPED_TRACE("a running tool: it runs to its end; the next request is never written");
    fake_->reset();
    auto tool = std::make_shared<HoldingTool>();
    SessionOptions permissive;
    permissive.with_permissive();
    Built b = build(Inline::None, permissive);
    ASSERT_TRUE(b.session);
    b.session->tool_executor()->registry()->register_tool(tool);
    script({tool_call_reply("hold", "{}"), text_reply("never")});
    std::optional<Result<AgentResult, CodeError>> sent;
    std::thread caller([&] { sent.emplace(run(b.session->send("hold it"))); });
    ASSERT_TRUE(tool->entered.wait());
    EXPECT_TRUE(run(b.session->cancel()));
    // The tool is released only after the cancel, so it runs to its end; the run then fails as
    // cancelled without a second request.
    tool->release.cancel();
    caller.join();
    EXPECT_TRUE(tool->finished.load());
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().to_string(), kCancelledByUser);
    EXPECT_EQ(requests().size(), 1u);
    expect_usable(*b.session);
  }
  {
    SCOPED_TRACE("an attachment run: cancel() does not reach it");
    fake_->reset();
    Built b = build(Inline::None);
    ASSERT_TRUE(b.session);
    Value slow = text_reply("A cat.");
    slow.insert("delay_ms", 300);
    script({slow});
    std::optional<Result<AgentResult, CodeError>> sent;
    std::thread caller([&] {
      sent.emplace(run(b.session->send_with_attachments("look", {{"\x89PNG", "image/png"}})));
    });
    await_requests(1);
    // False: an attachment run does not use the cancel slot, and it finishes with its answer.
    EXPECT_FALSE(run(b.session->cancel()));
    caller.join();
    ASSERT_TRUE(*sent) << sent->error().to_string();
    EXPECT_EQ((*sent)->text, "A cat.");
  }
  {
    SCOPED_TRACE("a stream whose events nobody reads: the run goes on to its end");
    fake_->reset();
    Built b = build(Inline::None);
    ASSERT_TRUE(b.session);
    Value slow = text_reply("y", 20);
    // Twenty paced deltas keep the run going after the receiver is dropped below.
    slow.insert("chunk_delay_ms", 10);
    script({slow});
    const TokenUsage before = b.session->total_usage();
    auto stream = run(b.session->stream("talk"));
    ASSERT_TRUE(stream);
    { auto gone = std::move(stream->events); }
    // The receiver was dropped in the block above, yet the run finishes and its clean-up task
    // completes.
    ASSERT_TRUE(run(stream->done.join()));
    EXPECT_EQ(requests().size(), 1u);
    // Only a run that finished adds its usage.
    EXPECT_GT(b.session->total_usage().total_tokens, before.total_tokens);
  }
}

// A provider that accepts the request and then says nothing fails each attempt at the idle
// deadline, as a transport error, retried as one: the run ends instead of waiting for ever.
TEST_F(CancelSteps, ASilentProviderFailsTheRunAtTheIdleDeadline) {
  // The HTTP client gives up after 200 ms without data, so a silent attempt fails quickly.
  AnthropicClient quick = AnthropicClient::create("sk-e2e", "claude-e2e")
                              .with_base_url(fake_->base_url())
                              .with_http(default_http_client(200ms));
  auto s = run(agent_->build_session(ws_.string(), std::make_shared<AnthropicClient>(quick), {}));
  ASSERT_TRUE(s) << s.error().to_string();
  const Value silent = Value::object({{"silent", true}});
  // Two attempts, each a stream plus its non-streaming fallback, make four silent requests.
  script({silent, silent, silent, silent});
  log::CaptureSink sink(std::string(kLlmHttpLogTarget) + "=warn");
  auto r = run((*s)->send("anyone?"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("LLM circuit breaker triggered: failed after 2 attempt(s)"),
            std::string::npos)
      << r.error().to_string();
  // Each attempt: the stream, then its non-streaming fallback.
  EXPECT_EQ(requests().size(), 4u);
  // Every timed-out connection was closed.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(fake_->wait_client_gone(i, 5s)) << i;
  std::vector<std::string> warned = messages_at(sink, log::Level::Warn, kLlmHttpLogTarget);
  ASSERT_EQ(warned.size(), 4u);
  // Each timeout is logged once as a warning naming the idle time and the endpoint; 200 ms shows
  // as "0.2 s".
  EXPECT_EQ(warned[0], "no data from the provider for 0.2 s at " + fake_->base_url() +
                           "/v1/messages");
  EXPECT_TRUE((*s)->history().empty());
}

}  // namespace
}  // namespace ovrin::code
