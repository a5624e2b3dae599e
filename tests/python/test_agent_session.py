"""Agent, SessionOptions and Session end to end against the fake provider on loopback:
creation, session opening and its errors, the conversation methods, the options object, and
tools refused by a default session and run by a permissive one."""

import json
import pathlib
import sys
import threading

import pytest

from ovrin_code import (Agent, EventStream, FileSessionStore, MemorySessionStore, Session,
                        SessionOptions, SessionQueueConfig, SkillPlugin)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

from fake_provider import FakeProvider  # noqa: E402


def config_text(provider):
    return (f'default_model = "openai/gpt-4o"\n'
            f'providers {{\n name = "openai"\n api_key = "sk-test"\n'
            f' base_url = "{provider.url}/v1"\n models {{ id = "gpt-4o" }}\n}}\n')


def text_reply(text):
    return {"generate": {"format": "openai", "deltas": 1, "text": text}}


def _chunk(delta, finish=None):
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "gpt-4o",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return "data: " + json.dumps(body) + "\n\n"


def tool_reply(name, args):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}
    return {"chunks": [_chunk({"role": "assistant", "content": ""}),
                       _chunk({"tool_calls": [call]}),
                       _chunk({}, finish="tool_calls"),
                       "data: [DONE]\n\n"]}


def plain_reply(text):
    return {"body": json.dumps({
        "id": "c", "object": "chat.completion", "model": "gpt-4o",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}})}


def bodies(provider):
    return [json.loads(r["body"]) for r in provider.requests()]


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


@pytest.fixture
def agent(provider):
    return Agent.create(config_text(provider))


@pytest.fixture
def session(agent, tmp_path):
    return agent.session(str(tmp_path))


# --- Agent


def test_agent_is_created_from_text_and_from_a_file(provider, tmp_path):
    path = tmp_path / "agent.hcl"
    path.write_text(config_text(provider))
    for source in (config_text(provider), str(path)):
        agent = Agent.create(source)
        assert repr(agent) == "Agent(...)"
        assert agent.refresh_mcp_tools() is None
        assert type(agent.session(str(tmp_path))) is Session
    with pytest.raises(TypeError):
        Agent()


@pytest.mark.parametrize("source,prefix", [
    ("missing.hcl", "Failed to create agent: Config error: Config file not found: missing.hcl"),
    ("default_model = {", "Failed to create agent: Failed to parse config as HCL string"),
])
def test_creation_errors_carry_the_core_texts(source, prefix):
    with pytest.raises(RuntimeError) as err:
        Agent.create(source)
    assert str(err.value).startswith(prefix)


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"model": "gpt-4o"}, RuntimeError, "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"),
    ({"model": "nosuch/x"}, RuntimeError, "provider 'nosuch' or model 'x' not found in config"),
    ({"skill_dirs": "skills"}, TypeError, "argument 'skill_dirs'"),
    ({"permissive": 1}, TypeError, "argument 'permissive'"),
    ({"max_parse_retries": -1}, OverflowError, ""),
    ({"max_parse_retries": 4294967296}, OverflowError, ""),
    ({"options": {}}, TypeError, "argument 'options': 'dict' object cannot be converted to 'SessionOptions'"),
])
def test_session_argument_and_model_errors(agent, tmp_path, kwargs, exc, text):
    with pytest.raises(exc) as err:
        agent.session(str(tmp_path), **kwargs)
    assert text in str(err.value)


def test_session_accepts_tuples_and_false_switches(agent, tmp_path):
    assert type(agent.session(str(tmp_path), skill_dirs=("a", "b"), planning=False)) is Session
    opts = SessionOptions()
    assert type(agent.session(str(tmp_path), options=opts, model="openai/none", planning=True)) is Session


def test_resume_needs_options_with_a_store(agent):
    with pytest.raises(TypeError, match="argument 'options': 'NoneType' object cannot be converted"):
        agent.resume_session("id", None)
    with pytest.raises(RuntimeError) as err:
        agent.resume_session("id", SessionOptions())
    assert str(err.value) == ("Failed to resume session: Session error: resume_session requires "
                              "a session_store in SessionOptions")


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_an_auto_saved_session_resumes_through_its_store(provider, agent, tmp_path, kind):
    opts = SessionOptions()
    opts.session_store = (FileSessionStore(str(tmp_path / "sessions")) if kind == "file"
                          else MemorySessionStore())
    opts.session_id = "named"
    opts.auto_save = True
    provider.script([text_reply("saved")])
    first = agent.session(str(tmp_path), options=opts)
    first.send("remember")
    resumed = agent.resume_session("named", opts)
    assert resumed.history() == first.history() and len(first.history()) == 2


