"""Runs of a session with planning on, against the fake provider on loopback: the stream of a
planned run, the final text a security provider masks, and plans none of whose steps could
reach the model."""

import json
import pathlib
import socket
import sys

import pytest

from ovrin_code import Agent, DefaultSecurityProvider, SessionOptions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import config_text, plain_reply, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


def planned(agent, workspace, security=False):
    opts = SessionOptions()
    if security:
        opts.security_provider = DefaultSecurityProvider()
    return agent.session(str(workspace), options=opts, planning=True, permissive=True)


def plan_reply(goal, *steps):
    return plain_reply(json.dumps({"goal": goal, "complexity": "Simple", "steps": list(steps)}))


def test_a_planned_stream_ends_once_after_the_last_step(provider, agent, tmp_path):
    session = planned(agent, tmp_path)
    provider.script([
        plan_reply("g", {"id": "1", "description": "look"},
                   {"id": "2", "description": "write it", "dependencies": ["1"]}),
        text_reply("looked"),
        tool_reply("write", {"file_path": "out.txt", "content": "done\n"}),
        text_reply("written"),
    ])
    events = list(session.stream("go"))
    assert (tmp_path / "out.txt").read_text() == "done\n"
    kinds = [e.event_type for e in events]
    assert kinds.count("start") == 2 and kinds.count("tool_end") == 1
    # Each step's own end, then the run's, last.
    assert [e.text for e in events if e.event_type == "end"] == ["looked", "written", "written"]
    assert kinds[-1] == "end"
    assert session.history() == []


def test_masking_a_planned_text_keeps_the_earlier_turns(provider, agent, tmp_path):
    session = planned(agent, tmp_path, security=True)
    provider.script([
        plan_reply("g", {"id": "1", "description": "answer"}),
        text_reply("the first answer"),
        plan_reply("mail bob@example.com"),  # no steps: the plan message is the final text
    ])
    session.send("one")
    before = session.history()
    assert before[-1]["content"] == [{"type": "text", "text": "the first answer"}]
    r = session.send("two")
    assert "bob@example.com" not in r.text and r.text.startswith("Goal: mail ")
    after = session.history()
    assert after[:len(before)] == before
    assert after[len(before):] == [{"role": "user", "content": [{"type": "text", "text": r.text}]}]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


REFUSED = {"status": 400, "body": json.dumps({"error": {"message": "bad request"}})}


@pytest.mark.parametrize("where", ["answers 400", "closed port"])
def test_a_plan_no_step_of_which_reached_the_model_fails(provider, agent, tmp_path, where):
    if where == "closed port":
        agent = Agent.create(config_text(provider).replace(provider.url,
                                                           f"http://127.0.0.1:{closed_port()}"))
    else:
        provider.rules([{"match": "", "reply": REFUSED}])
    session = planned(agent, tmp_path)
    with pytest.raises(RuntimeError, match="^Agent execution failed: LLM "):
        session.send("fix the bug")
    events = list(session.stream("fix the bug"))
    kinds = [e.event_type for e in events]
    assert kinds[-1] == "error" and "end" not in kinds, kinds
    assert events[-1].error.startswith("LLM "), events[-1].error
    assert session.history() == []


def test_a_plan_with_a_completed_step_keeps_its_answer(provider, agent, tmp_path):
    session = planned(agent, tmp_path)
    provider.rules([{"match": "Execute step 2", "in": "user", "reply": REFUSED}])
    provider.script([
        plan_reply("g", {"id": "1", "description": "look"},
                   {"id": "2", "description": "write it", "dependencies": ["1"]}),
        text_reply("looked"),
    ])
    assert session.send("go").text == "looked"
