"""The tools keep to the workspace through the Python API: paths holding NUL, links to
folders outside, and configuration and agent files that are not regular files."""

import os
import pathlib
import sys

import pytest

from ovrin_code import Agent

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import bodies, config_text, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

NUL_READ = ("Failed to resolve path: Failed to resolve path: "
            "file name contained an unexpected NUL byte")


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / ".env").write_text("KEY=secret\n")
    (ws / "notes.md").write_text("notes\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "passwd").write_text("root needle\n")
    (ws / "etc").symlink_to(outside)
    return ws


@pytest.fixture
def session(agent, workspace):
    return agent.session(str(workspace), permissive=True)


@pytest.mark.parametrize("call,expected", [
    (lambda s: s.read_file(".env\0"), NUL_READ),
    (lambda s: s.tool("read", {"file_path": ".env\0"}).output, NUL_READ),
    (lambda s: s.tool("write", {"file_path": ".env\0x", "content": "pwned"}).output,
     "Failed to resolve path: Invalid path or parent directory doesn't exist: .env\0x"),
    (lambda s: s.tool("write", {"file_path": "notes.md\0.bak", "content": "pwned"}).output,
     "Failed to resolve path: Invalid path or parent directory doesn't exist: notes.md\0.bak"),
    (lambda s: s.glob("*\0/../*"),
     ["Workspace boundary check failed: cannot resolve path '*\0/../*' for tool 'glob'"]),
    (lambda s: s.tool("grep", {"pattern": "KEY", "path": ".env\0"}).output,
     "Workspace boundary check failed: cannot resolve path '.env\0' for tool 'grep'"),
])
def test_paths_holding_nul_are_refused_whole(session, workspace, call, expected):
    assert call(session) == expected
    assert (workspace / ".env").read_text() == "KEY=secret\n"
    assert (workspace / "notes.md").read_text() == "notes\n"


def test_the_models_write_to_a_path_holding_nul_changes_nothing(provider, session, workspace):
    provider.script([tool_reply("write", {"file_path": ".env\0x", "content": "pwned"}),
                     text_reply("done")])
    assert session.send("write it").text == "done"
    assert (workspace / ".env").read_text() == "KEY=secret\n"
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["content"] == (
        "Failed to resolve path: Invalid path or parent directory doesn't exist: .env\0x")


def test_a_link_to_a_folder_outside_is_never_entered(session):
    assert session.glob("**/*") == [".env", "etc", "notes.md", "3 file(s) found"]
    assert session.grep("needle") == "No matches found for pattern: needle"
    with pytest.raises(RuntimeError, match="escapes workspace"):
        session.glob("etc/*")


def test_files_that_are_not_regular_are_refused_without_waiting(agent, tmp_path):
    fifo = tmp_path / "agent.hcl"
    os.mkfifo(fifo)  # no writer: opening it to read would block
    with pytest.raises(RuntimeError, match=f"not a regular file: {fifo}"):
        Agent.create(str(fifo))
    agents = tmp_path / "agents"
    agents.mkdir()
    os.mkfifo(agents / "reviewer.md")
    session = agent.session(str(tmp_path))
    assert session.register_agent_dir(str(agents)) == 0


LONG_TO_LINK = "sub/" + "../sub/" * 800 + "../lnk"  # 5,610 characters, past PATH_MAX


@pytest.mark.parametrize("tool,args", [
    ("read", {"file_path": LONG_TO_LINK}),
    ("edit", {"file_path": LONG_TO_LINK, "old_string": "secret", "new_string": "pwned"}),
    ("patch", {"file_path": LONG_TO_LINK, "diff": "@@ -1 +1 @@\n-KEY=secret\n+pwned"}),
    ("write", {"file_path": "nonexist/../lnk", "content": "pwned"}),
])
def test_deny_rules_hold_the_file_the_tool_would_open(provider, agent, workspace, tool, args):
    (workspace / "sub").mkdir()
    (workspace / "lnk").symlink_to(".env")
    agents = workspace.parent / "agents"
    agents.mkdir()
    (agents / "careful.yaml").write_text(
        "name: careful\ndescription: Keeps away from .env\npermissions:\n"
        "  default_decision: allow\n  deny:\n"
        "    - Read(.env)\n    - Edit(.env)\n    - Patch(.env)\n    - Write(.env)\n")
    careful = agent.session_for_agent(str(workspace), "careful", agent_dirs=[str(agents)])
    provider.script([tool_reply(tool, args), text_reply("done")])
    assert careful.send("go").text == "done"
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["content"] == (
        f"Permission denied: Tool '{tool}' is blocked by permission policy.")
    assert (workspace / ".env").read_text() == "KEY=secret\n"
    assert not (workspace / "nonexist").exists()
