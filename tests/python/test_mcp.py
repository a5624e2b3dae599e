"""MCP servers end to end: the SDK's server and a scripted one as stdio children."""
import contextlib
import json
import os
import pathlib
import signal
import sys

import pytest

from ovrin_code import Agent

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_agent_session import config_text  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)
from test_children import gone, running  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
SDK_SERVER = str(FIXTURES / "mcp_sdk_server.py")
SCRIPTED = str(FIXTURES / "mcp_stdio_fixture.py")


@pytest.fixture
def session(agent, tmp_path):
    return agent.session(str(tmp_path), permissive=True)


def test_sdk_server_tools_through_the_session(session):
    pytest.importorskip("mcp")
    assert session.add_mcp_server("sdk", command=sys.executable, args=[SDK_SERVER],
                                  timeout_ms=20000) == 3
    names = [n for n in session.tool_names() if n.startswith("mcp__")]
    assert sorted(names) == ["mcp__sdk__add", "mcp__sdk__echo", "mcp__sdk__fail"]
    r = session.tool("mcp__sdk__echo", {"text": "héllo"})
    assert (r.output, r.exit_code) == ("héllo", 0)
    assert session.tool("mcp__sdk__add", {"a": 2, "b": 40}).output == "42"
    failed = session.tool("mcp__sdk__fail", {"reason": "nope"})
    assert failed.exit_code == 1 and "fail" in failed.output
    assert session.mcp_status() == {"sdk": {"connected": True, "tool_count": 3, "error": None}}
    session.remove_mcp_server("sdk")
    assert not [n for n in session.tool_names() if n.startswith("mcp__")]
    assert session.mcp_status() == {"sdk": {"connected": False, "tool_count": 0, "error": None}}


def test_a_server_that_dies_gives_clear_errors(session):
    assert session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "mortal"],
                                  timeout_ms=600000) == 4
    r = session.tool("mcp__fx__echo", {"text": "up"})
    assert r.output == "up"
    # The server exits during the call: the call ends at once, not at its time limit.
    r = session.tool("mcp__fx__exit", {})
    assert (r.output, r.exit_code) == ("MCP tool error: Response channel closed", 1)
    r = session.tool("mcp__fx__echo", {"text": "again"})
    assert r.output == "MCP tool error: Transport not connected"
    assert session.mcp_status()["fx"] == {"connected": False, "tool_count": 4, "error": None}


def test_a_call_the_server_never_answers_ends_at_its_time_limit(session):
    # A limit of 0 acts as 1 s.
    assert session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "hang:tools/call"],
                                  timeout_ms=0) == 3
    r = session.tool("mcp__fx__echo", {"text": "lost"})
    assert (r.output, r.exit_code) == ("MCP tool error: MCP request timed out after 1s", 1)
    assert session.mcp_status()["fx"]["connected"] is True


def test_a_server_that_stops_reading_holds_no_call_past_its_limit(session):
    import time
    assert session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "deaf:3600"],
                                  timeout_ms=1000) == 3
    started = time.monotonic()
    # A line bigger than the pipe, then a small call behind it: each ends at its own limit.
    for text in ["x" * (2 << 20), "small"]:
        r = session.tool("mcp__fx__echo", {"text": text})
        assert (r.output, r.exit_code) == ("MCP tool error: MCP request timed out after 1s", 1)
    assert time.monotonic() - started < 10  # two limits of 1 s, with slack for a slow machine


@pytest.mark.parametrize("args,text", [
    ([SCRIPTED, "die:initialize"], "Response channel closed"),
    ([SCRIPTED, "hang:tools/list"], "MCP request timed out after 1s"),
])
def test_a_server_that_fails_to_connect(session, args, text):
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("fx", command=sys.executable, args=args, timeout_ms=0)
    assert str(err.value) == ("add_mcp_server failed: Tool error: fx: "
                              "Failed to connect MCP server: " + text)
    assert session.mcp_status() == {"fx": {"connected": False, "tool_count": 0, "error": text}}
    assert not [n for n in session.tool_names() if n.startswith("mcp__")]


