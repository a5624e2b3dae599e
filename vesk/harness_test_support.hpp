// Test helpers: the scripted harness (tests/fixtures/vesk_harness.py) started in one of its
// modes, with the file it records every received message into. Test-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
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

}  // namespace ovrin::vesk::testing
