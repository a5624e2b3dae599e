"""The floor: the smallest pure-Python agent loop doing the same exchange as the others, with
the standard library only. One keep-alive `http.client` connection, the whole history written
with `json.dumps` per request, each reply read with `json.loads`, one tool (`read`). Given a
request shape (the system prompt and tool list another peer sends), it sends those instead, so
that both write and the server reads the same bytes."""

from __future__ import annotations

import http.client
import json
import os
import urllib.parse

SYSTEM = "You are a coding agent. Use the tools to answer."
TOOLS = [{"type": "function", "function": {
    "name": "read", "description": "Read a file of the workspace.",
    "parameters": {"type": "object", "properties": {"file_path": {"type": "string"}},
                   "required": ["file_path"]}}}]
HEADERS = {"content-type": "application/json", "authorization": "Bearer sk-test"}


def sse_events(resp):
    """The decoded `data:` payloads of an event stream as they arrive, up to "[DONE]"."""
    buf = b""
    while True:
        chunk = resp.read1(65536)
        if not chunk:
            return
        buf += chunk
        *events, buf = buf.split(b"\n\n")
        for raw in events:
            for line in raw.split(b"\n"):
                if not line.startswith(b"data:"):
                    continue
                payload = line[5:].strip()
                if payload == b"[DONE]":
                    return
                yield json.loads(payload)


class FloorSession:
    def __init__(self, url: str, workdir: str, shape: dict | None = None) -> None:
        parts = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        self.workdir = workdir
        system = shape["system"] if shape else SYSTEM
        self.tools = shape["tools"] if shape else TOOLS
        self.stream_tools = shape is not None
        self.messages: list[dict] = [{"role": "system", "content": system}]

    def _post(self, body: dict, stream: bool = False):
        self.conn.request("POST", "/v1/chat/completions", json.dumps(body), HEADERS)
        resp = self.conn.getresponse()
        if resp.status != 200:
            raise RuntimeError(f"status {resp.status}")
        return resp

    def run_tool(self, call: dict) -> str:
        args = json.loads(call["function"]["arguments"])
        path = os.path.join(self.workdir, args["file_path"])
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except OSError as e:
            return f"error: {e}"

    def send(self, text: str) -> str:
        """One user turn: model calls and tool calls until the model answers with text."""
        self.messages.append({"role": "user", "content": text})
        while True:
            body = {"model": "gpt-4o", "messages": self.messages, "tools": self.tools}
            reply = json.loads(self._post(body).read())
            message = reply["choices"][0]["message"]
            self.messages.append(message)
            calls = message.get("tool_calls")
            if not calls:
                return message.get("content") or ""
            for call in calls:
                self.messages.append({"role": "tool", "tool_call_id": call["id"],
                                      "content": self.run_tool(call)})

    def stream(self, text: str) -> int:
        """One streamed answer; the number of text deltas read."""
        self.messages.append({"role": "user", "content": text})
        body = {"model": "gpt-4o", "messages": self.messages, "stream": True}
        if self.stream_tools:
            body["tools"] = self.tools
        resp = self._post(body, stream=True)
        texts = 0
        parts: list[str] = []
        for event in sse_events(resp):
            choices = event.get("choices")
            if choices:
                content = choices[0].get("delta", {}).get("content")
                if content:
                    parts.append(content)
                    texts += 1
        resp.read()
        self.messages.append({"role": "assistant", "content": "".join(parts)})
        return texts

    def close(self) -> None:
        self.conn.close()
