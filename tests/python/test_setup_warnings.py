"""What a session was configured with and set-up could not make: each facility named on a line
of init_warning, a save that cannot reach its store failing with the store's error, and a
harness that goes away after set-up failing open."""

import pathlib
import sys

import pytest

from ovrin_code import Agent, FileMemoryStore, FileSessionStore, SessionOptions, StdioTransport

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
HARNESS = str(FIXTURES / "vesk_harness.py")
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import config_text, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


def not_a_directory(path):
    return f"Failed to create session directory: {path}: Not a directory (os error 20)"


def test_each_facility_left_out_is_a_line_and_save_fails(agent, tmp_path, capfd):
    blocked = tmp_path / "file"
    blocked.write_text("x")
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(blocked / "memory"))
    opts.session_store = FileSessionStore(str(blocked / "sessions"))
    opts.vesk_transport = StdioTransport("/nonexistent/harness", [])
    session = agent.session(str(tmp_path), options=opts)

    lines = session.init_warning.split("\n")
    assert len(lines) == 3, lines
    assert lines[0].startswith("Failed to create file memory store: ")
    assert lines[1] == "Failed to create file session store: " + not_a_directory(
        blocked / "sessions")
    assert lines[2].startswith(
        "Failed to create VESK executor: Transport error: Failed to spawn process: ")
    assert lines[2].endswith(" \u2014 continuing without VESK")
    # The line on standard error stays as it was.
    assert "ovrin-code: failed to create VESK executor: " in capfd.readouterr().err

    with pytest.raises(RuntimeError) as err:
        session.save()
    assert str(err.value) == "Save failed: " + not_a_directory(blocked / "sessions")
    assert blocked.read_text() == "x"


def test_a_sessions_dir_that_cannot_be_made(provider, tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("x")
    agent = Agent.create(config_text(provider) + f'\nsessions_dir = "{blocked / "sessions"}"\n')
    session = agent.session(str(tmp_path))
    assert session.init_warning == (
        "Failed to create session store from sessions_dir: " + not_a_directory(
            blocked / "sessions"))
    with pytest.raises(RuntimeError, match="^Save failed: Failed to create session directory: "):
        session.save()


def test_a_harness_that_goes_away_after_set_up_fails_open(provider, agent, tmp_path):
    opts = SessionOptions()
    opts.vesk_transport = StdioTransport("python3", [HARNESS, "--stdio", "--scenario", "exits"])
    session = agent.session(str(tmp_path), options=opts, permissive=True)
    assert session.init_warning is None
    provider.script([tool_reply("bash", {"command": "echo ran > out.txt"}), text_reply("done")])
    assert session.send("go").text == "done"
    assert (tmp_path / "out.txt").read_text() == "ran\n"
