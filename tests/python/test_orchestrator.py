"""Orchestrator, SubAgentHandle and SubAgentEventStream in placeholder mode (no Agent): the class
forms, ids, state texts, inspection lists, the event replay, pause/resume/cancel through both
paths, waiting, the closed control channel and the limit of 50 active sub-agents."""

import threading
import time

import pytest

import ovrin_code
from ovrin_code import AgentSlot, Orchestrator, SubAgentConfig

DEADLINE = 20.0

PLACEHOLDER_TAGS = (["sub_agent_started", "sub_agent_state_changed"]
                    + ["tool_execution_started", "sub_agent_progress"] * 5
                    + ["sub_agent_state_changed", "sub_agent_completed"])


def eventually(pred, what="condition"):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.01)
    raise AssertionError(f"{what} not reached before the deadline")


def raises_now(fn, exc=RuntimeError):
    try:
        fn()
    except exc as e:
        return str(e)
    return None


def config(agent_type="general", prompt="do it"):
    return SubAgentConfig(agent_type, prompt)


def drain(stream):
    events = []
    while (e := stream.recv(0)) is not None:
        events.append(e)
    return events


# --- class forms

# name, doc start, text signature (None: no constructor)
FORMS = [
    ("Orchestrator", "Agent Orchestrator for main-sub agent coordination.", None),
    ("SubAgentHandle", "SubAgent handle for control and monitoring.", None),
    ("SubAgentEventStream", "SubAgent event stream for monitoring sub-agent events.", None),
    ("SubAgentInfo", "SubAgent information with metadata and current activity.", None),
    ("SubAgentActivity", "SubAgent activity type.", None),
    ("SubAgentConfig", "SubAgent configuration for orchestrator.",
     "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, "
     "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
     "skill_dirs=None, lane_config=None)"),
    ("AgentSlot", "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
     "When `role` is None the slot describes a standalone subagent.\n"
     'Valid role values: "lead", "worker", "reviewer".',
     "(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
     "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, "
     "skill_dirs=None, lane_config=None)"),
    ("Team", "Multi-agent team coordinator.\n\nCreate the team, add members, then pass it to "
     "`TeamRunner` to execute.", "(name, config=None)"),
    ("TeamConfig", "Team configuration.\n\nArgs:\n    max_tasks: Maximum concurrent tasks on the "
     "board (default: 50)", "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)"),
    ("TeamTaskBoard", "Shared task board for team coordination.", None),
    ("TeamTask", "A task on the team board (read-only snapshot).", None),
    ("TeamRunner", "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
     "The team is consumed on construction (it cannot be used after creating a runner).", "(team)"),
    ("TeamRunResult", "Result returned by `TeamRunner.run_until_done()`.", None),
]


@pytest.mark.parametrize("name,doc,signature", FORMS)
def test_class_forms(name, doc, signature):
    cls = getattr(ovrin_code, name)
    assert cls.__doc__.startswith(doc)
    assert cls.__text_signature__ == signature
    if signature is None:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()


METHOD_SIGNATURES = {
    "create": "(agent=None)", "spawn_subagent": "($self, config)", "spawn": "($self, slot)",
    "run_team": "($self, goal, workspace, slots)", "active_count": "($self)",
    "list_subagents": "($self)", "get_subagent_info": "($self, id)",
    "get_active_activities": "($self)", "get_all_states": "($self)",
    "pause_subagent": "($self, id)", "resume_subagent": "($self, id)",
    "cancel_subagent": "($self, id)", "wait_all": "($self)",
    "pending_external_tasks_for": "($self, subagent_id)",
    "complete_external_task": "($self, subagent_id, task_id, success, result=None, error=None)",
}


def test_orchestrator_methods_in_order_with_signatures():
    names = [n for n in vars(Orchestrator) if not n.startswith("_")]
    assert names == list(METHOD_SIGNATURES)
    for name, sig in METHOD_SIGNATURES.items():
        assert getattr(Orchestrator, name).__text_signature__ == sig
    assert Orchestrator.create.__doc__.startswith("Create a new orchestrator.\n\nArgs:\n    agent:")
    assert Orchestrator.wait_all.__doc__ == "Wait for all SubAgents to complete."


def test_create_forms_and_reprs():
    for o in (Orchestrator.create(), Orchestrator.create(None), Orchestrator.create(agent=None)):
        assert repr(o) == "Orchestrator(...)"
    with pytest.raises(TypeError, match="^argument 'agent': 'str' object cannot be converted to 'Agent'$"):
        Orchestrator.create("agent")
    o = Orchestrator.create()
    h = o.spawn_subagent(config())
    assert repr(h) == "SubAgentHandle(...)"
    assert repr(h.events()) == "SubAgentEventStream(...)"
    with pytest.raises(TypeError):
        h.state(1)
    h.cancel()


