"""Slash commands with Python handlers, scheduled prompts, inline skills and the Skill tool,
end to end against the fake provider on loopback."""

import json
import threading
import time

import pytest

from ovrin_code import SessionOptions

from test_agent_session import bodies, plain_reply, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider, session  # noqa: E402,F401  (fixtures)

BUILTIN_COMMANDS = ["btw", "clear", "compact", "cost", "cron-cancel", "cron-list", "help",
                    "history", "loop", "mcp", "model", "tools"]


def text_of(message):
    content = message["content"]
    if isinstance(content, str):
        return content
    return "".join(part.get("text", "") for part in content)


def system_of(body):
    first = body["messages"][0]
    return first["content"] if first["role"] == "system" else ""


def test_python_commands_answer_without_the_model(provider, session):
    seen = {}

    def deploy(args, ctx):
        seen.update(args=args, ctx=ctx)
        return f"deployed {args}"

    session.register_command("deploy", "Ship it", deploy)
    assert [c["name"] for c in session.list_commands()] == sorted(BUILTIN_COMMANDS + ["deploy"])
    assert {"name": "deploy", "description": "Ship it", "usage": None} in session.list_commands()
    assert session.send("  /deploy   prod now ").text == "deployed prod now"
    assert seen["args"] == "prod now"
    ctx = seen["ctx"]
    assert set(ctx) == {"session_id", "workspace", "model", "history_len", "total_tokens",
                        "total_cost", "tool_names"}
    assert ctx["model"] == "openai/gpt-4o" and ctx["history_len"] == 0
    assert "Skill" in ctx["tool_names"] and ctx["total_cost"] == 0.0
    assert "/deploy" in session.send("/help").text
    assert provider.requests() == []


@pytest.mark.parametrize("handler, reply", [
    (lambda a, c: 1 / 0, "Command error: ZeroDivisionError: division by zero"),
    (lambda a, c: 42, "Command error: TypeError: expected str, got int"),
    (lambda a, c: None, "Command error: TypeError: expected str, got NoneType"),
    (7, "Command error: TypeError: 'int' object is not callable"),
])
def test_failing_handlers_reply_with_the_error(session, handler, reply):
    session.register_command("bad", "fails", handler)
    assert session.send("/bad").text == reply


def test_a_handler_may_use_its_own_session(session):
    def nested(args, ctx):
        session.register_command("inner", "made inside", lambda a, c: "inner ran")
        return str(len(session.list_commands()))

    session.register_command("outer", "registers", nested)
    assert session.send("/outer").text == "14"
    assert session.send("/inner").text == "inner ran"


def test_threads_register_and_send_at_once(session):
    errors = []

    def work(i):
        try:
            for j in range(5):
                session.register_command(f"c{i}", "n", lambda a, c, i=i: f"{i}:{a}")
                assert session.send(f"/c{i} {j}").text == f"{i}:{j}"
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(session.list_commands()) == 22


def test_scheduling_listing_and_cancelling(session):
    task = session.schedule_task("check the build", 600)
    assert len(task) == 8
    [listed] = session.list_scheduled_tasks()
    assert listed["id"] == task and listed["interval_secs"] == 600 and listed["recurring"]
    assert listed["fire_count"] == 0 and 600 <= listed["next_fire_in_secs"] <= 659
    never = session.schedule_task("never", 2**64 - 1)
    assert [t for t in session.list_scheduled_tasks() if t["id"] == never][0][
        "next_fire_in_secs"] > 100 * 365 * 86400
    assert "every 10m" in session.send("/cron-list").text
    assert session.cancel_scheduled_task(task) is True
    assert session.cancel_scheduled_task(task) is False
    with pytest.raises(OverflowError):
        session.schedule_task("p", -1)
    with pytest.raises(TypeError):
        session.schedule_task("p", "5m")
    for _ in range(49):
        session.schedule_task("p", 60)
    with pytest.raises(RuntimeError,
                       match="maximum of 50 scheduled tasks reached; cancel one with /cron-cancel"):
        session.schedule_task("p", 60)


def test_due_prompts_fire_after_a_successful_send(provider, session):
    session.schedule_task("scheduled prompt", 0)
    session.send("/tools")  # starts the ticker, fires nothing
    deadline = time.monotonic() + 20
    while session.list_scheduled_tasks()[0]["fire_count"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert session.list_scheduled_tasks()[0]["fire_count"] > 0
    assert provider.requests() == []
    provider.script([text_reply("streamed"), text_reply("main"), text_reply("fired")])
    for _ in session.stream("a streamed prompt"):
        pass
    assert len(provider.requests()) == 1  # streams fire nothing

    assert session.send("main prompt").text == "main"
    sent = bodies(provider)
    assert len(sent) == 3
    assert text_of(sent[2]["messages"][-1]) == "scheduled prompt"


def test_btw_command_result_carries_the_side_questions_usage(provider, session):
    provider.script([plain_reply("because")])
    r = session.send("/btw why?")
    assert (r.text, r.tool_calls_count) == ("because", 0)
    assert (r.prompt_tokens, r.completion_tokens, r.total_tokens) == (3, 2, 5)
    assert session.history() == []


def test_a_task_scheduled_after_the_first_send_fires(provider, session):
    provider.script([text_reply("hi")])
    assert session.send("hi").text == "hi"
    task = session.schedule_task("ping", 1)
    deadline = time.monotonic() + 20
    while session.list_scheduled_tasks()[0]["fire_count"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    [listed] = session.list_scheduled_tasks()
    assert listed["id"] == task and listed["fire_count"] > 0


def test_inline_skills_reach_the_prompt(provider, agent, tmp_path, capfd):
    options = SessionOptions()
    options.add_instruction("[odd", "Be odd.")
    options.add_persona("bad --- name", "x")
    session = agent.session(str(tmp_path), options)
    assert "ovrin-code: failed to parse inline skill 'bad --- name' \u2014 skipping" in capfd.readouterr().err
    provider.script([text_reply("ok")])
    session.send("hi")
    system = system_of(bodies(provider)[0])
    assert "- **[odd**: \n" in system
    assert "- **code-review**:" in system


def test_the_skill_tool_runs_a_child_with_its_role(provider, agent, tmp_path):
    skills = tmp_path / "skills" / "greet"
    skills.mkdir(parents=True)
    (skills / "SKILL.md").write_text(
        "---\nname: greet\ndescription: Says hello\nallowed-tools: \"bash(git:*)\"\n---\n"
        "Greet warmly.")
    session = agent.session(str(tmp_path), skill_dirs=[str(tmp_path / "skills")],
                            permissive=True)
    provider.script([tool_reply("Skill", {"skill_name": "greet", "prompt": "say hi"}),
                     plain_reply("hello from the child"),
                     text_reply("parent done")])
    assert session.send("please greet").text == "parent done"
    sent = bodies(provider)
    assert len(sent) == 3
    child = sent[1]
    assert system_of(child).startswith(
        "You are executing the 'greet' skill.\n\nSays hello\n\nGreet warmly. You operate")
    assert text_of(child["messages"][-1]) == "say hi"
    result = [m for m in sent[2]["messages"] if m["role"] == "tool"][-1]
    assert "hello from the child" in json.dumps(result)
