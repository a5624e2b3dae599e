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


@pytest.mark.parametrize("name", ["DefaultParserOcrConfig", "DefaultParserConfig"])
def test_a_class_without_a_docstring_has_none(name):
    cls = getattr(ovrin_code, name)
    assert cls.__doc__ is None
    assert cls.__text_signature__ == "()"


@pytest.mark.parametrize("name", [
    "SkillPlugin.name", "SkillPlugin.skills",
    *(f"AgentResult.{p}" for p in ("text", "tool_calls_count", "prompt_tokens",
                                   "completion_tokens", "total_tokens")),
    *(f"AgentEvent.{p}" for p in ("event_type", "text", "tool_name", "tool_id", "tool_output",
                                  "exit_code", "turn", "prompt", "error", "total_tokens")),
])
def test_properties_without_a_docstring(name):
    cls, prop = name.split(".")
    assert getattr(getattr(ovrin_code, cls), prop).__doc__ is None


def test_the_side_question_properties_of_an_event_keep_their_docstrings():
    assert ovrin_code.AgentEvent.question.__doc__ == "For btw_answer event: the original question"
    assert ovrin_code.AgentEvent.answer.__doc__ == "For btw_answer event: the LLM's answer"


# Docstrings: the first line, then texts the rest holds.
DOCSTRINGS = [
    ("SessionOptions.model", "Override the default model.", ['"provider/model"']),
    ("SessionOptions.builtin_skills", "Enable built-in skills.", []),
    ("SessionOptions.skill_dirs", "Extra directories to scan for skill files.", []),
    ("SessionOptions.agent_dirs", "Extra directories to scan for agent files.", []),
    ("SessionOptions.queue_config", "Optional queue configuration for lane-based tool execution.",
     []),
    ("SessionOptions.auto_compact", "Enable auto-compaction when context window fills up.", []),
    ("SessionOptions.auto_compact_threshold",
     "Context usage threshold (0.0\u20131.0) to trigger auto-compaction.", []),
    ("SessionOptions.memory_store", "Long-term memory store backend.",
     ["``FileMemoryStore``", "    opts.memory_store = FileMemoryStore('./memory')"]),
    ("SessionOptions.session_store", "Session persistence store backend.",
     ["``FileSessionStore`` or ``MemorySessionStore``",
      "    opts.session_store = FileSessionStore('./sessions')  # persist to disk",
      "    opts.session_store = MemorySessionStore()            # ephemeral"]),
    ("SessionOptions.security_provider", "Security provider.",
     ["``DefaultSecurityProvider``", "taint tracking",
      "    opts.security_provider = DefaultSecurityProvider()"]),
    ("SessionOptions.document_parser_registry", "Document parser registry override.",
     ["``DocumentParserRegistry``", "``agentic_parse``"]),
    ("SessionOptions.plugins", "Plugins to mount onto this session (for example ``SkillPlugin``).",
     []),
    ("Session.list_commands", "List all registered slash commands.",
     ["name", "description", "usage", 'session.send("/command args")']),
    ("Session.register_command", "Register a custom slash command with a Python callback.",
     ["args: str", "ctx: dict", "ctx['session_id']", '"/ping hello"']),
    ("Session.schedule_task", "Schedule a recurring prompt to fire at a given interval.",
     ['"/loop"', "after each send()", "Interval in seconds (minimum: 1).", "8-character"]),
    ("Session.list_scheduled_tasks", "List all active scheduled tasks for this session.", []),
    ("Session.cancel_scheduled_task", "Cancel a scheduled task by ID.",
     ["schedule_task()", "list_scheduled_tasks()", "True if the task was found and cancelled."]),
]


@pytest.mark.parametrize("path,first,rest", DOCSTRINGS, ids=[d[0] for d in DOCSTRINGS])
def test_docstrings_as_documented(path, first, rest):
    cls, attr = path.split(".")
    doc = getattr(getattr(ovrin_code, cls), attr).__doc__
    lines = doc.split("\n")
    assert lines[0] == first
    for part in rest:
        assert part in "\n".join(lines[1:]), part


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