def test_a_file_store_directory_is_made_by_session_set_up(agent, tmp_path):
    opts = SessionOptions()
    opts.session_store = FileSessionStore(str(tmp_path / "sessions"))
    opts.model = "no-slash"
    with pytest.raises(RuntimeError, match="model format must be 'provider/model'"):
        agent.session(str(tmp_path), options=opts)
    assert not (tmp_path / "sessions").exists()
    opts.model = None
    agent.session_for_agent(str(tmp_path), "explore", options=opts)
    assert (tmp_path / "sessions").is_dir()


def test_a_security_provider_of_an_unknown_class_is_refused(agent, tmp_path):
    opts = SessionOptions()
    opts.security_provider = object()
    with pytest.raises(TypeError, match="security_provider"):
        agent.session(str(tmp_path), options=opts)


# --- Conversation


def test_send_continues_the_conversation_and_history_reads_it(provider, session):
    assert session.history() == []
    provider.script([text_reply("first"), text_reply("second"), text_reply("fresh")])
    r = session.send("hi")
    assert (r.text, r.tool_calls_count, r.total_tokens) == ("first", 0, 6)
    session.send("again", None)
    history = session.history()
    assert [m["role"] for m in history] == ["user", "assistant", "user", "assistant"]
    assert all(list(m) == ["role", "content"] for m in history)
    assert history[0]["content"] == [{"type": "text", "text": "hi"}]
    assert len(bodies(provider)[1]["messages"]) == 4  # system, hi, first, again

    assert session.send("new", []).text == "fresh"
    assert [m["role"] for m in bodies(provider)[2]["messages"]] == ["system", "user"]


@pytest.mark.parametrize("history,exc,text", [
    (({"role": "user", "content": []},), TypeError, "argument 'history'"),
    ([{"content": []}], TypeError, "Invalid history format: "),
    ([{"role": "user", "content": [{"type": "text", "text": b"x"}]}], TypeError, "not JSON serializable"),
])
def test_bad_history_arguments(session, history, exc, text):
    with pytest.raises(exc) as err:
        session.send("hi", history)
    assert text in str(err.value)
    assert session.history() == []


@pytest.mark.parametrize("history,text", [
    ([{"content": []}], "missing field `role` at line 1 column 16"),
    ([{"role": "assistant"}], "missing field `content` at line 1 column 22"),
    ([{"role": 1, "content": []}], "invalid type: integer `1`, expected a string at line 1 column 11"),
    ([7], "invalid type: integer `7`, expected struct Message at line 1 column 2"),
    ([["assistant"]],
     "invalid length 1, expected struct Message with 3 elements at line 1 column 14"),
    ([{"role": "user", "content": [{"type": "tool_use", "id": "a", "name": "b"}]}],
     "missing field `input` at line 1 column 74"),
])
def test_a_malformed_history_is_refused_with_the_readers_whole_text(session, history, text):
    with pytest.raises(TypeError) as err:
        session.send("hi", history)
    assert str(err.value) == "Invalid history format: " + text
    assert session.history() == []


def test_stream_yields_the_run_events_and_leaves_the_conversation(provider, session):
    provider.script([{"generate": {"format": "openai", "deltas": 3, "text": "ab"}}])
    stream = session.stream("hi")
    assert type(stream) is EventStream
    events = list(stream)
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "ababab"
    assert events[-1].event_type == "end"
    assert session.history() == []


@pytest.mark.parametrize("attachments,history,exc,text", [
    ("abc", None, TypeError, "argument 'attachments'"),
    ([{"media_type": "image/png"}], None, ValueError, "Attachment missing 'data' field"),
    ([{"data": b"x"}], None, ValueError, "Attachment missing 'media_type' field"),
    ([{"data": b"x"}], [{"content": []}], ValueError, "Attachment missing 'media_type' field"),
    ([1], None, TypeError, "argument 'attachments'"),
])
def test_bad_attachments(session, attachments, history, exc, text):
    with pytest.raises(exc) as err:
        session.send_with_attachments("look", attachments, history)
    assert text in str(err.value)


def test_send_with_attachments_sends_the_image(provider, session):
    provider.script([text_reply("a cat"), text_reply("plain")])
    r = session.send_with_attachments("look", [{"data": b"\x89PNG", "media_type": "image/png"}])
    assert r.text == "a cat"
    sent = json.dumps(bodies(provider)[0]["messages"])
    assert "data:image/png;base64,iVBORw==" in sent
    assert session.send_with_attachments("look", []).text == "plain"


def test_btw_answers_without_touching_the_conversation(provider, session):
    with pytest.raises(RuntimeError) as err:
        session.btw("   ")
    assert str(err.value) == "btw query failed: Session error: btw: question cannot be empty"
    provider.script([plain_reply("because")])
    r = session.btw("  why?  ")
    assert (r.question, r.answer, r.total_tokens) == ("why?", "because", 5)
    assert session.history() == []


