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
from typing import Iterator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"))
from loopback_server import LoopbackServer  # noqa: E402,F401  (web.py serves its page with it)
from offline_provider import Decide, OfflineProvider  # noqa: E402

USAGE = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}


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


@contextlib.contextmanager
def scripted_model(decide: Decide) -> Iterator[str]:
    """Serves `decide` and yields an agent configuration (HCL) whose default model it is."""
    ids = itertools.count(1)

    def reply(request: dict) -> dict:
        out = dict(decide(request))
        if "tool_call" in out:
            tool = out["tool_call"]
            out["tool_call"] = {"id": f"call_{next(ids)}", "name": tool["name"],
                                "arguments": json.dumps(tool["arguments"])}
        return out

    with OfflineProvider(decide=reply, usage=lambda *_: dict(USAGE)) as server:
        yield f'''
default_model = "offline/scripted"
providers {{
  name     = "offline"
  api_key  = "offline"
  base_url = "{server.url}"
  models {{ id = "scripted" }}
}}
'''