def test_only_the_tools_registered_are_counted(session):
    # The only tool has no usable input schema: it is not offered, so none was registered.
    assert session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "schemaless"]) == 0
    assert not [n for n in session.tool_names() if n.startswith("mcp__")]


def test_an_unreadable_oauth_block_is_a_line_of_init_warning(provider, tmp_path):
    # Without auth_url and redirect_uri the block does not read: the server connects without a
    # token, and each session says so.
    servers = json.dumps([{"name": "g", "transport": "stdio", "command": sys.executable,
                           "args": [SCRIPTED],
                           "oauth": {"token_url": "http://127.0.0.1:9/token", "client_id": "me",
                                     "client_secret": "oauth-secret", "scopes": ["a"]}}])
    agent = Agent.create(config_text(provider) + f"mcp_servers = {servers}\n")
    for _ in range(2):
        s = agent.session(str(tmp_path), permissive=True)
        assert s.init_warning == ("Unreadable MCP OAuth settings ignored for server 'g' "
                                  "(missing field `auth_url`): it connects without a token")
        assert s.tool("mcp__g__echo", {"text": "still here"}).output == "still here"
    fine = json.dumps([{"name": "g", "transport": "stdio", "command": sys.executable,
                        "args": [SCRIPTED],
                        "oauth": {"auth_url": "a", "token_url": "t", "client_id": "me",
                                  "redirect_uri": "r", "access_token": "static"}}])
    agent = Agent.create(config_text(provider) + f"mcp_servers = {fine}\n")
    assert agent.session(str(tmp_path), permissive=True).init_warning is None


def test_a_server_name_with_double_underscores_is_refused(session):
    with pytest.raises(RuntimeError, match=r'Invalid MCP server name: a__b \(it may not contain "__"\)'):
        session.add_mcp_server("a__b", command=sys.executable, args=[SCRIPTED])


def test_global_servers_and_refresh(provider, tmp_path):
    servers = json.dumps([{"name": "g", "transport": "stdio", "command": sys.executable,
                           "args": [SCRIPTED, "normal"]}])
    agent = Agent.create(config_text(provider) + f"mcp_servers = {servers}\n")
    s = agent.session(str(tmp_path), permissive=True)
    assert {"mcp__g__echo", "mcp__g__add", "mcp__g__big"} <= set(s.tool_names())
    assert s.tool("mcp__g__echo", {"text": "global"}).output == "global"
    agent.refresh_mcp_tools()
    assert "mcp__g__echo" in agent.session(str(tmp_path), permissive=True).tool_names()


