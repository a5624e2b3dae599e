"""The offline provider on its own: the quickstart's exchange over real HTTP, each reply decided
from the request's messages."""

import http.client
import json
import pathlib
import subprocess
import sys

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

from offline_provider import (  # noqa: E402
    CHAT_PATH, COMMAND, FILE, NEW_GREETING, OLD_GREETING, OfflineProvider)


def schema(name, *params):
    return {"type": "function",
            "function": {"name": name, "description": name,
                         "parameters": {"type": "object",
                                        "properties": {p: {"type": "string"} for p in params},
                                        "required": [params[0]]}}}


# The argument names of the built-in tools the exchange uses.
TOOLS = [schema("read", "file_path", "offset", "limit"),
         schema("edit", "file_path", "old_string", "new_string", "replace_all"),
         schema("bash", "command", "timeout"),
         schema("ls", "path")]


def post(port, body, path=CHAT_PATH):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", path, body=body if isinstance(body, bytes) else json.dumps(body),
                 headers={"Authorization": "Bearer offline", "content-type": "application/json"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def reply_of(port, messages, tools=TOOLS, stream=True):
    """Sends one chat request and gives back (text, tool call or None), reassembling a stream
    as a client does."""
    resp, data = post(port, {"model": "scripted", "messages": messages, "tools": tools,
                             "stream": stream, "stream_options": {"include_usage": True}})
    assert resp.status == 200
    if not stream:
        assert resp.getheader("content-type") == "application/json"
        choice = json.loads(data)["choices"][0]
        calls = choice["message"].get("tool_calls") or []
        assert choice["finish_reason"] == ("tool_calls" if calls else "stop")
        call = calls[0] if calls else None
        return choice["message"]["content"], call and {
            "id": call["id"], "name": call["function"]["name"],
            "arguments": json.loads(call["function"]["arguments"])}
    assert resp.getheader("content-type") == "text/event-stream"
    payloads = [e[len("data: "):] for e in data.decode().split("\n\n") if e]
    assert payloads[-1] == "[DONE]"
    chunks = [json.loads(p) for p in payloads[:-1]]
    assert chunks[-1]["choices"] == [] and chunks[-1]["usage"]["total_tokens"] > 0
    text, call, finish = "", None, None
    for chunk in chunks[:-1]:
        choice = chunk["choices"][0]
        delta = choice["delta"]
        text += delta.get("content") or ""
        for piece in delta.get("tool_calls") or []:
            if "id" in piece:
                call = {"id": piece["id"], "name": piece["function"]["name"], "arguments": ""}
            call["arguments"] += piece["function"]["arguments"]
        finish = choice["finish_reason"] or finish
    assert finish == ("tool_calls" if call else "stop")
    if call:
        call["arguments"] = json.loads(call["arguments"])
    return text, call


def run_tool(workspace, call):
    """What the built-in tools do with the scripted calls, on a real directory."""
    args = call["arguments"]
    if call["name"] == "read":
        return (workspace / args["file_path"]).read_text()
    if call["name"] == "edit":
        path = workspace / args["file_path"]
        path.write_text(path.read_text().replace(args["old_string"], args["new_string"]))
        return f"Replaced 1 occurrence(s) in {path}"
    if call["name"] == "bash":
        done = subprocess.run(args["command"], shell=True, cwd=workspace, capture_output=True,
                              text=True, timeout=60)
        return done.stdout + done.stderr
    raise AssertionError(f"unexpected tool {call['name']}")


def test_program_plays_read_edit_bash_then_answers_with_the_output(tmp_path):
    (tmp_path / FILE).write_text(f'print("{OLD_GREETING}")\n')
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "offline_provider.py"), "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        messages = [{"role": "system", "content": "You are a coding agent."},
                    {"role": "user", "content": [{"type": "text", "text": "Fix the greeting."}]}]
        calls = []
        for _ in range(len(TOOLS) + 2):
            text, call = reply_of(port, messages)
            if call is None:
                break
            calls.append(call)
            messages.append({"role": "assistant", "content": text,
                             "tool_calls": [{"id": call["id"], "type": "function",
                                             "function": {"name": call["name"],
                                                          "arguments": json.dumps(
                                                              call["arguments"])}}]})
            messages.append({"role": "tool", "tool_call_id": call["id"],
                             "content": run_tool(tmp_path, call)})
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert [(c["name"], c["arguments"]) for c in calls] == [
        ("read", {"file_path": FILE}),
        ("edit", {"file_path": FILE, "old_string": OLD_GREETING, "new_string": NEW_GREETING}),
        ("bash", {"command": COMMAND}),
    ]
    assert len({c["id"] for c in calls}) == 3
    assert (tmp_path / FILE).read_text() == f'print("{NEW_GREETING}")\n'
    assert text.startswith("Done.") and text.endswith(f"printed: {NEW_GREETING}")


