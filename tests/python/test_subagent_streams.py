"""Streams of runs that start sub-agents, on a session with a lane queue (whose events reach the
run's stream too), against the fake provider on loopback: only the run's own end or error ends
its stream, a sub-agent's own events come as its progress, and a background sub-agent's never
reach a later run's stream. Also a sub-agent of an orchestrator that delegates in turn."""

import json
import pathlib
import sys

import pytest

from ovrin_code import Orchestrator, SessionQueueConfig, SubAgentConfig

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


def task_args(prompt, **more):
    return {"agent": "general", "description": "look", "prompt": prompt, "permissive": True,
            **more}


def answers(prompt, reply):
    return {"match": prompt, "in": "user", "reply": reply}


FAILING = {"status": 400, "body": json.dumps({"error": {"message": "bad request"}})}

# (name, parent's tool call, the sub-agents' replies by their prompts, [(output, success)] of
# the sub-agents in the parent's stream)
CASES = [
    ("task", tool_reply("task", task_args("SUB-ONE")),
     [answers("SUB-ONE", text_reply("sub answer"))], [("sub answer", 0)]),
    ("parallel_task",
     tool_reply("parallel_task", {"tasks": [task_args("SUB-ONE"), task_args("SUB-TWO")]}),
     [answers("SUB-ONE", text_reply("first answer")),
      answers("SUB-TWO", text_reply("second answer"))],
     [("first answer", 0), ("second answer", 0)]),
    ("run_team", tool_reply("run_team", {"goal": "TEAM-GOAL"}),
     [answers("You are the lead agent in a team.",
              text_reply(json.dumps({"tasks": ["WORK-ITEM"]}))),
      answers("Review the following completed task", text_reply("APPROVED")),
      answers("WORK-ITEM", text_reply("work done"))],
     [(json.dumps({"tasks": ["WORK-ITEM"]}), 0), ("work done", 0), ("APPROVED", 0)]),
    ("failing sub-agent", tool_reply("task", task_args("SUB-FAILS")),
     [answers("SUB-FAILS", FAILING)], [(None, 1)]),
]


@pytest.fixture
def queued(agent, tmp_path):
    return agent.session(str(tmp_path), queue_config=SessionQueueConfig(), permissive=True)


@pytest.mark.parametrize("name,call,rules,subagents", CASES, ids=[c[0] for c in CASES])
def test_only_the_runs_own_end_ends_its_stream(provider, queued, name, call, rules, subagents):
    provider.rules(rules)
    provider.script([call, text_reply("parent done")])
    events = list(queued.stream("go"))
    kinds = [e.event_type for e in events]
    assert kinds.count("start") == 1 and "error" not in kinds, kinds
    assert [e.text for e in events if e.event_type == "end"] == ["parent done"]
    assert kinds[-1] == "end"
    ends = [(e.tool_output, e.exit_code) for e in events if e.event_type == "subagent_end"]
    assert len(ends) == len(subagents) == kinds.count("subagent_start")
    for (output, failed), (want, want_failed) in zip(sorted(ends, key=str), sorted(subagents, key=str)):
        assert failed == want_failed
        if want is None:
            assert output.startswith("Task failed: ")
        else:
            assert output == want
    # The tool's own end comes after its sub-agents', then the parent's next turn.
    tool_end = kinds.index("tool_end")
    assert tool_end > max(i for i, k in enumerate(kinds) if k == "subagent_end")
    assert kinds.count("turn_start") == 2
    progress = [e.text for e in events if e.event_type == "subagent_progress"]
    assert any(p.endswith(": agent_end") or p.endswith(": error") for p in progress), progress


def test_a_background_sub_agent_stays_out_of_the_next_stream(provider, queued):
    provider.rules([answers("SUB-LATER", dict(text_reply("background answer"), delay_ms=300))])
    provider.script([tool_reply("task", task_args("SUB-LATER", background=True)),
                     text_reply("parent done"),
                     dict(text_reply("second done"), delay_ms=1500)])
    first = list(queued.stream("go"))
    assert [e.text for e in first if e.event_type == "end"] == ["parent done"]
    second = list(queued.stream("again"))
    kinds = [e.event_type for e in second]
    assert [e.text for e in second if e.event_type == "end"] == ["second done"], kinds
    assert not any(k.startswith("subagent") for k in kinds), kinds
    assert kinds.count("start") == 1 and "error" not in kinds


def test_an_orchestrated_sub_agent_that_delegates_answers_itself(provider, agent, tmp_path):
    provider.rules([answers("SUB-ONE", text_reply("grandchild answer"))])
    provider.script([tool_reply("task", task_args("SUB-ONE")), text_reply("child answer")])
    agents = tmp_path / "agents"
    agents.mkdir()
    # The built-in general agent may not delegate; this one may.
    (agents / "boss.md").write_text("---\nname: boss\ndescription: Delegates\nmode: subagent\n"
                                    "permissions:\n  allow: [task]\n---\nDelegate.\n")
    o = Orchestrator.create(agent)
    h = o.spawn_subagent(SubAgentConfig("boss", "delegate it", permissive=True,
                                        workspace=str(tmp_path), agent_dirs=[str(agents)],
                                        lane_config=SessionQueueConfig()))
    assert h.wait() == "child answer"
    assert len(provider.requests()) == 3  # the grandchild answered in between