def test_cancel_stops_a_running_send(provider, session):
    assert session.cancel() is False
    provider.script([{"chunks": [_chunk({"role": "assistant", "content": ""})] * 2,
                      "hang_after_chunks": 1}])
    outcome = {}

    def run():
        try:
            outcome["result"] = session.send("long")
        except RuntimeError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=run)
    worker.start()
    while not session.cancel():  # true once the run has started
        pass
    worker.join()
    assert outcome
    assert session.cancel() is False


# --- Tools through the loop


def test_a_default_session_refuses_tools(provider, session, tmp_path):
    (tmp_path / "a.txt").write_text("old\n")
    provider.script([tool_reply("write", {"file_path": "a.txt", "content": "new\n"}),
                     text_reply("could not")])
    assert session.send("write it").text == "could not"
    assert (tmp_path / "a.txt").read_text() == "old\n"
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["role"] == "tool" and "confirmation" in tool_message["content"]


def test_a_permissive_session_edits_a_real_file(provider, agent, tmp_path):
    (tmp_path / "a.txt").write_text("hello old world\n")
    session = agent.session(str(tmp_path), permissive=True)
    provider.script([tool_reply("edit", {"file_path": "a.txt", "old_string": "old",
                                         "new_string": "new"}),
                     text_reply("done")])
    r = session.send("edit it")
    assert (r.text, r.tool_calls_count) == ("done", 1)
    assert (tmp_path / "a.txt").read_text() == "hello new world\n"
    assert [m["role"] for m in session.history()] == ["user", "assistant", "user", "assistant"]


# --- SessionOptions


def test_new_options_representation_and_inline_skills():
    opts = SessionOptions()
    assert repr(opts) == (
        "SessionOptions(model=None, builtin_skills=false, queue_config=None, auto_compact=false, "
        "memory_store=None, session_store=None, security_provider=None, "
        "document_parser_registry=None, inline_skills=0)")
    opts.add_persona("p", "You are terse.")
    opts.add_instruction("style", "Use tabs")
    opts.add_persona("p", "Again.")
    opts.model = 'openai/"gpt"'
    opts.memory_store = 42
    assert str(opts) == (
        'SessionOptions(model=Some("openai/\\"gpt\\""), builtin_skills=false, queue_config=None, '
        "auto_compact=false, memory_store=Some(...), session_store=None, security_provider=None, "
        "document_parser_registry=None, inline_skills=3)")


@pytest.mark.parametrize("prop,value,read", [
    ("model", "openai/gpt-4o", "openai/gpt-4o"),
    ("builtin_skills", True, True),
    ("skill_dirs", ("a", "b"), ["a", "b"]),
    ("agent_dirs", ["x"], ["x"]),
    ("auto_compact_threshold", 1.5, 1.5),
    ("temperature", 0.7, 0.699999988079071),
    ("max_tool_rounds", True, 1),
    ("max_parse_retries", 4294967295, 4294967295),
    ("tool_timeout_ms", 2**64 - 1, 2**64 - 1),
    ("continuation_enabled", False, False),
    ("continuation_enabled", None, None),
    ("session_id", "s1", "s1"),
    ("extra", "more", "more"),
    ("auto_save", True, True),
])
def test_options_properties_read_back(prop, value, read):
    opts = SessionOptions()
    setattr(opts, prop, value)
    assert getattr(opts, prop) == read


@pytest.mark.parametrize("prop,value,exc,text", [
    ("planning", None, TypeError, "argument 'value'"),
    ("skill_dirs", None, TypeError, "argument 'value'"),
    ("skill_dirs", "abc", TypeError, "argument 'value'"),
    ("plugins", "abc", TypeError, "argument 'value'"),
    ("model", 3, TypeError, "argument 'value'"),
    ("max_parse_retries", 4294967296, OverflowError, ""),
    ("max_tool_rounds", -1, OverflowError, ""),
    ("max_tool_rounds", 1.5, TypeError, "argument 'value'"),
    ("queue_config", {}, TypeError, "argument 'value': 'dict' object cannot be converted to 'SessionQueueConfig'"),
])
def test_options_refuse_values_of_the_wrong_kind(prop, value, exc, text):
    opts = SessionOptions()
    before = getattr(opts, prop)
    with pytest.raises(exc) as err:
        setattr(opts, prop, value)
    assert text in str(err.value)
    assert getattr(opts, prop) == before


