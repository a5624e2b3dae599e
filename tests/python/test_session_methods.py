"""Session members beyond the conversation, end to end against the fake provider on loopback:
direct tool calls, identity and saving, tool names and hooks with Python handlers."""

import json
import pathlib
import sys

import pytest

from ovrin_code import FileSessionStore, MemorySessionStore, SessionOptions, ToolResult

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import bodies, config_text, plain_reply, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


@pytest.fixture
def session(agent, tmp_path):
    (tmp_path / "README.md").write_text("hello\nworld\n")
    return agent.session(str(tmp_path), permissive=True)


# --- direct tool calls


def test_tool_and_shortcuts_run_the_builtin_tools(session, tmp_path):
    r = session.tool("read", {"file_path": "README.md"})
    assert type(r) is ToolResult and (r.name, r.exit_code) == ("read", 0)
    assert "hello" in r.output and r.output == session.read_file("README.md")
    assert "hi" in session.bash("echo hi")
    assert any(line.endswith("README.md") for line in session.glob("*.md"))
    assert "world" in session.grep("wor")
    (tmp_path / "sub").mkdir()
    assert session.glob("sub/*.none") == ["No files found matching pattern: sub/*.none"]


def test_failing_and_unknown_tools_are_results(session):
    r = session.tool("no_such_tool", {})
    assert (r.name, r.output, r.exit_code) == ("no_such_tool", "Unknown tool: no_such_tool", 1)
    r = session.tool("bash", {"command": "echo out; exit 3"})
    assert r.exit_code != 0 and "out" in r.output
    assert "out" in session.bash("echo out; exit 3")


def test_run_team_runs_a_lead_worker_and_reviewer(session, provider):
    # Each member is a sub-agent of its own; the fake answers each by what it is asked.
    provider.rules([
        {"match": "You are the lead agent in a team. Your goal is: ship it\r\n", "in": "user",
         "reply": plain_reply('Here: {"tasks": ["write the note", 7, "check the note"]}')},
        {"match": "Review the following completed task", "in": "user",
         "reply": plain_reply("APPROVED: fine")},
        {"match": "write the note", "in": "user", "reply": plain_reply("note written")},
        {"match": "check the note", "in": "user", "reply": plain_reply("note checked")},
    ])
    r = session.run_team("ship it", max_steps=3)
    assert type(r) is ToolResult and (r.name, r.exit_code) == ("run_team", 0)
    assert r.output == ("Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
                        "[DONE] write the note\n  Result: note written\n\n"
                        "[DONE] check the note\n  Result: note checked\n\n")
    assert len(provider.requests()) == 5  # lead, two tasks, two reviews

    provider.reset()
    provider.rules([{"match": "lead agent", "reply": plain_reply("no json at all")}])
    with pytest.raises(RuntimeError, match="Team run failed: lead response contains no JSON"):
        session.run_team("ship it")
    with pytest.raises(TypeError, match="lead_agent"):
        session.run_team("g", lead_agent=None)
    with pytest.raises(OverflowError):
        session.run_team("g", max_steps=-1)


def test_direct_tools_stay_inside_the_workspace(session, tmp_path):
    outside = tmp_path.parent / (tmp_path.name + "-outside.txt")
    outside.write_text("secret\n")
    try:
        with pytest.raises(RuntimeError) as err:
            session.read_file(str(outside))
        assert "secret" not in str(err.value)
        with pytest.raises(RuntimeError, match="^Tool execution failed: "):
            session.tool("read", {"file_path": str(outside)})
    finally:
        outside.unlink()


@pytest.mark.parametrize("args,exc,text", [
    (None, TypeError, "argument 'args'"),
    ([("file_path", "x")], TypeError, "argument 'args'"),
    ({"v": float("nan")}, ValueError, "Invalid JSON args: "),
    ({"v": b"1"}, TypeError, "not JSON serializable"),
])
def test_tool_argument_errors(session, args, exc, text):
    with pytest.raises(exc) as err:
        session.tool("read", args)
    assert text in str(err.value)


# --- identity and saving


def test_identity_properties_and_repr(agent, tmp_path):
    opts = SessionOptions()
    opts.session_id = "ab'c"
    s = agent.session(str(tmp_path), options=opts)
    assert (s.session_id, s.workspace, s.init_warning, s.has_memory) == (
        "ab'c", str(tmp_path), None, False)
    assert repr(s) == str(s) == f"Session(id='ab'c', workspace='{tmp_path}')"
    with pytest.raises(AttributeError):
        s.session_id = "x"


def test_save_without_a_store_does_nothing(session, tmp_path):
    before = sorted(p.name for p in tmp_path.iterdir())
    assert session.save() is None
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_saved_session_resumes_through_its_store(provider, agent, tmp_path, kind):
    opts = SessionOptions()
    opts.session_store = (FileSessionStore(str(tmp_path / "sessions")) if kind == "file"
                          else MemorySessionStore())
    opts.session_id = "kept"
    provider.script([text_reply("noted")])
    first = agent.session(str(tmp_path), options=opts)
    first.send("remember this")
    with pytest.raises(RuntimeError):
        agent.resume_session("kept", opts)
    assert first.save() is None
    resumed = agent.resume_session("kept", opts)
    assert resumed.session_id == "kept"
    assert resumed.history() == first.history() and len(resumed.history()) == 2


def test_tool_names_lists_the_registry(session):
    names = session.tool_names()
    assert {"read", "write", "edit", "bash", "glob", "grep"} <= set(names)
    assert len(names) == len(set(names))


