"""The result records and their reprs, with the cut and quoting rules; the event projection."""

import pytest

from ovrin_code import AgentEvent, AgentResult, EventType
import ovrin_code_testing as t


def test_agent_result_cut_at_80_bytes_inside_the_quotes():
    whole = t.agent_result("a" * 80, 2, 9)
    assert repr(whole) == f'AgentResult(text="{"a" * 80}", tool_calls=2, tokens=9)'
    cut = t.agent_result("b" * 81, 0, 0)
    assert repr(cut) == f'AgentResult(text="{"b" * 80}...", tool_calls=0, tokens=0)'
    assert str(cut) == "b" * 81
    assert isinstance(whole, AgentResult)
    assert (whole.text, whole.tool_calls_count, whole.total_tokens) == ("a" * 80, 2, 9)


QUOTED = [
    # (text, as it shows between the quotes)
    ('q"\\', 'q\\"\\\\'),
    ("\t\r\n\0", "\\t\\r\\n\\0"),
    ("e\u0301", "e\\u{301}"),        # a combining mark
    ("\x07\x7f", "\\u{7}\\u{7f}"),  # control characters
    ("a\u00a0b\u200b", "a\\u{a0}b\\u{200b}"),  # a no-break space, a zero-width space
    ("it's é 日本 😀", "it's é 日本 😀"),
]


@pytest.mark.parametrize("text,shown", QUOTED)
def test_quoted_literal_escapes(text, shown):
    assert repr(t.agent_result(text, 0, 0)) == f'AgentResult(text="{shown}", tool_calls=0, tokens=0)'
    assert repr(t.btw_result(text, "")) == f'BtwResult(question="{shown}", answer="", tokens=0)'


def test_cut_never_splits_a_character():
    r = t.agent_result("a" * 79 + "é", 0, 0)  # byte 80 is inside the é
    assert repr(r) == f'AgentResult(text="{"a" * 79}...", tool_calls=0, tokens=0)'


def test_btw_result_question_whole_answer_cut_at_60():
    b = t.btw_result("q" * 100, "x" * 61, 4)
    assert repr(b) == f'BtwResult(question="{"q" * 100}", answer="{"x" * 60}...", tokens=4)'
    assert str(b) == "x" * 61


def test_tool_result_and_skill_info_reprs():
    assert repr(t.tool_result("bash", "out", -1)) == "ToolResult(name='bash', exit_code=-1)"
    s = t.skill_info("code-review", "d" * 61, "instruction")
    assert repr(s) == f"SkillInfo(name='code-review', kind='instruction', description='{'d' * 60}...')"
    assert str(s) == repr(s)


def test_properties_are_read_only():
    r = t.agent_result("x", 0, 0)
    with pytest.raises(AttributeError):
        r.text = "y"


FIELDS = ["event_type", "text", "tool_name", "tool_id", "tool_output", "exit_code", "turn",
          "prompt", "error", "total_tokens", "question", "answer"]


def fields(ev):
    return {f: getattr(ev, f) for f in FIELDS if getattr(ev, f) is not None}


def test_projection_of_each_kind():
    events = list(t.sample_events())
    assert all(type(e) is AgentEvent for e in events)
    assert [fields(e) for e in events] == [
        {"event_type": "start", "prompt": "the prompt"},
        {"event_type": "turn_start", "turn": 7},
        {"event_type": "text_delta", "text": 'a\n"b'},
        {"event_type": "tool_start", "tool_id": "t1", "tool_name": "bash"},
        {"event_type": "tool_input_delta", "text": '{"cmd"'},
        {"event_type": "tool_end", "tool_id": "t1", "tool_name": "bash", "tool_output": "out",
         "exit_code": -2},
        {"event_type": "tool_output_delta", "tool_id": "t1", "tool_name": "bash", "text": "partial"},
        {"event_type": "turn_end", "turn": 7, "total_tokens": 3},
        {"event_type": "unknown"},
        {"event_type": "subagent_start", "tool_id": "task", "text": "sess", "tool_name": "explore",
         "prompt": "look around"},
        {"event_type": "subagent_progress", "tool_id": "task", "text": "sess: running"},
        {"event_type": "subagent_end", "tool_id": "task", "text": "sess", "tool_name": "explore",
         "tool_output": "found it", "exit_code": 1},
        {"event_type": "btw_answer", "question": "why?", "answer": "because", "total_tokens": 3},
        {"event_type": "unknown"},
        {"event_type": "end", "text": "final", "total_tokens": 3},
    ]
    reprs = [repr(e) for e in events]
    assert reprs[2] == 'AgentEvent(type=\'text_delta\', text="a\\n\\"b")'
    assert reprs[3] == "AgentEvent(type='tool_start', tool='bash')"
    assert reprs[5] == "AgentEvent(type='tool_end')"
    assert reprs[-1] == "AgentEvent(type='end', tokens=3)"
    assert events[-1].event_type == EventType.END
    assert AgentEvent.question.__doc__ == "For btw_answer event: the original question"
