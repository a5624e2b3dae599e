"""What the security provider masks, what gating hooks stop, what stores clean up and the texts
of failures, each through the method a user calls, against the fake provider on loopback."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

from ovrin_code import DefaultSecurityProvider, FileSessionStore, SessionOptions

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import _chunk, bodies, config_text, text_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)
from test_session_methods import _raise  # noqa: E402

# Fake keys shaped as providers issue them.
KEYS = {
    "project": "sk-proj-4fQ9xZ_kLm2Nop-8RstUvWxYz0aBcDeFgHiJ_kLmNoPqRsTuVwXyZ12-3456789AbCdEfT3Bl",
    "console": "sk-ant-api03-xK9mN2pQ4rS6tU8vW0yZ1aB3cD5eF7gH9iJ_kL-mN0oP2qR4sT6uV8wX0yZ2aB4cD6e"
               "F8gH0iJ2kL4mN6oP8qR0sT2uV4wX6yZ8aB0cD2eF4gH6-AA",
    "live": "sk_live_51H8xYzAbCdEfGhIjKlMnOpQr00abcdEFGH",
    "plain": "sk-abcdefghijklmnopqrstuvwx",
}


def secured(agent, workspace, store=None, session_id=None):
    opts = SessionOptions()
    opts.security_provider = DefaultSecurityProvider()
    if store is not None:
        opts.session_store = store
    if session_id is not None:
        opts.session_id = session_id
    return agent.session(str(workspace), options=opts, permissive=True)


@pytest.mark.parametrize("kind", KEYS)
def test_api_keys_are_masked_in_tool_output(agent, tmp_path, kind):
    out = secured(agent, tmp_path).bash(f"echo 'key={KEYS[kind]};'")
    assert out.strip() == "key=[REDACTED:API_KEY];"


LOGGING_CHILD = r"""
import sys
from ovrin_code import Agent, DefaultSecurityProvider, SessionOptions
config, workspace, command = sys.argv[1:]
opts = SessionOptions()
opts.security_provider = DefaultSecurityProvider()
Agent.create(config).session(workspace, options=opts, permissive=True).bash(command)
"""


def test_debug_logs_of_tool_arguments_are_masked(provider, tmp_path):
    command = "echo " + " ".join(KEYS.values())
    env = dict(os.environ, OVRIN_LOG="debug")
    ran = subprocess.run([sys.executable, "-c", LOGGING_CHILD, config_text(provider),
                          str(tmp_path), command],
                         env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    logged = [line for line in ran.stderr.splitlines() if "with args:" in line]
    assert logged and "Executing tool: bash with args:" in logged[0]
    assert "[REDACTED:API_KEY]" in logged[0]
    for key in KEYS.values():
        assert key[:12] not in ran.stderr


@pytest.mark.parametrize("answer,shown", [
    ("card 4111 1111 1111 1111 ok", "card [REDACTED:CC] ok"),
    (f"use {KEYS['project']}", "use [REDACTED:API_KEY]"),
    ("nothing secret", "nothing secret"),
])
def test_the_kept_answer_is_the_sanitised_one(provider, agent, tmp_path, answer, shown):
    store_dir = tmp_path / "sessions"
    session = secured(agent, tmp_path, FileSessionStore(str(store_dir)), "kept")
    provider.script([text_reply(answer)])
    assert session.send("hi").text == shown
    assert session.history()[-1]["content"] == [{"type": "text", "text": shown}]
    session.save()
    saved = (store_dir / "kept.json").read_text()
    assert shown in saved
    if shown != answer:
        assert answer not in saved


@pytest.mark.parametrize("handler,reason", [
    (lambda e: {"action": "block", "reason": "not now"}, "not now"),
    (lambda e: {"action": "block"}, "Blocked by hook"),
    (_raise, "hook handler failed: ValueError: boom"),
    (lambda e: 3, "hook handler failed: handler returned 'int', not a decision dict"),
])
@pytest.mark.parametrize("how", ["send", "stream"])
def test_a_blocking_pre_prompt_hook_ends_the_run_before_the_model(provider, agent, tmp_path,
                                                                  handler, reason, how):
    session = agent.session(str(tmp_path), permissive=True)
    session.register_hook("gate", "pre_prompt", handler=handler)
    provider.script([text_reply("should not be asked")])
    expected = "Prompt blocked by hook: " + reason
    if how == "send":
        with pytest.raises(RuntimeError) as err:
            session.send("hi")
        assert str(err.value) == "Agent execution failed: " + expected
    else:
        events = list(session.stream("hi"))
        errors = [e for e in events if e.event_type == "error"]
        assert [e.error for e in errors] == [expected]
    assert bodies(provider) == []
    assert session.history() == []


def test_opening_a_file_store_removes_only_its_stale_temporaries(agent, tmp_path):
    store_dir = tmp_path / "sessions"
    store_dir.mkdir()
    stale = time.time() - 120
    entries = {  # name: (old, kept)
        ".s1.json.tmp-a1b2c3d4e5f6": (True, False),
        ".s2.json.tmp-0123456789ab": (False, True),
        ".s1.txt.tmp-a1b2c3d4e5f6": (True, True),
        "s1.json.tmp-a1b2c3d4e5f6": (True, True),
        "s1.json": (True, True),
    }
    for name, (old, _) in entries.items():
        (store_dir / name).write_text("{")
        if old:
            os.utime(store_dir / name, (stale, stale))
    secured(agent, tmp_path, FileSessionStore(str(store_dir)))
    assert {n for n in entries if (store_dir / n).exists()} == {
        n for n, (_, kept) in entries.items() if kept}


REFUSED = {"status": 400, "body": '{"error": {"message": "bad request"}}'}
CUT_SHORT = {"chunks": [": nothing but a comment\n\n"]}  # the stream ends with no answer


@pytest.mark.parametrize("how", ["send", "stream"])
def test_the_give_up_text_is_said_once(provider, agent, tmp_path, how):
    session = agent.session(str(tmp_path), permissive=True)
    provider.script([CUT_SHORT] * 2)
    expected = ("LLM circuit breaker triggered: failed after 2 attempt(s): "
                "Stream ended without final response")
    if how == "send":
        with pytest.raises(RuntimeError) as err:
            session.send("hi")
        assert str(err.value) == "Agent execution failed: " + expected
    else:
        assert [e.error for e in session.stream("hi") if e.event_type == "error"] == [expected]


def test_the_cause_of_giving_up_is_named_once(provider, agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    provider.script([REFUSED] * 4)  # each attempt streams, then falls back
    with pytest.raises(RuntimeError) as err:
        session.send("hi")
    text = str(err.value)
    assert text.startswith("Agent execution failed: LLM circuit breaker triggered: failed after "
                           "2 attempt(s): LLM streaming call failed (")
    assert text.endswith("); non-streaming fallback also failed")
    assert text.count("bad request") == 1


OUT_OF_RANGE = "out of range integral type conversion attempted"
NEGATIVE = "can't convert negative int to unsigned"


def _option(name):
    def assign(agent, tmp_path, value):
        setattr(SessionOptions(), name, value)
    return assign


def _session_argument(name):
    def call(agent, tmp_path, value):
        agent.session(str(tmp_path), **{name: value})
    return call


THIRTY_TWO_BIT = {
    "SessionOptions.max_parse_retries": _option("max_parse_retries"),
    "SessionOptions.circuit_breaker_threshold": _option("circuit_breaker_threshold"),
    "SessionOptions.max_continuation_turns": _option("max_continuation_turns"),
    "Agent.session(max_parse_retries=)": _session_argument("max_parse_retries"),
    "Agent.session(circuit_breaker_threshold=)": _session_argument("circuit_breaker_threshold"),
}


@pytest.mark.parametrize("where", THIRTY_TWO_BIT)
@pytest.mark.parametrize("value,text", [(2**32, OUT_OF_RANGE), (2**70, OUT_OF_RANGE),
                                        (-1, NEGATIVE)])
def test_thirty_two_bit_integers_out_of_range(agent, tmp_path, where, value, text):
    with pytest.raises(OverflowError) as err:
        THIRTY_TWO_BIT[where](agent, tmp_path, value)
    assert str(err.value) == text
    THIRTY_TWO_BIT[where](agent, tmp_path, 2**32 - 1)  # the top of the range is taken
