"""The module's class table, type objects and doc forms."""

import weakref

import pytest

import ovrin_code

CLASSES = [
    "Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "BtwResult", "EventStream",
    "SkillInfo", "FileMemoryStore", "FileSessionStore", "MemorySessionStore",
    "DefaultSecurityProvider", "DefaultParserOcrConfig", "DefaultParserConfig",
    "DocumentParserRegistry", "SkillPlugin", "StdioTransport", "HttpTransport",
    "WebSocketTransport", "UnixSocketTransport", "SessionOptions", "SessionQueueConfig",
    "SearchConfig", "SearchEngineConfig", "SearchHealthConfig", "EventType", "TeamConfig",
    "TeamTask", "TeamRunResult", "TeamTaskBoard", "Team", "TeamRunner", "Orchestrator",
    "SubAgentConfig", "AgentSlot", "SubAgentHandle", "SubAgentEventStream", "SubAgentInfo",
    "SubAgentActivity",
]

SIGNATURES = {
    "Agent": None,
    "AgentResult": None,
    "FileSessionStore": "(dir)",
    "SessionOptions": "()",
    "DocumentParserRegistry": "(default_parser_config=None, empty=False)",
    "SearchConfig": "(timeout=10, health=None)",
    "SearchEngineConfig": "(enabled=True, weight=1.0, timeout=None)",
    "SearchHealthConfig": "(max_failures=3, suspend_seconds=60)",
    "TeamConfig": "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)",
}

DOC_STARTS = {
    "Agent": "AI coding agent.",
    "EventStream": "Iterator / async-iterator that yields AgentEvents from a streaming execution.",
    "SkillPlugin": "Skill-only plugin \u2014 injects custom skills into the session's skill "
                   "registry\nwithout registering any tools.",
    "SearchHealthConfig": "Health monitor configuration for search engines.",
    "BtwResult": "Result of a `/btw` ephemeral side question.",
}


def test_all_lists_the_classes_in_order_then_the_function():
    assert ovrin_code.__all__ == CLASSES + ["builtin_skills"]
    for name in CLASSES:
        assert isinstance(getattr(ovrin_code, name), type)


@pytest.mark.parametrize("name", CLASSES)
def test_every_class_is_a_final_builtins_class_without_dict_or_weakrefs(name):
    cls = getattr(ovrin_code, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    assert getattr(ovrin_code, name).__text_signature__ == signature


@pytest.mark.parametrize("name,start", DOC_STARTS.items())
def test_docs(name, start):
    assert getattr(ovrin_code, name).__doc__.startswith(start)


def test_a_class_without_a_docstring_keeps_it_empty():
    assert ovrin_code.DefaultParserOcrConfig.__doc__ == ""
    assert ovrin_code.DefaultParserOcrConfig.__text_signature__ == "()"


@pytest.mark.parametrize("name", ["Agent", "Session", "AgentResult", "AgentEvent", "EventStream",
                                  "EventType", "Orchestrator", "SubAgentInfo"])
def test_classes_without_constructor_refuse_to_be_called(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(ovrin_code, name)()


def test_instances_have_no_dict_and_no_weakref():
    cfg = ovrin_code.SearchHealthConfig()
    with pytest.raises(AttributeError):
        cfg.undefined = 1
    with pytest.raises(TypeError):
        weakref.ref(cfg)


def test_blocking_recv_is_not_a_module_attribute():
    with pytest.raises(AttributeError):
        ovrin_code.BlockingRecv  # noqa: B018


def test_builtin_skills_function_form():
    fn = ovrin_code.builtin_skills
    assert fn.__module__ == "ovrin_code"
    assert fn.__text_signature__ == "()"
    assert fn.__doc__.startswith("Return a list of built-in skills compiled into the library.")
    with pytest.raises(TypeError):
        fn(1)


def test_event_type_constants():
    expected = {
        "START": "start", "TURN_START": "turn_start", "TEXT_DELTA": "text_delta",
        "TOOL_START": "tool_start", "TOOL_END": "tool_end",
        "TOOL_OUTPUT_DELTA": "tool_output_delta", "TURN_END": "turn_end", "END": "end",
        "ERROR": "error", "CONFIRMATION_REQUIRED": "confirmation_required",
        "CONFIRMATION_RECEIVED": "confirmation_received",
        "CONFIRMATION_TIMEOUT": "confirmation_timeout",
        "EXTERNAL_TASK_PENDING": "external_task_pending",
        "EXTERNAL_TASK_COMPLETED": "external_task_completed",
        "PERMISSION_DENIED": "permission_denied",
    }
    consts = {k: v for k, v in vars(ovrin_code.EventType).items() if k.isupper()}
    assert consts == expected
    assert list(consts) == list(expected)
    assert "typos" in ovrin_code.EventType.__doc__