def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def sdk_http_server(request):
    """The SDK's server over HTTP (the kind given by the test's parameter) in a child process."""
    import socket
    import subprocess
    import time
    pytest.importorskip("mcp")
    port = _free_port()
    child = subprocess.Popen([sys.executable, SDK_SERVER, request.param, str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert child.poll() is None and time.monotonic() < deadline, "server did not start"
            time.sleep(0.05)
    yield port
    child.kill()
    child.wait()


@pytest.mark.parametrize("sdk_http_server", ["streamable-http"], indirect=True)
def test_sdk_streamable_http_server(session, sdk_http_server):
    url = f"http://127.0.0.1:{sdk_http_server}/mcp/"
    assert session.add_mcp_server("web", transport="streamable-http", url=url,
                                  headers={"X-Client": "tests"}, timeout_ms=20000) == 3
    assert session.tool("mcp__web__echo", {"text": "über"}).output == "über"
    assert session.tool("mcp__web__add", {"a": 1, "b": 2}).output == "3"
    assert session.mcp_status()["web"] == {"connected": True, "tool_count": 3, "error": None}
    session.remove_mcp_server("web")
    assert session.mcp_status()["web"]["connected"] is False


@pytest.mark.parametrize("sdk_http_server", ["sse"], indirect=True)
def test_sdk_sse_server_does_not_fit_and_fails_fast(session, sdk_http_server):
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("old", transport="http", url=f"http://127.0.0.1:{sdk_http_server}",
                               timeout_ms=20000)
    assert str(err.value).endswith("MCP server returned HTTP 404 Not Found: Not Found")


LOGGING_CHILD = r"""
import json, sys
from http.server import BaseHTTPRequestHandler
sys.path.insert(0, sys.argv[4])
from loopback_server import LoopbackServer
from ovrin_code import Agent

seen = []

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        # A client may close as soon as it has a complete answer; a write of an empty body
        # after that fails with EPIPE and the server prints a traceback to stderr.
        if data:
            self.wfile.write(data)

    def do_GET(self):
        self._answer(405, "")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/token":
            return self._answer(200, json.dumps({"access_token": "tok-secret-8",
                                                 "token_type": "bearer"}))
        seen.append(self.headers.get("Authorization"))
        self._answer(500, "nope", "text/plain")

config, workspace, scripted = sys.argv[1:4]
with LoopbackServer(Handler) as web:
    agent = Agent.create(config.replace("WEB", web.url))
    s = agent.session(workspace, permissive=True)
    out = {"live": s.add_mcp_server("live", command=sys.executable, args=[scripted, "normal"],
                                    env={"API_KEY": "env-secret-6"}, timeout_ms=20000)}
    s.remove_mcp_server("live")
    try:
        s.add_mcp_server("web2", transport="streamable-http", url=web.url + "/mcp",
                         headers={"X-Api-Key": "hdr-secret-7"}, timeout_ms=5000)
    except RuntimeError as e:
        out["web2"] = str(e)
    try:
        s.add_mcp_server("leaky2", transport="http", url=sys.argv[5], timeout_ms=5000)
    except RuntimeError as e:
        out["leaky2"] = str(e)
    out["status"] = s.mcp_status()
    out["seen"] = seen
print(json.dumps(out))
"""

SECRETS = ["hdr-secret-1", "env-secret-2", "arg-secret-3", "arg-secret-4", "oauth-secret-5",
           "env-secret-6", "hdr-secret-7", "tok-secret-8", "url-secret-9", "url-secret-10"]
# Nothing listens on port 1 of the loopback.
LEAKY_URL = "http://mcp-user:url-secret-9@127.0.0.1:1/mcp?api_key=url-secret-10&v=2"
LEAKY_SHOWN = "http://***@127.0.0.1:1/mcp?api_key=***&v=***"


def test_logs_of_connect_failure_and_disconnect_show_no_secret(provider, tmp_path):
    import subprocess
    servers = json.dumps([
        {"name": "bad", "transport": "stdio", "command": "/nonexistent/mcp-server",
         "args": ["--api-key", "arg-secret-3", "--token=arg-secret-4"],
         "env": {"MY_TOKEN": "env-secret-2"}},
        {"name": "web", "transport": "streamable-http", "url": "WEB/mcp",
         "headers": {"X-Auth": "hdr-secret-1"},
         "oauth": {"auth_url": "WEB/auth", "token_url": "WEB/token", "client_id": "me",
                   "client_secret": "oauth-secret-5", "scopes": ["all"],
                   "redirect_uri": "WEB/back"}},
        {"name": "good", "transport": "stdio", "command": sys.executable,
         "args": [SCRIPTED, "normal"], "env": {"MY_TOKEN": "env-secret-2"}},
        {"name": "leaky", "transport": "streamable-http", "url": LEAKY_URL},
    ])
    config = config_text(provider) + f"mcp_servers = {servers}\n"
    ran = subprocess.run([sys.executable, "-c", LOGGING_CHILD, config, str(tmp_path), SCRIPTED,
                          str(FIXTURES), LEAKY_URL], env=dict(os.environ, OVRIN_LOG="trace"),
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    # Each line: time stamp, level, "target: message", then the fields.
    lines = [line.split(None, 1)[1].strip() for line in ran.stderr.splitlines() if line.strip()]
    manager, client, api = ("ovrin_code_core::mcp::manager", "ovrin_code_core::mcp::client",
                            "ovrin_code_core::agent_api")
    for expected in [
        f"INFO {manager}: Registered MCP server: good",
        f"INFO {client}: MCP client 'good' initialized with server 'fixture' v0.1",
        f"INFO {manager}: MCP server 'good' connected with 3 tools",
        f"INFO {manager}: MCP server 'live' disconnected",
    ]:
        assert expected in lines, expected
    failures = [line for line in lines
                if line.startswith(f"WARN {api}: Failed to connect to MCP server — skipping")]
    assert len(failures) == 3, failures
    assert ('server="bad" error="Failed to spawn MCP server: /nonexistent/mcp-server '
            r'[\"--api-key\", \"[REDACTED]\", \"--token=[REDACTED]\"]') in failures[0]
    assert ('server="web" error="MCP server returned HTTP 500 Internal Server Error: nope"'
            in failures[1])
    # A URL with a password and a key in its query shows masked wherever it is shown.
    assert f'server="leaky" error="Streamable HTTP POST to {LEAKY_SHOWN} failed' in failures[2]
    assert any(line.startswith(f"INFO {api}: MCP server added to live session") for line in lines)
    out = json.loads(ran.stdout)
    # The token was fetched and sent, and the live server's error names the status only.
    assert out["seen"][0] == "Bearer tok-secret-8"
    assert out["web2"] == ("add_mcp_server failed: Tool error: web2: Failed to connect MCP server: "
                           "MCP server returned HTTP 500 Internal Server Error: nope")
    assert out["status"]["web"]["error"] == "MCP server returned HTTP 500 Internal Server Error: nope"
    assert out["status"]["leaky"]["error"] == f"Streamable HTTP POST to {LEAKY_SHOWN} failed"
    shown = f"HTTP request to {LEAKY_SHOWN} failed"  # the "/message" joins the last value
    assert out["leaky2"] == ("add_mcp_server failed: Tool error: leaky2: Failed to connect MCP "
                             "server: " + shown)
    assert out["status"]["leaky2"]["error"] == shown
    for secret in SECRETS:
        assert secret not in ran.stderr, secret
        assert secret not in json.dumps(out["status"]) + out["web2"] + out["leaky2"], secret


def _ends(pid):
    """Whether `pid` ends within gone()'s wait; one still running then is killed. One seen gone
    is left alone: it may have been reaped and its pid given to another process."""
    if gone(pid):
        return True
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)
    return False


ORPHAN_CHILD = r"""
import sys
from ovrin_code import Agent
config, workspace, scripted = sys.argv[1:4]
s = Agent.create(config).session(workspace, permissive=True)
s.add_mcp_server("fx", command=sys.executable, args=[scripted, "orphan"], timeout_ms=20000)
print(s.tool("mcp__fx__helper", {}).output, flush=True)
"""


def test_a_helper_the_server_started_with_setsid_ends_with_remove_and_with_the_interpreter(
        session, provider, tmp_path):
    assert session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "orphan"],
                                  timeout_ms=20000) == 4
    helper = int(session.tool("mcp__fx__helper", {}).output)
    assert running(helper)
    try:
        session.remove_mcp_server("fx")
    finally:
        ended = _ends(helper)
    assert ended

    import subprocess
    ran = subprocess.run([sys.executable, "-c", ORPHAN_CHILD, config_text(provider), str(tmp_path),
                          SCRIPTED], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert _ends(int(ran.stdout))


def test_a_server_that_kills_its_parent_leaves_no_helper(session):
    # The server's parent is its reaper; killed, it still sets nothing the server started free.
    session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED, "parricide"],
                           timeout_ms=20000)
    helper = int(session.tool("mcp__fx__helper", {}).output)
    try:
        assert _ends(helper)
    finally:
        session.remove_mcp_server("fx")


def _children(pid: int) -> set[int]:
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listing:
            found.update(int(p) for p in listing.read().split())
    return found


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        return next(int(line.split()[1]) for line in rollup if line.startswith("Rss:"))


def test_the_reaper_of_a_server_keeps_none_of_the_hosts_memory(session):
    # The server's process tree is held by a forked copy of this process; the pages this
    # process had when it started it, and writes later, must not stay with that copy.
    ballast = bytearray(256 << 20)
    for at in range(0, len(ballast), 4096):
        ballast[at] = 1
    before = _children(os.getpid())
    session.add_mcp_server("fx", command=sys.executable, args=[SCRIPTED], timeout_ms=20000)
    try:
        (reaper,) = _children(os.getpid()) - before
        for at in range(0, len(ballast), 4096):
            ballast[at] = 2
        assert _rss_kib(reaper) < 64 << 10
    finally:
        session.remove_mcp_server("fx")
