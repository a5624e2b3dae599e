"""A scripted model for the examples: an OpenAI-compatible server on 127.0.0.1 whose every
reply comes from a function of the request, so the examples run offline against the real
agent loop. The function gets the request body (a dict) and returns {"text": str} and, for a
tool call, {"tool_call": {"name": str, "arguments": dict}} as well."""

from __future__ import annotations

import contextlib
import itertools
import json
import pathlib
import sys
from http.server import BaseHTTPRequestHandler
from typing import Callable, Iterator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"))
from loopback_server import LoopbackServer  # noqa: E402
from offline_provider import stream_events, whole_reply  # noqa: E402

Decide = Callable[[dict], dict]


def user_text(request: dict) -> str:
    """The text of the request's last user message."""
    for message in reversed(request.get("messages") or []):
        if message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, list):
                return "".join(p.get("text", "") for p in content if isinstance(p, dict))
            return content or ""
    return ""


def system_text(request: dict) -> str:
    messages = request.get("messages") or []
    return messages[0].get("content", "") if messages and messages[0].get("role") == "system" else ""


def tool_results(request: dict) -> list[str]:
    """The tool results since the last user message, oldest first."""
    messages = request.get("messages") or []
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    return [m.get("content") or "" for m in messages[last_user + 1:] if m.get("role") == "tool"]


def call(tool: str, **arguments) -> dict:
    """A reply that calls one tool."""
    return {"text": "", "tool_call": {"name": tool, "arguments": arguments}}


def say(text: str) -> dict:
    return {"text": text}


def steps(*replies: dict) -> Decide:
    """After each prompt, the replies in order: the n-th once n-1 tool results came back."""
    return lambda request: replies[min(len(tool_results(request)), len(replies) - 1)]


@contextlib.contextmanager
def scripted_model(decide: Decide) -> Iterator[str]:
    """Serves `decide` and yields an agent configuration (HCL) whose default model it is."""
    ids = itertools.count(1)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args) -> None:
            pass

        def do_POST(self) -> None:  # noqa: N802
            request = json.loads(self.rfile.read(int(self.headers["content-length"])) or b"{}")
            reply = dict(decide(request))
            if "tool_call" in reply:
                tool = reply["tool_call"]
                reply["tool_call"] = {"id": f"call_{next(ids)}", "name": tool["name"],
                                      "arguments": json.dumps(tool["arguments"])}
            usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
            if request.get("stream"):
                body = "".join(stream_events(reply, "scripted", usage)).encode()
                kind = "text/event-stream"
            else:
                body = json.dumps(whole_reply(reply, "scripted", usage)).encode()
                kind = "application/json"
            self.send_response(200)
            self.send_header("content-type", kind)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    with LoopbackServer(Handler) as server:
        yield f'''
default_model = "offline/scripted"
providers {{
  name     = "offline"
  api_key  = "offline"
  base_url = "{server.url}"
  models {{ id = "scripted" }}
}}
'''