def test_argument_errors_name_the_argument():
    o = Orchestrator.create()
    cases = [
        (lambda: o.spawn_subagent(AgentSlot("general", "p")),
         "argument 'config': 'AgentSlot' object cannot be converted to 'SubAgentConfig'"),
        (lambda: o.spawn(config()), "argument 'slot': 'SubAgentConfig' object cannot be converted to 'AgentSlot'"),
        (lambda: o.pause_subagent(7), "argument 'id'"),
        (lambda: o.get_subagent_info(5), "argument 'id'"),
        (lambda: o.run_team("g", "/w", "slots"), "argument 'slots': Can't extract `str` to `Vec`"),
        (lambda: o.run_team("g", "/w", 3), "argument 'slots': 'int' object cannot be converted to 'Sequence'"),
        (lambda: o.run_team("g", "/w", [config()]), "argument 'slots': 'SubAgentConfig' object cannot be "
                                                    "converted to 'AgentSlot'"),
        (lambda: o.complete_external_task("s", "t", 1), "argument 'success'"),
        (lambda: o.complete_external_task("s", "t", True, {"a": 1}),
         "argument 'result': 'dict' object cannot be converted to 'PyString'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value).startswith(text)
    with pytest.raises(TypeError):
        o.get_subagent_info()
    with pytest.raises(TypeError):
        o.wait_all(1)


def test_an_empty_orchestrator():
    o = Orchestrator.create()
    assert o.active_count() == 0
    assert o.get_all_states() == [] and o.list_subagents() == [] and o.get_active_activities() == []
    assert o.get_subagent_info("subagent-1") is None
    assert o.wait_all() is None
    assert o.pending_external_tasks_for("subagent-1") == []
    assert o.complete_external_task("subagent-1", "t", True) is False
    for method in (o.pause_subagent, o.resume_subagent, o.cancel_subagent):
        prefix = method.__name__.split("_")[0].capitalize()
        with pytest.raises(RuntimeError, match=f"^{prefix} failed: SubAgent 'subagent-99' not found$"):
            method("subagent-99")
    with pytest.raises(RuntimeError, match="^Team run failed: run_team requires a real Agent "
                                           r"\(use from_agent\(\)\)$"):
        o.run_team("goal", "/w", [AgentSlot("general", "p", role="lead")])


def test_a_placeholder_run_from_spawn_to_replay():
    o = Orchestrator.create()
    first = o.spawn_subagent(SubAgentConfig("general", "p", description="d", parent_id="root"))
    second = o.spawn(AgentSlot("explore", "p", role="lead"))
    assert (first.id, second.id) == ("subagent-1", "subagent-2")
    assert first.state() in ("Initializing", "Running")
    live = first.events()
    out = first.wait()
    assert out == "Placeholder result for SubAgent subagent-1 (general)"
    assert first.wait() == out
    assert second.wait() == "Placeholder result for SubAgent subagent-2 (explore)"
    done = f'Completed {{ success: true, output: "{out}" }}'
    assert first.state() == done
    assert dict(o.get_all_states())["subagent-1"] == done
    assert all(isinstance(p, tuple) and len(p) == 2 for p in o.get_all_states())
    info = o.get_subagent_info("subagent-1")
    assert (info.id, info.agent_type, info.description, info.parent_id, info.state) == (
        "subagent-1", "general", "d", "root", done)
    assert repr(info) == f"SubAgentInfo(id=subagent-1, type=general, state={done})"
    assert info.current_activity.activity_type == "idle" and info.current_activity.data is None
    assert info.current_activity is not info.current_activity
    assert repr(info.current_activity) == "SubAgentActivity(type=idle)"
    with pytest.raises(AttributeError):
        info.state = "x"
    assert o.get_subagent_info("SUBAGENT-1") is None
    later = o.get_subagent_info("subagent-1")
    assert later.created_at == info.created_at and later.updated_at >= info.updated_at
    assert o.active_count() == 0 and o.get_active_activities() == []
    assert sorted(i.id for i in o.list_subagents()) == ["subagent-1", "subagent-2"]

    for stream in (live, first.events()):
        events = drain(stream)
        assert [e["event_type"] for e in events] == PLACEHOLDER_TAGS
        assert all(list(e) == sorted(e) and e["id"] == "subagent-1" for e in events)
        assert events[-1]["output"] == out and events[-1]["success"] is True
        assert stream.recv(0) is None
        assert stream.recv(20) is None


def test_pause_shows_waiting_and_wait_all_waits_for_resume():
    o = Orchestrator.create()
    h = o.spawn_subagent(config())
    stream = h.events()
    o.pause_subagent(h.id)
    eventually(lambda: h.state() == "Paused", "Paused")
    [(sid, activity)] = o.get_active_activities()
    assert (sid, activity.activity_type, activity.data) == (
        h.id, "waiting_for_control", '{"reason":"Paused by orchestrator"}')
    assert o.active_count() == 1

    finished = threading.Event()
    waiter = threading.Thread(target=lambda: (o.wait_all(), finished.set()), daemon=True)
    waiter.start()
    assert not finished.wait(0.3)  # still paused: the wait goes on
    # Not held up by the wait, which keeps the mutex only for each count.
    resumer = threading.Thread(target=lambda: (o.resume_subagent(h.id), h.pause(), h.resume()))
    resumer.start()
    resumer.join(DEADLINE)
    assert not resumer.is_alive()
    assert finished.wait(DEADLINE)
    # One per signal, from the runner: the orchestrator's own announcement stays off the stream.
    received = [e["signal"]["type"] for e in drain(stream) if e["event_type"] == "control_signal_received"]
    assert received == ["pause", "resume", "pause", "resume"]
    states = [e["new_state"] for e in drain(h.events()) if e["event_type"] == "sub_agent_state_changed"]
    assert states[:3] == ["Running", "Paused", "Running"]


def test_cancel_and_the_closed_channel():
    o = Orchestrator.create()
    a, b = o.spawn_subagent(config()), o.spawn_subagent(config())
    assert a.cancel() is None
    o.cancel_subagent(b.id)
    for h in (a, b):
        eventually(lambda h=h: h.state() == "Cancelled", "Cancelled")
        with pytest.raises(RuntimeError, match="^Wait failed: SubAgent was cancelled$"):
            h.wait()
    closed = "Failed to send control signal: channel closed"
    eventually(lambda: raises_now(a.pause) == "Pause failed: " + closed, "closed channel")
    for call, prefix in ((a.resume, "Resume"), (a.cancel, "Cancel"),
                         (lambda: o.pause_subagent(a.id), "Pause"),
                         (lambda: o.cancel_subagent(a.id), "Cancel")):
        assert raises_now(call) == f"{prefix} failed: {closed}"
    assert a.id == "subagent-1" and a.state() == "Cancelled"


def test_fifty_active_then_a_refusal_then_the_next_id():
    o = Orchestrator.create()
    handles = [o.spawn_subagent(config()) for _ in range(50)]
    assert o.active_count() == 50
    with pytest.raises(RuntimeError, match=r"^Spawn failed: Maximum concurrent subagents \(50\) reached$"):
        o.spawn(AgentSlot("general", "p"))
    handles[0].cancel()
    eventually(lambda: o.active_count() < 50, "a free place")
    assert o.spawn_subagent(config()).id == "subagent-51"
    for h in handles[1:]:
        h.cancel()
    o.wait_all()


def test_a_config_changed_after_spawn_leaves_the_sub_agent_alone():
    o = Orchestrator.create()
    cfg = config("general")
    h = o.spawn_subagent(cfg)
    cfg.agent_type = "plan"
    assert o.get_subagent_info(h.id).agent_type == "general"
    h.cancel()


def test_handles_and_streams_outlive_their_orchestrator():
    h = Orchestrator.create().spawn_subagent(config())
    stream = h.events()
    assert h.wait().startswith("Placeholder result")
    assert [e["event_type"] for e in drain(stream)] == PLACEHOLDER_TAGS


@pytest.mark.parametrize("timeout", [-1, 2**64])
def test_recv_timeout_range(timeout):
    stream = Orchestrator.create().spawn_subagent(config()).events()
    with pytest.raises(OverflowError):
        stream.recv(timeout)
    with pytest.raises(TypeError, match="^argument 'timeout_ms'"):
        stream.recv("1")


def test_recv_beyond_the_clock_waits_for_the_next_event():
    h = Orchestrator.create().spawn_subagent(config())
    stream = h.events()
    while stream.recv(0) is not None:
        pass
    # No limit: answered by the next event, not at once with None.
    assert stream.recv(2**64 - 1) is not None
    h.cancel()
