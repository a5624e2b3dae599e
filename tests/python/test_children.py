"""No process a bash call starts outlives the call, nor the interpreter that made it: not one in
a new session, behind a double fork or under nohup, whether the command ends, times out, or is
still running when its stream goes or the interpreter exits."""

import pathlib
import subprocess
import sys
import threading
import time

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import config_text, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

# Each starts a process outside the shell's process group that writes its pid to "pid".
ESCAPES = {
    "setsid": "setsid sh -c 'echo $$ > pid; exec sleep 300' >/dev/null 2>&1 &",
    "double fork": "( ( sh -c 'echo $$ > pid; exec sleep 300' & ) & ) >/dev/null 2>&1;",
    "nohup": "nohup sh -c 'echo $$ > pid; exec sleep 300' >/dev/null 2>&1 &",
}
UNTIL_STARTED = " while [ ! -s pid ]; do :; done;"


def running(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):  # gone before or during the read
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def gone(pid, seconds=30):
    deadline = time.monotonic() + seconds
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def started_pid(workspace, seconds=30):
    path = pathlib.Path(workspace) / "pid"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        text = path.read_text() if path.exists() else ""
        if text.endswith("\n"):
            return int(text)
        time.sleep(0.01)
    raise AssertionError("the command never started its process")


@pytest.mark.parametrize("escape", ESCAPES)
@pytest.mark.parametrize("ending", ["command ends", "timeout"])
def test_a_bash_call_leaves_no_process(agent, tmp_path, escape, ending):
    session = agent.session(str(tmp_path), permissive=True)
    tail = " cat pid" if ending == "command ends" else " cat pid; sleep 300"
    r = session.tool("bash", {"command": ESCAPES[escape] + UNTIL_STARTED + tail,
                              "timeout": 5000})
    pid = started_pid(tmp_path)
    assert str(pid) in r.output
    assert (r.exit_code == 0) == (ending == "command ends")
    assert gone(pid)


# The command's parent is its reaper, and the command may signal it.
ATTACKS = {
    "stops its parent": " kill -STOP $PPID; cat pid; sleep 300",
    "kills its parent": " cat pid; kill -9 $PPID; sleep 300",
}


@pytest.mark.parametrize("attack", ATTACKS)
def test_a_bash_call_that_stops_or_kills_its_reaper_ends_and_leaves_no_process(
        agent, tmp_path, attack):
    session = agent.session(str(tmp_path), permissive=True)
    results = []
    command = ESCAPES["setsid"] + UNTIL_STARTED + ATTACKS[attack]
    call = threading.Thread(daemon=True, target=lambda: results.append(
        session.tool("bash", {"command": command, "timeout": 3000})))
    call.start()
    pid = started_pid(tmp_path)
    call.join(60)  # far beyond the call's own 3 s
    assert results, "the call outlived its time limit"
    assert str(pid) in results[0].output
    assert results[0].exit_code != 0
    assert gone(pid)


CHILD = r"""
import gc, sys, threading
from ovrin_code import Agent
mode, config, workspace, command = sys.argv[1:]
session = Agent.create(config).session(workspace, permissive=True)
if mode == "daemon thread":
    threading.Thread(target=session.bash, args=(command,), daemon=True).start()
else:
    stream = session.stream("go")
    if mode == "deleted stream":
        del stream
        gc.collect()
print("started", flush=True)
sys.stdin.readline()  # the parent has seen the process start
"""


@pytest.mark.parametrize("mode", ["daemon thread", "open stream", "deleted stream"])
@pytest.mark.parametrize("escape", ["setsid", "double fork"])
def test_interpreter_exit_ends_running_calls(provider, tmp_path, mode, escape):
    command = ESCAPES[escape] + UNTIL_STARTED + " sleep 300"
    provider.script([tool_reply("bash", {"command": command})])
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, mode, config_text(provider), str(tmp_path), command],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        pid = started_pid(tmp_path)
        assert running(pid)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    assert gone(pid)
