// Harness round trips: 10,000 pre_action decisions fired through the harness executor, each
// against a reference measured in the same run with the same stand-in harness:
// - stdio: the executor over the harness's standard streams, against a blocking line client
//   doing the same exchanges with the harness answering over a bare TCP socket (bar 1.5x);
// - WebSocket: the executor over ws://, against the `websockets` synchronous client doing the
//   same exchanges with the same server (bar 1.0x); the bare-socket ratio is printed too.
// Usage: vesk_bench [round_trips]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/hooks/vesk_hook_executor.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/proc/run.hpp"
#include "platform/proc/spawn.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

using namespace ovrin;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vesk_bench: %s\n", why.c_str());
  std::exit(1);
}

code::HookEvent pre_action() {
  return code::hook_events::PreToolUse{
      "s", "bash", json::Value::object({{"command", "ls -la"}}), "/work", {"read", "grep"}};
}

// A harness server mode; its port once listening. Ends with the object.
struct Server {
  std::unique_ptr<proc::Child> child;
  int port = 0;

  explicit Server(const char* mode) {
    proc::Command c("python3", {OVRIN_VESK_HARNESS, mode});
    c.stderr_mode = proc::Stdio::inherit;
    auto spawned = proc::spawn(c);
    if (!spawned) fail(spawned.error().message());
    child = std::move(*spawned);
    proc::LineReader out(child->take_stdout());
    auto line = rt::block_on(out.next());
    if (!line || !*line || !**line || (***line).rfind("PORT ", 0) != 0) fail("no port");
    port = std::stoi((***line).substr(5));
  }
};

rt::Task<int> fire_many(std::shared_ptr<const code::VeskHookExecutor> exec, int n) {
  int continued = 0;
  const code::HookEvent event = pre_action();
  for (int i = 0; i < n; ++i) {
    code::HookResult r = co_await exec->fire(event);
    if (r.is_continue()) ++continued;
  }
  co_return continued;
}

// Context switches of this process (all its threads) so far.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// The executor's time for n round trips; its context switches per round trip into `switches`.
double executor_seconds(vesk::VeskTransportConfig config, int n, double& switches) {
  auto exec = rt::block_on(code::VeskHookExecutor::create(std::move(config)));
  if (!exec || !*exec) fail("harness not reached: " + (exec ? (*exec).error().to_string() : ""));
  const long cs0 = context_switches();
  auto t0 = Clock::now();
  auto continued = rt::block_on(fire_many(**exec, n));
  double s = seconds_since(t0);
  switches = static_cast<double>(context_switches() - cs0) / n;
  if (!continued || *continued != n) fail("a decision was not an allow");
  return s;
}

// The same exchanges over a bare socket: build and write the request line, read and parse the
// reply line, blocking.
double bare_socket_seconds(int port, int n) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  auto exchange = [&](const std::string& method, json::Value params) {
    std::string line = *vesk::write_envelope(vesk::VeskRequest::make(method, std::move(params)));
    line += '\n';
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
    for (;;) {
      if (auto lf = pending.find('\n'); lf != std::string::npos) {
        auto reply = vesk::read_response(std::string_view(pending).substr(0, lf));
        if (!reply) fail("bad reply");
        pending.erase(0, lf + 1);
        return;
      }
      char buf[8192];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) fail("read");
      pending.append(buf, static_cast<size_t>(got));
    }
  };
  exchange("vesk/handshake", json::to_value(vesk::HandshakeRequest::make("s", "a")));
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto out = code::vesk_event_of(pre_action());
    vesk::VeskEvent e{out->type, "s", "a", vesk::event_timestamp(time::UtcTime{}), 0,
                      std::move(out->payload), std::nullopt};
    exchange("vesk/event", json::to_value(e));
  }
  double s = seconds_since(t0);
  ::close(fd);
  return s;
}

constexpr const char* kWebSocketsClient = R"(
import json, sys, time, uuid
from websockets.sync.client import connect
url, n = sys.argv[1], int(sys.argv[2])
def request(method, params):
    return json.dumps({"jsonrpc": "2.0", "id": str(uuid.uuid4()), "method": method,
                       "params": params}, separators=(",", ":"))
payload = {"arguments": {"command": "ls -la"}, "recent_tools": ["read", "grep"],
           "tool": "bash", "working_directory": "/work"}
with connect(url, compression=None) as ws:
    ws.send(request("vesk/handshake", {"agent_id": "a"}))
    ws.recv()
    t0 = time.perf_counter()
    for _ in range(n):
        ws.send(request("vesk/event", {"agent_id": "a", "depth": 0, "event_type": "pre_action",
                                       "payload": payload, "session_id": "s",
                                       "timestamp": "2026-01-01T00:00:00+00:00"}))
        json.loads(ws.recv())
    print(time.perf_counter() - t0)
)";

double websockets_client_seconds(int port, int n) {
  proc::Command c("python3", {"-c", kWebSocketsClient,
                              "ws://127.0.0.1:" + std::to_string(port) + "/", std::to_string(n)});
  c.stderr_mode = proc::Stdio::inherit;
  auto child = proc::spawn(c);
  if (!child) fail(child.error().message());
  auto out = rt::block_on(proc::output(**child));
  if (!out || !*out || !(**out).status.success()) fail("the websockets client failed");
  return std::stod((**out).stdout_text);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;

  Server tcp("--tcp");
  double bare = bare_socket_seconds(tcp.port, n);
  double stdio_switches = 0;
  double stdio = executor_seconds(
      vesk::StdioTransportConfig{"python3", {OVRIN_VESK_HARNESS, "--stdio"}}, n, stdio_switches);
  std::printf("stdio:     %d round trips %.3f s, bare TCP line client %.3f s, ratio %.2f (bar 1.5); "
              "%.2f context switches per round trip\n",
              n, stdio, bare, stdio / bare, stdio_switches);

  Server ws("--ws");
  double reference = websockets_client_seconds(ws.port, n);
  double ws_switches = 0;
  double ours = executor_seconds(
      vesk::WebSocketTransportConfig{"ws://127.0.0.1:" + std::to_string(ws.port) + "/", std::nullopt}, n,
      ws_switches);
  std::printf("websocket: %d round trips %.3f s, websockets sync client %.3f s, ratio %.2f (bar 1.0); "
              "against the bare TCP line client %.2f; %.2f context switches per round trip\n",
              n, ours, reference, ours / reference, ours / bare, ws_switches);
  std::printf("stdio %s its bar, websocket %s its bar\n", stdio / bare <= 1.5 ? "within" : "over",
              ours / reference <= 1.0 ? "within" : "over");
  return 0;
}
