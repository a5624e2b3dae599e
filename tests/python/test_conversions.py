"""Conversions: Python values through JSON into core values and back, and attachments."""

import enum
import json

import pytest

import ovrin_code_testing as t


@pytest.mark.parametrize("value,back", [
    ({"a": [1, 2.5, None, True, "é"]}, {"a": [1, 2.5, None, True, "é"]}),
    ((1, 2), [1, 2]),
    ({1: "x"}, {"1": "x"}),
    (-(2**63), -(2**63)),
    (2**64 - 1, 2**64 - 1),
    ("", ""),
])
def test_json_round_trip(value, back):
    assert t.json_round_trip(value) == back


class Text(str):
    pass


class Number(enum.IntEnum):
    ONE = 1


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value", [
    {"a": {"b": [1, (2, 3)], "c": ""}, "z": None, "y": False},
    [2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**30, -(10**30)],
    [0.0, -0.0, 0.1, 1e308, 5e-324, 1.0, -2.5],
    ["é\u2028\x00", "\ud800", Text("sub"), Number.ONE],
    {1: "int key", "1": "str key"},
    {True: 1, None: 2, 2.5: 3},
    nested(60),
    nested(200),
])
def test_json_direct_conversion_matches_the_text_path(value):
    def outcome(convert):
        try:
            return json.dumps(convert(value), sort_keys=True)
        except Exception as e:  # noqa: BLE001 - the failure is compared too
            return f"{type(e).__name__}: {e}"
    assert outcome(t.json_round_trip) == outcome(t.json_text_round_trip)


def test_json_dumps_failure_passes_unchanged():
    with pytest.raises(TypeError):
        t.json_round_trip({1, 2})
    cycle = []
    cycle.append(cycle)
    with pytest.raises(ValueError, match="Circular reference detected"):
        t.json_round_trip({"a": cycle})


def test_attachments_accept_bytes_like_and_integer_lists():
    got = t.attachments([
        {"data": b"\x00\xff", "media_type": "image/png", "other": 1},
        {"data": bytearray(b"ab"), "media_type": "image/gif"},
        {"data": [1, 2, 255], "media_type": "image/jpeg"},
        {"data": b"", "media_type": "x"},
    ])
    assert got == [(b"\x00\xff", "image/png"), (b"ab", "image/gif"), (b"\x01\x02\xff", "image/jpeg"),
                   (b"", "x")]


@pytest.mark.parametrize("item,exc,message", [
    ({}, ValueError, "Attachment missing 'data' field"),
    ({"data": b"x"}, ValueError, "Attachment missing 'media_type' field"),
    ({"data": "text", "media_type": "x"}, TypeError, None),
    ({"data": 5, "media_type": "x"}, TypeError, None),
    ({"data": [1, "a"], "media_type": "x"}, TypeError, None),
    ({"data": [256], "media_type": "x"}, OverflowError, None),
    ({"data": b"x", "media_type": 1}, TypeError, None),
])
def test_attachment_errors(item, exc, message):
    with pytest.raises(exc) as info:
        t.attachments([item])
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message


def test_record_lists_become_dicts_in_key_order():
    tasks, commands, external = t.record_dicts()
    assert [list(t) for t in tasks] == [
        ["id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"]] * 2
    assert tasks[0] == {"id": "ab12cd34", "prompt": "check the build", "interval_secs": 300,
                        "recurring": True, "fire_count": 2, "next_fire_in_secs": 299}
    assert commands == [
        {"name": "help", "description": "List commands", "usage": None},
        {"name": "cron", "description": "Schedule a prompt", "usage": "/cron <secs> <prompt>"}]
    # Four keys only; the payload stays JSON text, the lane its capitalised variant name.
    assert external == [
        {"task_id": "t-1", "command_type": "python", "payload": '{"a":["x",null],"b":1}',
         "lane": "Execute"},
        {"task_id": "t-2", "command_type": "llm", "payload": "null", "lane": "Generate"}]
