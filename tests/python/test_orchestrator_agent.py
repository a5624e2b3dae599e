"""Orchestrators over a real Agent against the fake provider on loopback: tool events with their
arguments, external tasks of a sub-agent's lane queue, many Python threads on one orchestrator,
a team run whose member session calls a Python hook while another thread asks for the board,
and Ctrl-C in the blocking methods (a real SIGINT to a child interpreter)."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from ovrin_code import (Orchestrator, SessionQueueConfig, SubAgentConfig, Team, TeamConfig,
                        TeamRunner)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from test_agent_session import plain_reply, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)
from test_orchestrator import DEADLINE, drain, eventually  # noqa: E402

CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def spawn(o, workspace, **kwargs):
    return o.spawn_subagent(SubAgentConfig("general", "run it", permissive=True,
                                           workspace=str(workspace), **kwargs))


def tool_message(provider):
    last = json.loads(provider.requests()[-1]["body"])["messages"]
    return [m for m in last if m["role"] == "tool"][-1]["content"]


def test_tool_events_carry_their_arguments(provider, agent, tmp_path):
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("all done")])
    o = Orchestrator.create(agent)
    h = spawn(o, tmp_path)
    assert h.wait() == "all done"
    events = drain(h.events())
    started = [e for e in events if e["event_type"] == "tool_execution_started"]
    completed = [e for e in events if e["event_type"] == "tool_execution_completed"]
    assert [(e["tool_name"], e["args"]) for e in started] == [("bash", {"command": "echo hi"})]
    assert (completed[0]["result"], completed[0]["exit_code"]) == ("hi\n", 0)
    assert events[-1]["event_type"] == "sub_agent_completed" and events[-1]["output"] == "all done"
    assert dict(o.get_all_states())[h.id] == 'Completed { success: true, output: "all done" }'


def external_queue():
    q = SessionQueueConfig()
    q.set_lane_handler("execute", "external", 10_000)
    return q


@pytest.mark.parametrize("answer,reaches", [
    ({"success": True, "result": json.dumps({"output": "remote"})}, "remote"),
    ({"success": True, "result": "not json"}, None),
    ({"success": False}, "External task failed"),
    ({"success": False, "error": "it broke"}, "it broke"),
])
def test_external_tasks_of_a_sub_agent_lane(provider, agent, tmp_path, answer, reaches):
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("all done")])
    o = Orchestrator.create(agent)
    h = spawn(o, tmp_path, lane_config=external_queue())
    [task] = eventually(lambda: o.pending_external_tasks_for(h.id), "a parked task")
    assert list(task) == ["task_id", "command_type", "payload", "lane"]
    assert (task["command_type"], json.loads(task["payload"]), task["lane"]) == (
        "bash", {"command": "echo hi"}, "Execute")
    with pytest.raises(TypeError, match="^argument 'result': 'dict' object cannot be converted to 'PyString'$"):
        o.complete_external_task(h.id, task["task_id"], True, {"output": "x"})
    assert o.pending_external_tasks_for(h.id) == [task]  # still waiting
    assert o.pending_external_tasks_for("subagent-9") == []
    assert o.complete_external_task("subagent-9", task["task_id"], True) is False
    assert o.complete_external_task(h.id, task["task_id"], **answer) is True
    assert o.complete_external_task(h.id, task["task_id"], True) is False
    assert h.wait() == "all done"
    content = tool_message(provider)
    if reaches is None:
        assert "remote" not in content and "not json" not in content
    else:
        assert reaches in content


def test_ten_threads_on_one_orchestrator():
    o = Orchestrator.create()
    errors, outputs = [], []

    def work(i):
        try:
            h = o.spawn_subagent(SubAgentConfig("general", f"job {i}"))
            if i % 2:
                o.pause_subagent(h.id)
                o.get_active_activities()
                o.resume_subagent(h.id)
            o.list_subagents()
            o.get_subagent_info(h.id)
            outputs.append(h.wait())
            o.wait_all()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(10)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(DEADLINE)
    assert errors == [] and len(outputs) == 10
    assert sorted(i.id for i in o.list_subagents()) == sorted(f"subagent-{n}" for n in range(1, 11))
    assert o.active_count() == 0


def test_a_board_request_during_a_run_whose_member_calls_python(provider, agent, tmp_path):
    provider.rules([{"match": "You are the lead agent in a team.", "in": "user",
                     "reply": plain_reply('{"tasks": ["one", "two"]}')},
                    {"match": "Review the following completed task", "in": "user",
                     "reply": plain_reply("APPROVED")},
                    {"match": "", "in": "user", "reply": plain_reply("done")}])
    asking, calls = threading.Event(), []

    def hook(event):
        calls.append(event)
        # The first call holds the run until the main thread is on its way to the board.
        if len(calls) == 1:
            asking.wait(DEADLINE)
        return None

    session = agent.session(str(tmp_path), permissive=True)
    session.register_hook("watch", "pre_prompt", handler=hook)
    team = Team("t", TeamConfig(poll_interval_ms=10))
    for member, role in (("lead", "lead"), ("w", "worker"), ("r", "reviewer")):
        team.add_member(member, role)
    runner = TeamRunner(team)
    for member in ("lead", "w", "r"):
        runner.bind_session(member, session)
    results = []
    run = threading.Thread(target=lambda: results.append(runner.run_until_done("go")))
    run.start()
    eventually(lambda: calls, "the hook's first call")
    asking.set()
    board = runner.task_board()  # waits for the run, which needs the interpreter lock meanwhile
    run.join(DEADLINE)
    assert not run.is_alive()
    assert len(results[0].done_tasks) == 2 and board.stats() == (0, 0, 0, 2, 0)
    assert len(calls) >= 5  # lead, two tasks, two reviews


# --- Ctrl-C

CHILD = r"""
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
import sys, time
sys.path.insert(0, {fixtures!r})
from ovrin_code import Agent, Orchestrator, SubAgentConfig, Team, TeamRunner
from fake_provider import FakeProvider

