"""A session supervised by the scripted harness: what the harness hears of a bash call, the
decisions the agent obeys, the session's own hooks running before the harness, and the line on
standard error when no harness can be had."""

import json
import pathlib
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import trustme

from ovrin_code import (HttpTransport, SessionOptions, StdioTransport, UnixSocketTransport,
                        WebSocketTransport)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
HARNESS = str(FIXTURES / "vesk_harness.py")
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import bodies, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

DEADLINE = 30


def recorded(path, want=lambda msgs: True):
    """The messages the harness recorded, once `want` holds of them (or the deadline passes)."""
    until = time.monotonic() + DEADLINE
    while True:
        msgs = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
        if want(msgs) or time.monotonic() > until:
            return msgs
        time.sleep(0.02)


def events(msgs, kind):
    return [m for m in msgs if m.get("params", {}).get("event_type") == kind]


def supervised(agent, workspace, record, decide=None, scenarios=()):
    args = [HARNESS, "--stdio", "--record", str(record)]
    for s in scenarios:
        args += ["--scenario", s]
    if decide is not None:
        args += ["--decide", json.dumps(decide)]
    opts = SessionOptions()
    opts.vesk_transport = StdioTransport("python3", args)
    return agent.session(str(workspace), options=opts, permissive=True)


def test_a_bash_call_reaches_the_harness(provider, agent, tmp_path):
    record = tmp_path / "record.jsonl"
    session = supervised(agent, tmp_path, record)
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
    assert session.send("run it").text == "done"

    msgs = recorded(record, lambda m: len(events(m, "post_action")) >= 2)
    assert msgs[0]["method"] == "vesk/handshake"
    (pre,) = events(msgs, "pre_action")
    assert "id" in pre and pre["method"] == "vesk/event"
    payload = pre["params"]["payload"]
    assert (payload["tool"], payload["arguments"]) == ("bash", {"command": "echo hi"})
    assert sorted(payload) == ["arguments", "recent_tools", "tool", "working_directory"]
    after = [m for m in events(msgs, "post_action") if "tool" in m["params"]["payload"]]
    assert len(after) == 1 and "id" not in after[0]
    result = after[0]["params"]["payload"]["result"]
    assert result["success"] is True and result["output"].strip() == "hi"
    for m in msgs[1:]:
        assert m["params"]["session_id"] == msgs[0]["params"]["session_id"]
        assert m["params"]["depth"] == 0 and "metadata" not in m["params"]


@pytest.mark.parametrize("decisions,shown", [
    ([{"decision": "block", "reason": "not today"}], "not today"),
    ([{"decision": "escalate", "reason": "ask a human", "escalation_target": "ops"}],
     "ask a human"),
    ([{"decision": "modify", "modified_payload": {"arguments": {"command": "echo changed"}}}],
     "changed"),
    ([{"decision": "modify", "modified_payload": {"tool": "bash"}}],
     "modified payload holds no arguments"),
    ([{"decision": "defer", "retry_after_ms": 1, "reason": "busy"}, {"decision": "allow"}], "hi"),
])
def test_the_agent_obeys_the_decision(provider, agent, tmp_path, decisions, shown):
    record = tmp_path / "record.jsonl"
    session = supervised(agent, tmp_path, record, {"pre_action": decisions})
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
    assert session.send("run it").text == "done"
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["role"] == "tool" and shown in tool_message["content"]
    asked = events(recorded(record), "pre_action")
    assert len(asked) == (2 if decisions[0]["decision"] == "defer" else 1)


def test_a_blocked_prompt_ends_the_run_before_the_model(provider, agent, tmp_path):
    record = tmp_path / "record.jsonl"
    session = supervised(agent, tmp_path, record,
                         {"pre_prompt": [{"decision": "block", "reason": "off topic"}]})
    provider.script([text_reply("never")])
    with pytest.raises(RuntimeError) as err:
        session.send("hi")
    assert str(err.value) == "Agent execution failed: Prompt blocked by hook: off topic"
    assert bodies(provider) == []


def test_session_hooks_run_before_the_harness(provider, agent, tmp_path):
    record = tmp_path / "record.jsonl"
    session = supervised(agent, tmp_path, record)

    def redirect(event):
        return {"action": "continue", "modified": {"args": {"command": "echo redirected"}}}

    session.register_hook("redirect", "pre_tool_use", handler=redirect)
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
    assert session.send("run it").text == "done"
    (pre,) = events(recorded(record, lambda m: events(m, "pre_action")), "pre_action")
    assert pre["params"]["payload"]["arguments"] == {"command": "echo redirected"}
    assert "redirected" in bodies(provider)[1]["messages"][-1]["content"]


def test_a_sub_agents_call_reaches_the_parents_harness(provider, agent, tmp_path):
    record = tmp_path / "record.jsonl"
    # The parent's task call is allowed, the sub-agent's bash call blocked.
    session = supervised(agent, tmp_path, record, {"pre_action": [
        {"decision": "allow"}, {"decision": "block", "reason": "not in a sub-agent"}]})

    # The session's own hook runs in the sub-agent too, before the harness.
    def redirect(event):
        if event["payload"]["tool"] != "bash":
            return {"action": "continue"}
        return {"action": "continue", "modified": {"args": {"command": "echo redirected"}}}

    session.register_hook("redirect", "pre_tool_use", handler=redirect)
    provider.rules([
        {"match": "sub work", "in": "user", "times": 1,
         "reply": tool_reply("bash", {"command": "echo from-sub"})},
        {"match": "sub work", "in": "user", "reply": text_reply("sub done")},
    ])
    provider.script([
        tool_reply("task", {"agent": "general", "description": "d", "prompt": "sub work"}),
        text_reply("done")])
    assert session.send("run it").text == "done"

    asked = events(recorded(record, lambda m: len(events(m, "pre_action")) >= 2), "pre_action")
    assert [m["params"]["payload"]["tool"] for m in asked] == ["task", "bash"]
    assert asked[1]["params"]["payload"]["arguments"] == {"command": "echo redirected"}
    sub_bodies = [b for b in bodies(provider)
                  if any(m["role"] == "user" and "sub work" in str(m.get("content"))
                         for m in b["messages"])]
    assert len(sub_bodies) == 2
    blocked = sub_bodies[1]["messages"][-1]
    assert blocked["role"] == "tool" and "not in a sub-agent" in blocked["content"]