def calls_so_far(*steps):
    """The messages of an exchange in which each (tool, result) already happened."""
    out = []
    for i, (tool, result) in enumerate(steps):
        out.append({"role": "assistant", "content": "",
                    "tool_calls": [{"id": f"c{i}", "type": "function",
                                    "function": {"name": tool, "arguments": "{}"}}]})
        out.append({"role": "tool", "tool_call_id": f"c{i}", "content": result})
    return out


PROMPT = {"role": "user", "content": "Fix the greeting."}
READ_OK = ("read", f'1\tprint("{OLD_GREETING}")')
EDIT_OK = ("edit", f"Replaced 1 occurrence(s) in /w/{FILE}")
BASH_OK = ("bash", NEW_GREETING + "\n")


@pytest.mark.parametrize("messages, tools, tool, text", [
    # The step follows from the tool results since the latest user message.
    ([PROMPT], TOOLS, "read", f"Reading {FILE} first."),
    ([PROMPT, *calls_so_far(READ_OK)], TOOLS, "edit", "Changing the greeting."),
    ([PROMPT, *calls_so_far(READ_OK, EDIT_OK)], TOOLS, "bash", "Running the script."),
    ([PROMPT, *calls_so_far(READ_OK, EDIT_OK, BASH_OK), PROMPT], TOOLS, "read",
     f"Reading {FILE} first."),
    # A result that is not what the step expects ends the exchange and says why.
    ([PROMPT, *calls_so_far(READ_OK, ("edit", "Tool 'edit' requires confirmation"))], TOOLS,
     None, "Stopped after `edit`: it did not give what the next step needs. "
           "It said: Tool 'edit' requires confirmation"),
    ([PROMPT, *calls_so_far(("read", "   "))], TOOLS, None,
     "Stopped after `read`: it did not give what the next step needs. It said: (no output)"),
    ([PROMPT, *calls_so_far(("ls", "greet.py"))], TOOLS, None,
     "The conversation went off the quickstart's script at tool result 1 (ls)."),
    # A step whose tool or arguments the request does not offer.
    ([PROMPT], [], None,
     "This request offers no tool `read` taking file_path, so the quickstart's exchange "
     "cannot go on."),
    ([PROMPT, *calls_so_far(READ_OK)], [schema("edit", "path", "old", "new")], None,
     "This request offers no tool `edit` taking file_path, old_string, new_string, so the "
     "quickstart's exchange cannot go on."),
    ([{"role": "system", "content": "s"}], TOOLS, None, "There is no request to work on."),
])
def test_reply_is_decided_from_the_messages(messages, tools, tool, text):
    with OfflineProvider() as provider:
        for stream in (True, False):
            got_text, call = reply_of(provider.port, messages, tools, stream)
            assert got_text == text
            assert (call and call["name"]) == tool


def test_refuses_other_paths_and_unreadable_bodies():
    with OfflineProvider() as provider:
        cases = [("/v1/models", b"{}", 404, "unknown path /v1/models"),
                 (CHAT_PATH, b"{not json", 400, "unreadable request: "),
                 (CHAT_PATH, b"[1]", 400, "unreadable request: the body is not a JSON object")]
        for path, body, status, message in cases:
            resp, data = post(provider.port, body, path)
            assert resp.status == status
            assert json.loads(data)["error"]["message"].startswith(message)