def interrupted(call):
    print("ready", flush=True)
    start = time.monotonic()
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted %.3f" % (time.monotonic() - start), flush=True)

which = sys.argv[1]
if which in ("wait", "wait_all"):
    o = Orchestrator.create()
    h = o.spawn_subagent(SubAgentConfig("general", "p"))
    o.pause_subagent(h.id)
    interrupted(h.wait if which == "wait" else o.wait_all)
    # The sub-agent was only waited on: it goes on when resumed.
    h.resume()
    print("after", h.wait().startswith("Placeholder result"), flush=True)
elif which == "recv":
    o = Orchestrator.create()
    h = o.spawn_subagent(SubAgentConfig("general", "p"))
    o.pause_subagent(h.id)
    while h.state() != "Paused":
        time.sleep(0.01)
    s = h.events()
    while s.recv(0) is not None:
        pass
    interrupted(lambda: s.recv(60_000))
    h.resume()
    e = s.recv(10_000)  # the stream goes on where it was
    print("after", e["event_type"] == "control_signal_received", flush=True)
else:
    with FakeProvider() as p:
        p.script([{{"silent": True}}])
        agent = Agent.create('default_model = "openai/gpt-4o"\nproviders {{\n name = "openai"\n'
                             ' api_key = "sk-test"\n base_url = "%s/v1"\n models {{ id = "gpt-4o" }}\n}}\n' % p.url)
        runner = TeamRunner.create(agent, ".")
        runner.add_lead("general")
        interrupted(lambda: runner.run_until_done("goal"))
        start = time.monotonic()
        runner.task_board()  # the run's mutex was released
        print("after", time.monotonic() - start < 5, flush=True)
"""


@pytest.mark.parametrize("which", ["wait", "wait_all", "recv", "run_until_done"])
def test_sigint_interrupts_within_a_second(which):
    code = CHILD.format(fixtures=str(HERE.parent / "fixtures"))
    proc = subprocess.Popen([sys.executable, "-c", code, which], stdout=subprocess.PIPE, text=True,
                            env=CHILD_ENV)
    try:
        assert proc.stdout.readline().strip() == "ready"
        threading.Event().wait(0.3)  # the interrupt must work wherever the call is
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        assert line[0] == "interrupted", line
        assert time.monotonic() - sent < 1.0
        assert proc.stdout.readline().split() == ["after", "True"]
        assert proc.wait(DEADLINE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_blocking_calls_from_a_lane_callable_run(agent, tmp_path):
    # A lane command's callable runs on the blocking pool, where nothing waits on it but its
    # submitter.
    session = agent.session(str(tmp_path), queue_config=SessionQueueConfig())
    team, o = Team("t"), Orchestrator.create()
    board = team.task_board()

    def callback():
        return [team.member_count(), o.active_count(), o.wait_all(), repr(TeamRunner(team)),
                board.post("quick", "lead")]

    assert session.submit("query", callback) == [0, 0, None, "TeamRunner(...)", "task-1"]
    assert repr(team) == "Team(consumed)"


def test_a_tool_call_in_progress_shows_as_calling_tool(provider, agent, tmp_path):
    gate = tmp_path / "go"
    command = f"while [ ! -e {gate} ]; do sleep 0.01; done; echo through"
    provider.script([tool_reply("bash", {"command": command}), text_reply("all done")])
    o = Orchestrator.create(agent)
    h = spawn(o, tmp_path)

    def calling():
        pairs = o.get_active_activities()
        return pairs and pairs[0][1].activity_type == "calling_tool" and pairs[0][1]

    activity = eventually(calling, "the tool call")
    assert json.loads(activity.data) == {"args": {"command": command}, "tool_name": "bash"}
    assert activity.data.startswith('{"args":{') and '"tool_name":"bash"}' in activity.data
    info = o.get_subagent_info(h.id)
    assert info.state == "Running" and info.current_activity.activity_type == "calling_tool"
    gate.touch()
    assert h.wait() == "all done"