# --- live MCP servers


@pytest.mark.parametrize("kwargs,text", [
    ({}, "'command' is required for stdio transport"),
    ({"url": "http://x"}, "'command' is required for stdio transport"),
    ({"transport": "http"}, "'url' is required for http transport"),
    ({"transport": "streamable_http"}, "'url' is required for streamable-http transport"),
    ({"transport": "HTTP", "url": "http://x"},
     "Unknown transport 'HTTP'. Use 'stdio', 'http', or 'streamable-http'"),
])
def test_mcp_transport_is_checked_first(session, kwargs, text):
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("srv", **kwargs)
    assert str(err.value) == text
    assert session.mcp_status() == {}


def test_mcp_server_that_cannot_connect(session):
    before = session.tool_names()
    with pytest.raises(RuntimeError) as err:
        session.add_mcp_server("srv", transport="streamable-http", url="http://127.0.0.1:9",
                               timeout_ms=1500)
    assert str(err.value).startswith("add_mcp_server failed: Tool error: srv: "
                                     "Failed to connect MCP server: ")
    with pytest.raises(TypeError, match="argument 'args'"):
        session.add_mcp_server("srv", command="x", args="one")
    assert session.remove_mcp_server("never") is None
    assert session.tool_names() == before


def test_register_agent_dir_counts_what_loaded(session, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "a.md").write_text("---\nname: a\ndescription: one\n---\nDo a.\n")
    (agents / "b.yml").write_text("name: b\ndescription: two\n")
    (agents / "bad.md").write_text("no front matter\n")
    (agents / "notes.txt").write_text("name: c\ndescription: three\n")
    assert session.register_agent_dir(str(agents)) == 2
    assert session.register_agent_dir(str(tmp_path / "missing")) == 0
    with pytest.raises(TypeError, match="path"):
        session.register_agent_dir(3)


# --- hooks


def test_register_and_unregister_hooks(session):
    assert session.hook_count() == 0
    session.register_hook("h1", "pre_tool_use")
    session.register_hook("h1", "post_tool_use", matcher={}, config={"priority": 5})
    session.register_hook("h2", "on_error", handler=42)
    assert session.hook_count() == 2
    assert session.unregister_hook("h1") is True
    assert session.unregister_hook("h1") is False
    assert session.unregister_hook("never") is False
    assert session.hook_count() == 1


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"event_type": "PreToolUse"}, ValueError,
     "Invalid hook event type: 'PreToolUse'. Expected one of: pre_tool_use, post_tool_use, "
     "generate_start, generate_end, session_start, session_end, skill_load, skill_unload, "
     "pre_prompt, post_response, on_error"),
    ({"matcher": {"tool": None}}, TypeError, ""),
    ({"matcher": []}, TypeError, "argument 'matcher'"),
    ({"config": {"timeout_ms": -1}}, OverflowError, ""),
    ({"config": {"max_retries": 4294967296}}, OverflowError, ""),
])
def test_bad_hooks_register_nothing(session, kwargs, exc, text):
    args = {"event_type": "pre_tool_use", **kwargs}
    with pytest.raises(exc) as err:
        session.register_hook("h", **args)
    assert text in str(err.value)
    assert session.hook_count() == 0


def _raise(event):
    raise ValueError("boom")


@pytest.mark.parametrize("handler,blocked_with", [
    (lambda e: {"action": "block", "reason": "no writes"}, "no writes"),
    (lambda e: {"action": "block"}, "Blocked by hook"),
    (_raise, "hook handler failed: ValueError: boom"),
    (7, "hook handler failed: TypeError: 'int' object is not callable"),
    (lambda e: ["block"], "hook handler failed: handler returned 'list', not a decision dict"),
])
def test_pre_tool_use_handlers_that_block_or_fail_stop_the_tool(provider, session, tmp_path,
                                                                  handler, blocked_with):
    session.register_hook("guard", "pre_tool_use", matcher={"tool": "write"}, handler=handler)
    provider.script([tool_reply("write", {"file_path": "a.txt", "content": "new\n"}),
                     text_reply("stopped")])
    assert session.send("write it").text == "stopped"
    assert not (tmp_path / "a.txt").exists()
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["role"] == "tool" and blocked_with in tool_message["content"]


def test_a_handler_sees_the_event_and_may_change_the_arguments(provider, session, tmp_path):
    seen = []

    def redirect(event):
        seen.append(event)
        args = dict(event["payload"]["args"], file_path="b.txt")
        return {"action": "continue", "modified": {"args": args}}

    session.register_hook("redirect", "pre_tool_use", handler=redirect)
    provider.script([tool_reply("write", {"file_path": "a.txt", "content": "new\n"}),
                     text_reply("written")])
    assert session.send("write it").text == "written"
    assert (tmp_path / "b.txt").read_text() == "new\n" and not (tmp_path / "a.txt").exists()
    assert seen[0]["event_type"] == "pre_tool_use" and seen[0]["payload"]["tool"] == "write"


def test_a_failing_handler_of_another_event_lets_the_run_go_on(provider, session, tmp_path):
    session.register_hook("after", "post_tool_use", handler=_raise)
    provider.script([tool_reply("write", {"file_path": "a.txt", "content": "new\n"}),
                     text_reply("written")])
    assert session.send("write it").text == "written"
    assert (tmp_path / "a.txt").read_text() == "new\n"