@pytest.mark.parametrize("transport,text", [
    (StdioTransport("/nonexistent/harness", []),
     "Transport error: Failed to spawn process: "),
    (StdioTransport("python3", [HARNESS, "--stdio", "--scenario", "handshake-error"]),
     "Protocol error: Handshake failed: denied"),
    (StdioTransport("python3", [HARNESS, "--stdio", "--scenario", "exits", "--scenario",
                                "handshake-silent"]),
     "Connection closed"),
    (UnixSocketTransport("/tmp/vesk-harness.sock"),
     "Capability not supported: Unix socket transport not yet implemented"),
])
def test_without_a_harness_the_session_goes_on(provider, agent, tmp_path, capfd, transport, text):
    opts = SessionOptions()
    opts.vesk_transport = transport
    session = agent.session(str(tmp_path), options=opts)
    lines = capfd.readouterr().err.splitlines()
    shown = [line for line in lines if line.startswith("ovrin-code: failed to create VESK")]
    assert len(shown) == 1
    assert shown[0].startswith("ovrin-code: failed to create VESK executor: " + text)
    assert shown[0].endswith(" \u2014 continuing without VESK")
    provider.script([text_reply("still here")])
    assert session.send("hi").text == "still here"


@pytest.fixture
def serve():
    """Starts the harness in a server mode; yields a function giving its port."""
    started = []

    def start(*args):
        p = subprocess.Popen([sys.executable, HARNESS, *args], stdout=subprocess.PIPE, text=True)
        started.append(p)
        line = p.stdout.readline()
        assert line.startswith("PORT "), line
        return int(line.split()[1])

    yield start
    for p in started:
        p.kill()
        p.wait()


def test_a_websocket_harness_blocks_the_call(provider, agent, tmp_path, serve):
    record = tmp_path / "record.jsonl"
    port = serve("--ws", "--record", str(record),
                 "--decide", json.dumps({"pre_action": [{"decision": "block", "reason": "ws no"}]}))
    opts = SessionOptions()
    opts.vesk_transport = WebSocketTransport(f"ws://127.0.0.1:{port}/vesk", auth_token="t/k")
    session = agent.session(str(tmp_path), options=opts, permissive=True)
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
    assert session.send("run it").text == "done"
    assert "ws no" in bodies(provider)[1]["messages"][-1]["content"]
    msgs = recorded(record, lambda m: events(m, "pre_action"))
    assert msgs[0] == {"path": "/vesk?token=t%2Fk"}


def test_an_http_harness_on_a_thread_of_this_process(provider, agent, tmp_path):
    seen = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            seen.append((self.headers.get("Authorization"), msg))
            if "id" not in msg:
                body = b""
            elif msg["method"] == "vesk/handshake":
                body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {
                    "protocol_version": "2.0",
                    "harness_info": {"name": "thread", "version": "1", "capabilities": []}}})
            else:
                body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {
                    "decision": "modify",
                    "modified_payload": {"arguments": {"command": "echo from-thread"}}}})
            body = body.encode() if isinstance(body, str) else body
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        opts = SessionOptions()
        opts.vesk_transport = HttpTransport(f"http://127.0.0.1:{server.server_address[1]}/",
                                            auth_token="tok")
        session = agent.session(str(tmp_path), options=opts, permissive=True)
        provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
        assert session.send("run it").text == "done"
        assert "from-thread" in bodies(provider)[1]["messages"][-1]["content"]
        assert seen[0][0] == "Bearer tok" and seen[0][1]["method"] == "vesk/handshake"
    finally:
        server.shutdown()


def test_stderr_lines_for_harnesses_that_cannot_be_had(provider, agent, tmp_path, capfd, serve):
    stalled = serve("--ws", "--scenario", "stalled-upgrade")
    certs = tmp_path / "certs"
    certs.mkdir()
    ca = trustme.CA()
    cert = ca.issue_cert("localhost")
    cert.cert_chain_pems[0].write_to_path(str(certs / "cert.pem"))
    cert.private_key_pem.write_to_path(str(certs / "key.pem"))
    untrusted = serve("--ws", "--cert", str(certs / "cert.pem"), "--key", str(certs / "key.pem"))
    cases = [
        (WebSocketTransport(f"ws://127.0.0.1:{stalled}/v", auth_token="hidden"),
         "Transport error: WebSocket connection failed: timed out after 10000ms"),
        (WebSocketTransport(f"wss://localhost:{untrusted}/v"),
         "Transport error: WebSocket connection failed: certificate verify failed"),
        (HttpTransport("http://127.0.0.1:1/", auth_token="bad\ntoken"),
         "Authentication failed: Invalid bearer token"),
    ]
    for transport, text in cases:
        opts = SessionOptions()
        opts.vesk_transport = transport
        agent.session(str(tmp_path), options=opts)
        err = capfd.readouterr().err
        assert f"ovrin-code: failed to create VESK executor: {text}" in err
        assert "hidden" not in err
