"""The OpenAI-compatible chat-completions server every peer of the benchmark talks to.

Stateless, so that one server serves all peers in one run: the last user text says what to do.
"turns=N" asks for N tool rounds: while the messages after that user text hold fewer than N
tool results, the reply calls the tool `read` on "notes.txt"; then it answers "done".
"deltas=N" streams N text deltas; with "paced" in the text too, each event of the stream goes
out in a write of its own, as real providers send them, and with "gap=US" as well the writes go
out US microseconds apart (a busy wait, for precision). Anything else answers "done". Replies
stream as server-sent events when the request asks for a stream, else one JSON body. Run as a
program, it prints "PORT <n>" once it listens and serves until stdin closes. GET /last-request
answers the body of the latest request, GET /cpu the server's process CPU so far (ms).
Standard library only.
"""

from __future__ import annotations

import functools
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOL = "read"
TOOL_ARGS = json.dumps({"file_path": "notes.txt"})
USAGE = {"prompt_tokens": 10, "completion_tokens": 2, "total_tokens": 12}


def _plan(messages: list) -> tuple[str, int, int, float | None]:
    """(kind, count, tool results so far, pace) for the last user text: the pace is None, or
    the seconds between the writes of a paced stream (0 for back to back)."""
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    # A plain string or a list of parts: the pattern is found in either's text.
    text = str(messages[last_user].get("content")) if last_user >= 0 else ""
    done = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
    match = re.search(r"\b(turns|deltas)=(\d+)", text)
    gap = re.search(r"\bgap=(\d+)", text)
    pace = None
    if re.search(r"\bpaced\b", text):
        pace = int(gap.group(1)) * 1e-6 if gap else 0.0
    if not match:
        return "text", 0, done, pace
    return match.group(1), int(match.group(2)), done, pace


def _chunk(delta: dict, finish=None) -> bytes:
    body = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 0,
            "model": "gpt-4o", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return b"data: " + json.dumps(body, separators=(",", ":")).encode() + b"\n\n"


_END = (b"data: " + json.dumps({"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                                "created": 0, "model": "gpt-4o", "choices": [],
                                "usage": USAGE}, separators=(",", ":")).encode()
        + b"\n\ndata: [DONE]\n\n")


def _tool_call(n: int) -> dict:
    return {"id": f"call_{n}", "type": "function",
            "function": {"name": TOOL, "arguments": TOOL_ARGS}}


@functools.lru_cache(maxsize=8)
def _delta_events(count: int) -> tuple[bytes, ...]:
    parts = [_chunk({"role": "assistant", "content": ""})]
    piece = _chunk({"content": "tok "})
    parts.extend([piece] * count)
    parts.append(_chunk({}, finish="stop"))
    parts.append(_END)
    return tuple(parts)


@functools.lru_cache(maxsize=8)
def _delta_stream(count: int) -> bytes:
    return b"".join(_delta_events(count))


def _stream_reply(kind: str, count: int, done: int) -> bytes:
    if kind == "deltas":
        return _delta_stream(count)
    if kind == "turns" and done < count:
        call = dict(_tool_call(done), index=0)
        return b"".join([_chunk({"role": "assistant", "content": None, "tool_calls": [call]}),
                         _chunk({}, finish="tool_calls"), _END])
    return b"".join([_chunk({"role": "assistant", "content": "done"}),
                     _chunk({}, finish="stop"), _END])


def _whole_reply(kind: str, count: int, done: int) -> bytes:
    if kind == "deltas":
        message = {"role": "assistant", "content": "tok " * count}
        finish = "stop"
    elif kind == "turns" and done < count:
        message = {"role": "assistant", "content": None, "tool_calls": [_tool_call(done)]}
        finish = "tool_calls"
    else:
        message = {"role": "assistant", "content": "done"}
        finish = "stop"
    return json.dumps({"id": "chatcmpl-bench", "object": "chat.completion", "created": 0,
                       "model": "gpt-4o",
                       "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                       "usage": USAGE}).encode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in two writes

    def log_message(self, format, *args):  # noqa: A002 - quiet by design
        pass

    last_request = b"{}"  # the body of the latest POST, for GET /last-request

    def do_GET(self) -> None:  # noqa: N802 - the server's hook name
        if self.path == "/cpu":
            # The server's own process CPU so far (ms), for what feeding a peer costs it.
            body = json.dumps({"cpu": time.process_time() * 1e3}).encode()
        elif self.path == "/last-request":
            body = _Handler.last_request
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self) -> None:  # noqa: N802 - the server's hook name
        length = int(self.headers.get("content-length") or 0)
        try:
            raw = self.rfile.read(length)
            _Handler.last_request = raw
            request = json.loads(raw)
            kind, count, done, pace = _plan(request.get("messages") or [])
        except (ValueError, AttributeError):
            self.send_error(400)
            return
        if request.get("stream"):
            body = _stream_reply(kind, count, done)
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
        else:
            body = _whole_reply(kind, count, done)
            self.send_response(200)
            self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if pace is not None and request.get("stream") and kind == "deltas":
            # wfile is unbuffered and Nagle is off: one write, one segment, per event.
            for event in _delta_events(count):
                self.wfile.write(event)
                if pace:
                    until = time.perf_counter() + pace
                    while time.perf_counter() < until:
                        pass
            return
        self.wfile.write(body)


class FakeServer:
    def __init__(self) -> None:
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def main() -> int:
    server = FakeServer()
    print("PORT", server.server.server_address[1], flush=True)
    sys.stdin.read()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