def test_options_hold_objects_and_hand_out_copies_of_lists():
    opts = SessionOptions()
    store = object()
    opts.session_store = store
    assert opts.session_store is store
    opts.session_store = None
    assert opts.session_store is None and "session_store=None" in repr(opts)
    opts.plugins = [store]
    opts.plugins.append(1)
    opts.skill_dirs = ["a"]
    opts.skill_dirs.append("b")
    assert opts.plugins == [store] and opts.skill_dirs == ["a"]
    queue = SessionQueueConfig()
    opts.queue_config = queue
    assert opts.queue_config is not queue and "queue_config=Some(...)" in repr(opts)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del opts.extra
    with pytest.raises(TypeError):
        SessionOptions(1)


def test_an_unknown_plugin_is_reported_and_skipped(agent, tmp_path, capfd):
    opts = SessionOptions()
    opts.plugins = ["x", SkillPlugin("p", ["---\nname: s\n---\nBody.", "no skill"]), 3]
    assert type(agent.session(str(tmp_path), options=opts)) is Session
    lines = capfd.readouterr().err.splitlines()
    assert lines.count("ovrin-code: unknown plugin type \u2014 skipping") == 2


def test_options_reach_the_session(provider, agent, tmp_path):
    opts = SessionOptions()
    opts.extra = "Always answer in French."
    opts.session_id = "named"
    provider.script([text_reply("oui")])
    session = agent.session(str(tmp_path), options=opts)
    opts.extra = "changed later"
    assert session.send("hi").text == "oui"
    system = bodies(provider)[0]["messages"][0]["content"]
    assert "Always answer in French." in system and "changed later" not in system


# --- Sessions preset from agent definitions


def test_session_for_agent_looks_the_name_up(provider, agent, tmp_path):
    for name in ("nosuch", "Explore"):
        with pytest.raises(RuntimeError) as err:
            agent.session_for_agent(str(tmp_path), name, agent_dirs=[str(tmp_path / "none")])
        assert str(err.value) == f"agent '{name}' not found"
    with pytest.raises(TypeError, match="agent_dirs"):
        agent.session_for_agent(str(tmp_path), "explore", agent_dirs="dir")
    provider.script([text_reply("looked")])
    session = agent.session_for_agent(str(tmp_path), "explore")
    assert session.send("look").text == "looked"
    assert "You are an exploration agent" in bodies(provider)[0]["messages"][0]["content"]


@pytest.fixture
def local_general(tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "general.md").write_text(
        "---\nname: general\ndescription: Local general agent\nmax_steps: 1\n"
        "model:\n  model: gpt-4o-mini\n  provider: openai\n---\n"
        "Answer as the local general agent.\n")
    (agents / "other.yaml").write_text("name: other\ndescription: d\nmodel: {model: gpt-4o}\n")
    return str(agents)


@pytest.fixture
def two_model_agent(provider):
    return Agent.create(config_text(provider).replace(
        'models { id = "gpt-4o" }', 'models { id = "gpt-4o" }\n models { id = "gpt-4o-mini" }'))


def test_a_directory_definition_replaces_the_builtin_and_presets_the_session(
        provider, two_model_agent, tmp_path, local_general):
    workspace = str(tmp_path)
    provider.script([text_reply("local")])
    session = two_model_agent.session_for_agent(workspace, "general", agent_dirs=[local_general])
    assert session.send("hi").text == "local"
    body = bodies(provider)[0]
    assert body["model"] == "gpt-4o-mini"
    assert "Answer as the local general agent." in body["messages"][0]["content"]

    # Its step limit: a second tool round is refused.
    session = two_model_agent.session_for_agent(workspace, "general", agent_dirs=[local_general])
    provider.script([tool_reply("ls", {"path": "."}), tool_reply("ls", {"path": "."}),
                     text_reply("never")])
    with pytest.raises(RuntimeError, match=r"Max tool rounds \(1\) exceeded"):
        session.send("list twice")

    # A model without a provider is looked up under anthropic, which this agent lacks.
    with pytest.raises(RuntimeError, match="provider 'anthropic' or model 'gpt-4o' not found"):
        two_model_agent.session_for_agent(workspace, "other", agent_dirs=[local_general])


def test_options_set_by_the_caller_win_over_the_definition(
        provider, two_model_agent, tmp_path, local_general):
    opts = SessionOptions()
    opts.extra = "Options win."
    opts.model = "openai/gpt-4o"
    provider.script([text_reply("mine")])
    session = two_model_agent.session_for_agent(str(tmp_path), "general",
                                                agent_dirs=[local_general], options=opts)
    assert session.send("hi").text == "mine"
    body = bodies(provider)[0]
    system = body["messages"][0]["content"]
    assert body["model"] == "gpt-4o"
    assert "Options win." in system and "local general agent" not in system
