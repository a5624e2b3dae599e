/*
 * Exercises HookEngine end to end: hooks are registered by id with a type, a priority and an
 * optional matcher, handlers are attached to those ids separately, and fire folds the answers of
 * the matching handlers into one HookResult. The helpers build a bash PreToolUse event, drive fire
 * to completion on the test runtime, and record through Calls which handlers ran, in what order.
 * The tests cover selection and ascending-priority order, the folding rules, missing handlers,
 * replacement and shared copies, background hooks, time-outs, oversized limits and the event
 * channel.
 */
#include "core/hooks/hook_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace hook_events;
using rt::testing::Gate;

// Every test event is a PreToolUse for tool "bash" in session "s1", so a hook whose matcher names
// another tool never runs for it.
HookEvent pre_bash(std::string command) {
  return PreToolUse{
      "s1", "bash", json::Value::object({{"command", std::move(command)}}), "/ws", {}};
}

// Runs the task returned by fire until it completes; fire borrows the event, and it outlives the
// task here because the caller holds it for the whole call.
HookResult fire(const HookEngine& engine, const HookEvent& event) {
  return rt::testing::run(engine.fire(event));
}

// Records the order in which handlers were called.
class Calls {
 public:
  // The handler appends its name under the mutex and returns the fixed response; may_block decides
  // whether the engine calls it inline (false) or on the blocking pool (true). The lambda captures
  // this, so the Calls object must outlive every handler it made.
  HookHandlerHandle answering(std::string name, HookResponse response, bool may_block = true) {
    return make_hook_handler(
        [this, name = std::move(name), response](const HookEvent&) {
          std::lock_guard lk(mu_);
          order_.push_back(name);
          return response;
        },
        may_block);
  }
  std::vector<std::string> order() const {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  // Mutable so that the const order() can lock it; handlers on the blocking pool append from other
  // threads.
  mutable std::mutex mu_;
  std::vector<std::string> order_;
};

// A priority of 100 by default, so a hook given no priority sorts after hooks given smaller
// numbers.
Hook hook(std::string id, HookEventType type, int32_t priority = 100) {
  HookConfig config;
  config.priority = priority;
  return Hook(std::move(id), type, config);
}

TEST(HookEngine, NoHooksIsNeutral) {
  HookEngine engine;
  EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::continue_());
  EXPECT_EQ(engine.debug_text(),
            "HookEngine { hooks_count: 0, handlers_count: 0, has_event_channel: false }");
}

// Of the five hooks, "post" has the wrong kind and "reads" matches only tool "read", so three are
// selected, by ascending priority: -5, 10, then the default 100.
TEST(HookEngine, SelectsByKindAndMatcherInPriorityOrder) {
  HookEngine engine;
  Calls calls;
  engine.register_hook(hook("default", HookEventType::PreToolUse));
  engine.register_hook(hook("early", HookEventType::PreToolUse, 10));
  engine.register_hook(hook("negative", HookEventType::PreToolUse, -5));
  engine.register_hook(hook("post", HookEventType::PostToolUse, 0));
  HookMatcher reads;
  reads.tool = "read";
  engine.register_hook(hook("reads", HookEventType::PreToolUse, 1).with_matcher(reads));
  for (const char* id : {"default", "early", "negative", "post", "reads"})
    engine.register_handler(id, calls.answering(id, HookResponse::continue_()));

  std::vector<std::string> ids;
  for (const Hook& h : engine.matching_hooks(pre_bash("ls"))) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"negative", "early", "default"}));

  EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::continue_());
  EXPECT_EQ(calls.order(), (std::vector<std::string>{"negative", "early", "default"}));
  // The counts include the two hooks that did not match, since registration does not depend on any
  // event.
  EXPECT_EQ(engine.debug_text(),
            "HookEngine { hooks_count: 5, handlers_count: 5, has_event_channel: false }");
}

