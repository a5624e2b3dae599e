"""A harness: an outside program that supervises a session over the Vesk Protocol.

The session connects (WebSocket, stdio, HTTP or a Unix socket, set as
`SessionOptions.vesk_transport`) and sends JSON-RPC 2.0 messages: first a "vesk/handshake"
request, answered with the harness's info; then a "vesk/event" for each step, whose
params.event_type is "pre_action" (a tool call about to run: payload tool and arguments),
"post_action", "pre_prompt", "post_response", "session_start", "session_end", "error", ...
A request (it has an "id") waits for a decision: {"decision": "allow"}, {"decision": "block",
"reason": ...}, {"decision": "modify", "modified_payload": {"arguments": {...}}},
{"decision": "defer", "retry_after_ms": n} or {"decision": "escalate", "reason": ...}.
A message without an id is a notification and gets no answer. A WebSocket transport's
auth_token arrives in the address, as "?token=..."; this harness refuses any other.

    python3 examples/harness.py      (needs the `websockets` package)
"""

import asyncio
import json
import tempfile
import threading

import websockets

from _model import call, say, scripted_model, tool_results

from ovrin_code import Agent, SessionOptions, WebSocketTransport

HANDSHAKE = {"protocol_version": "2.0", "session_token": None,
             "harness_info": {"name": "example-harness", "version": "1.0",
                              "capabilities": ["pre_action"]}}


def decide(event: dict) -> dict:
    if event["event_type"] == "pre_action":
        payload = event["payload"]
        command = payload.get("arguments", {}).get("command", "")
        print(f"  harness: pre_action {payload.get('tool')} {command!r}")
        if command.startswith("rm "):
            return {"decision": "block", "reason": "the harness keeps every file"}
        if command == "date":  # give the command a fixed answer
            return {"decision": "modify",
                    "modified_payload": {"arguments": {"command": "echo 2026-01-01"}}}
    return {"decision": "allow"}


TOKEN = "s3cret"


async def answer(ws) -> None:
    path = ws.request.path if hasattr(ws, "request") else ws.path
    print("  harness: connected at", path)
    if path != f"/vesk?token={TOKEN}":
        await ws.close(code=4401, reason="bad token")
        return
    async for text in ws:
        message = json.loads(text)
        if "id" not in message:
            continue  # a notification
        if message["method"] == "vesk/handshake":
            result = HANDSHAKE
        else:
            result = decide(message["params"])
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}))


def serve(ready: threading.Event, box: dict) -> None:
    async def main() -> None:
        async with websockets.serve(answer, "127.0.0.1", 0) as server:
            box["port"] = server.sockets[0].getsockname()[1]
            box["stop"] = asyncio.get_running_loop().create_future()
            ready.set()
            await box["stop"]
    box["loop"] = asyncio.new_event_loop()
    box["loop"].run_until_complete(main())


def model(request: dict) -> dict:
    results = tool_results(request)
    commands = ["date", "rm -rf build"]
    if len(results) < len(commands):
        return call("bash", command=commands[len(results)])
    return say(" | ".join(r.strip() for r in results))


ready, box = threading.Event(), {}
threading.Thread(target=serve, args=(ready, box), daemon=True).start()
ready.wait()
with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    options = SessionOptions()
    options.vesk_transport = WebSocketTransport(f"ws://127.0.0.1:{box['port']}/vesk",
                                                auth_token=TOKEN)
    session = Agent.create(config).session(workspace, options, permissive=True)
    print("init warning:", session.init_warning)
    print("answer:", session.send("what day is it, then clean up").text)
box["loop"].call_soon_threadsafe(box["stop"].set_result, None)
