// Test helpers: the scripted harness (tests/fixtures/vesk_harness.py) started in one of its
// modes, with the file it records every received message into. Test-only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/uuid.hpp"
#include "platform/json/value.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/proc/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "vesk/client.hpp"

namespace ovrin::vesk::testing {

struct HarnessRecord {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vesk-record-" + uuid_v4() + ".jsonl");
  ~HarnessRecord() { std::filesystem::remove(path); }

  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The harness's arguments for `mode` ("--stdio", "--http", ...) with scenarios and decisions.
inline std::vector<std::string> harness_args(const HarnessRecord& record, std::string mode,
                                             std::vector<std::string> scenarios = {},
                                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args{OVRIN_VESK_HARNESS, std::move(mode), "--record", record.path};
  for (auto& s : scenarios) args.insert(args.end(), {"--scenario", s});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A server mode of the harness, running until the object goes; `port` once it listens.
class HarnessServer {
 public:
  explicit HarnessServer(std::vector<std::string> args) {
    proc::Command command("python3", std::move(args));
    command.stderr_mode = proc::Stdio::inherit;
    auto child = proc::spawn(command);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    reader_ = std::make_unique<proc::LineReader>(child_->take_stdout());
    auto line = rt::testing::run(reader_->next());
    if (!line || !*line || (*line)->rfind("PORT ", 0) != 0) {
      throw std::runtime_error("the harness did not start");
    }
    port = std::stoi((*line)->substr(5));
  }

  int port = 0;

  // Ends the harness now (killed and reaped).
  void stop() {
    child_->kill();
    (void)rt::testing::run(child_->wait());
  }

 private:
  std::unique_ptr<proc::Child> child_;
  std::unique_ptr<proc::LineReader> reader_;
};

// One event, by default with a small payload.
inline rt::Task<Result<Decision, VeskError>> send(
    std::shared_ptr<const VeskClient> c, VeskEventType t,
    json::Value payload = json::Value::object({{"k", "v"}})) {
  co_return co_await c->send_event(t, std::move(payload));
}

// One event too big for the harness's buffers, sent without waiting for a decision.
inline rt::Task<Result<Decision, VeskError>> send_big(std::shared_ptr<const VeskClient> c) {
  json::Value payload = json::Value::object({{"blob", std::string(16 << 20, 'x')}});
  co_return co_await c->send_event(VeskEventType::PostAction, std::move(payload));
}

// The steps of reaching a harness, in order, and how a table row ends the run at one of them.
enum class Step { connect, handshake, event };
enum class Ending { fails, cancelled };

// One row of a transport's step table: the harness as `scenarios` make it, the step that ends
// the run and how, the beginning of the error it must give, and what one more event of
// `later_kind` gives afterwards ("" not tried, "allow" a decision, else the error's beginning).
struct StepCase {
  const char* name;
  std::vector<std::string> scenarios;
  Step step;
  Ending ending;
  std::string error;
  std::string later;
  bool ended = false;      // the harness is ended just before the step
  bool big_event = false;  // the event is send_big's
  VeskEventType later_kind = VeskEventType::PreAction;
};

// What a transport's table supplies for one row.
struct StepHooks {
  VeskTransportConfig config;
  // Ends the harness and waits until the client has seen it go (client null before connect).
  std::function<void(const std::shared_ptr<const VeskClient>&)> end_harness;
  // For a cancel: the step has reached the harness and is waiting on it.
  std::function<bool(Step)> under_way;
  // Text no error may show (the token).
  std::string secret;
};

inline void expect_error(const StepHooks& hooks, const VeskError& e, const std::string& start) {
  EXPECT_THAT(e.to_string(), ::testing::StartsWith(start));
  if (!hooks.secret.empty()) {
    EXPECT_THAT(e.to_string(), ::testing::Not(::testing::HasSubstr(hooks.secret)));
  }
}

// A step may take the transport's 10 s limit, never more; a cancel ends it at once.
inline constexpr auto kStepLimit = std::chrono::seconds(12);
inline constexpr auto kCancelLimit = std::chrono::seconds(5);

// Plays one step; its value when it succeeds and the run goes on.
template <class T>
std::optional<T> play_step(const StepCase& c, Step s, const StepHooks& hooks,
                           rt::Task<Result<T, VeskError>> task) {
  if (s == c.step && c.ending == Ending::cancelled) {
    rt::JoinHandle<Result<T, VeskError>> running = rt::spawn(std::move(task));
    EXPECT_TRUE(rt::testing::eventually([&] { return hooks.under_way(s); })) << "not under way";
    running.abort();
    auto ended = rt::block_on(rt::timeout(kCancelLimit, running.join()));
    EXPECT_TRUE(ended && *ended) << "the cancel did not end the step";
    if (ended && *ended) {
      EXPECT_FALSE(**ended) << "the step finished before its cancel";
      if (!**ended) {
        EXPECT_EQ((**ended).error().kind, rt::JoinErrorKind::cancelled);
      }
    }
    return std::nullopt;
  }
  auto r = rt::block_on(rt::timeout(kStepLimit, std::move(task)));
  if (!r || !*r) {
    ADD_FAILURE() << "the step ran past its limit";
    return std::nullopt;
  }
  Result<T, VeskError>& outcome = **r;
  if (s == c.step) {
    if (outcome) {
      ADD_FAILURE() << "the step succeeded";
    } else {
      expect_error(hooks, outcome.error(), c.error);
    }
    return std::nullopt;
  }
  if (!outcome) {
    ADD_FAILURE() << "an earlier step failed: " << outcome.error().to_string();
    return std::nullopt;
  }
  return std::move(*outcome);
}

// Runs connect, handshake and event until the row's step, then its later event. The client
// when connect succeeded.
// Plays `body` for every case at once, each on a thread of its own: rows that wait out the 10 s
// reply limit then cost one limit together instead of one each.
template <std::size_t N, typename Body>
void for_each_case_at_once(const StepCase (&cases)[N], const Body& body) {
  std::vector<std::thread> players;
  players.reserve(N);
  for (const StepCase& c : cases) players.emplace_back([&body, &c] { body(c); });
  for (std::thread& p : players) p.join();
}

inline std::shared_ptr<const VeskClient> run_steps(const StepCase& c, const StepHooks& hooks) {
  SCOPED_TRACE(c.name);
  if (c.ended && c.step == Step::connect) hooks.end_harness(nullptr);
  auto client = play_step(c, Step::connect, hooks, VeskClient::connect(hooks.config));
  if (!client) return nullptr;
  if (c.ended && c.step == Step::handshake) hooks.end_harness(*client);
  if (play_step(c, Step::handshake, hooks, (*client)->handshake())) {
    if (c.ended && c.step == Step::event) hooks.end_harness(*client);
    play_step(c, Step::event, hooks,
              c.big_event ? send_big(*client) : send(*client, VeskEventType::PreAction));
  }
  if (!c.later.empty()) {
    auto r = rt::block_on(rt::timeout(kStepLimit, send(*client, c.later_kind)));
    EXPECT_TRUE(r && *r) << "the later event ran past its limit";
    if (r && *r) {
      const Result<Decision, VeskError>& later = **r;
      if (c.later == "allow") {
        EXPECT_TRUE(later) << later.error().to_string();
      } else {
        EXPECT_FALSE(later);
        if (!later) {
          expect_error(hooks, later.error(), c.later);
        }
      }
    }
  }
  return *client;
}

}  // namespace ovrin::vesk::testing