TEST(HookEngine, FoldsAnswersInOrder) {
  const json::Value a = json::Value::object({{"a", 1}});
  const json::Value b = json::Value::object({{"b", 2}});
  struct Case {
    const char* what;
    std::vector<HookResponse> answers;  // by ascending priority
    HookResult result;
    size_t called;
  };
  // Hook i gets priority i * 10, so the answers run in list order; called is how many handlers ran
  // before the fold stopped. A block without reason reads "Blocked", and a retry without delay
  // waits 1000 ms.
  const std::vector<Case> cases = {
      {"last payload wins",
       {HookResponse::continue_(a), HookResponse::continue_(b)},
       HookResult::continue_(b),
       2},
      {"payload kept past a plain continue",
       {HookResponse::continue_(a), HookResponse::continue_()},
       HookResult::continue_(a),
       2},
      {"block stops",
       {HookResponse::block(), HookResponse::continue_(a)},
       HookResult::block("Blocked"),
       1},
      {"block drops pending",
       {HookResponse::continue_(a), HookResponse::block("no")},
       HookResult::block("no"),
       2},
      {"retry stops", {HookResponse::retry(), HookResponse::block()}, HookResult::retry(1000), 1},
      {"skip drops pending and stops",
       {HookResponse::continue_(a), HookResponse::skip(), HookResponse::block()},
       HookResult::continue_(),
       2},
  };
  for (const Case& c : cases) {
    HookEngine engine;
    Calls calls;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string id = "h" + std::to_string(i);
      // The priorities 0, 10, 20 keep the ids in list order, and no two cases share an engine.
      engine.register_hook(hook(id, HookEventType::PreToolUse, static_cast<int32_t>(i * 10)));
      // Alternate the inline and the blocking-pool paths.
      engine.register_handler(id, calls.answering(id, c.answers[i], i % 2 == 0));
    }
    EXPECT_EQ(fire(engine, pre_bash("ls")), c.result) << c.what;
    EXPECT_EQ(calls.order().size(), c.called) << c.what;
  }
}

// "orphan" never had a handler and "removed" lost its own, so both count as Continue; only "last"
// runs, and its payload 1 becomes the result.
TEST(HookEngine, MissingHandlerCountsAsContinue) {
  HookEngine engine;
  Calls calls;
  engine.register_hook(hook("orphan", HookEventType::PreToolUse, 1));
  engine.register_hook(hook("removed", HookEventType::PreToolUse, 2));
  engine.register_hook(hook("last", HookEventType::PreToolUse, 3));
  engine.register_handler("removed", calls.answering("removed", HookResponse::block()));
  engine.register_handler("last", calls.answering("last", HookResponse::continue_(1)));
  engine.unregister_handler("removed");
  EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::continue_(1));
  EXPECT_EQ(calls.order(), std::vector<std::string>{"last"});
  EXPECT_EQ(engine.hook_count(), 3u);  // handlers and hooks are independent
}

TEST(HookEngine, RegistrationReplacesAndRemoves) {
  HookEngine engine;
  EXPECT_FALSE(engine.listens_to(HookEventType::PreToolUse));
  engine.register_hook(hook("x", HookEventType::PreToolUse));
  EXPECT_TRUE(engine.listens_to(HookEventType::PreToolUse));
  // Registering under an existing id replaces the hook, so "x" moves from PreToolUse to OnError
  // and the count stays at 1.
  engine.register_hook(hook("x", HookEventType::OnError));
  EXPECT_EQ(engine.hook_count(), 1u);
  EXPECT_TRUE(engine.matching_hooks(pre_bash("ls")).empty());
  // What the caller may leave unbuilt: only the types no hook is registered for.
  EXPECT_FALSE(engine.listens_to(HookEventType::PreToolUse));
  EXPECT_TRUE(engine.listens_to(HookEventType::OnError));

  // Removing through the copy empties the original as well, and a second removal of the same id
  // finds nothing.
  HookEngine copy = engine;  // copies share their tables
  std::optional<Hook> removed = copy.unregister_hook("x");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event_type, HookEventType::OnError);
  EXPECT_EQ(engine.hook_count(), 0u);
  EXPECT_FALSE(engine.unregister_hook("x"));
}

