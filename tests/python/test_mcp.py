"""MCP servers end to end: the SDK's server and a scripted one as stdio children."""
import json
import pathlib
import sys

import pytest

from ovrin_code import Agent

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_agent_session import config_text  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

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