// With async_execution the firing does not wait for the handler, so its block("late") never
// reaches the result.
TEST(HookEngine, BackgroundHookIsNotWaitedFor) {
  HookEngine engine;
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  HookConfig config;
  config.async_execution = true;
  engine.register_hook(Hook("bg", HookEventType::PreToolUse, config));
  engine.register_handler("bg", make_hook_handler([gate, finished](const HookEvent& e) {
                            EXPECT_EQ(*e.tool_name(), "bash");  // its own copy of the event
                            gate->wait();
                            finished->store(true);
                            return HookResponse::block("late");
                          }));
  {
    // The event dies at the end of this block while the handler is still waiting on the gate, so
    // the handler must work on its own copy.
    HookEvent event = pre_bash("ls");
    EXPECT_EQ(fire(engine, event), HookResult::continue_());
  }  // the handler still runs after the event is gone
  // The gate is still closed, so the handler cannot have finished yet.
  EXPECT_FALSE(finished->load());
  gate->open();
  EXPECT_TRUE(rt::testing::eventually([&] { return finished->load(); }));
}

TEST(HookEngine, TimeoutFiresWhileABlockingHandlerRunsAndItsLateAnswerIsIgnored) {
  HookEngine engine;
  Calls calls;
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  HookConfig slow;
  slow.priority = 1;
  // A 20 ms limit; the handler waits on release, which opens only after the first firing has
  // returned, so only the time-out can end that wait.
  slow.timeout_ms = 20;
  engine.register_hook(Hook("slow", HookEventType::PreToolUse, slow));
  engine.register_handler("slow", make_hook_handler([=](const HookEvent&) {
                            entered->arrive();
                            release->wait();
                            finished->store(true);
                            return HookResponse::block("too late");
                          }));
  engine.register_hook(hook("next", HookEventType::PreToolUse, 2));
  engine.register_handler("next", calls.answering("next", HookResponse::continue_(7)));

  // The firing ends although the handler is still blocked: the time-out really fired, the
  // block was not seen, and the hooks after it ran.
  EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::continue_(7));
  // Confirms the handler really started, so the result above came from a time-out, not from a
  // skipped hook.
  ASSERT_TRUE(entered->wait());
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(calls.order(), std::vector<std::string>{"next"});

  release->open();
  // Once release is open the next handler returns at once, within its 20 ms, so the second firing
  // sees its block and stops there.
  ASSERT_TRUE(rt::testing::eventually([&] { return finished->load(); }));
  // With the handler answering in time, its block is the result.
  EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::block("too late"));
}

TEST(HookEngine, TimeLimitsBeyondTheClocksRangeAreNoLimit) {
  // Both limits lie beyond the clock's range; if turned into a deadline by overflowing arithmetic
  // they could time the handler out at once, so getting the handler's block after 20 ms shows they
  // act as no limit.
  for (uint64_t limit_ms : {uint64_t{10'000'000'000'000}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(limit_ms);
    HookEngine engine;
    HookConfig config;
    config.timeout_ms = limit_ms;
    engine.register_hook(Hook("slow", HookEventType::PreToolUse, config));
    engine.register_handler("slow", make_hook_handler([](const HookEvent&) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              return HookResponse::block("answered");
                            }));
    EXPECT_EQ(fire(engine, pre_bash("ls")), HookResult::block("answered"));
  }
}

TEST(HookEngine, EventChannelGetsACopyAndAClosedOneIsIgnored) {
  // Capacity 4 is enough for the one event sent before the receiver is closed.
  auto [tx, rx] = rt::mpsc::channel<HookEvent>(4);
  HookEngine engine(std::move(tx));
  EXPECT_NE(engine.debug_text().find("has_event_channel: true"), std::string::npos);
  // The channel receives every firing, so the engine listens to every type even with no hooks
  // registered.
  EXPECT_TRUE(engine.listens_to(HookEventType::PreToolUse));  // the channel sees every firing
  HookEvent event = pre_bash("ls");
  EXPECT_EQ(fire(engine, event), HookResult::continue_());
  auto got = rt::testing::run(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, event);

  // After the receiver is closed the send fails, yet the firing still ends with the neutral
  // result.
  rx.close();
  EXPECT_EQ(fire(engine, event), HookResult::continue_());
}

}  // namespace
}  // namespace ovrin::code
