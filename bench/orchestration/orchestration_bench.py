"""Sub-agents at scale, against references measured in the same run. The fake provider (a child
process) takes 50 ms per reply; each sub-agent makes one `read` call and then answers.

(a) One `parallel_task` call of 32 tasks against the same 32 prompts sent one after another on
    32 fresh sessions: wall time ours / reference, bar 0.15.
(b) Memory held per live sub-agent: the process's RSS with 32 sub-agents waiting mid-run
    (their answers held back) minus the RSS before, per sub-agent, against the RSS of one bare
    `python3 -c "import time; time.sleep(3)"` process: bar 0.2.

Usage: python3 bench/orchestration/orchestration_bench.py (needs the `ovrin_code` module
installed)."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

from ovrin_code import Agent

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from fake_provider_process import FakeProviderProcess  # noqa: E402

COUNT = 32
DELAY_MS = 50
SPEED_BAR = 0.15
MEMORY_BAR = 0.2


def message(fields: dict, stop: str) -> dict:
    return {"id": "c", "object": "chat.completion", "model": "gpt-4o",
            "choices": [{"index": 0, "message": {"role": "assistant", **fields},
                         "finish_reason": stop}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}}


def plain(body: dict, delay_ms: int) -> dict:
    return {"body": json.dumps(body), "delay_ms": delay_ms}


def read_call(delay_ms: int) -> dict:
    call = {"id": "call_1", "type": "function",
            "function": {"name": "read", "arguments": json.dumps({"file_path": "a.txt"})}}
    return plain(message({"content": None, "tool_calls": [call]}, "tool_calls"), delay_ms)


def answer(text: str, delay_ms: int) -> dict:
    return plain(message({"content": text}, "stop"), delay_ms)


def chunk(delta: dict, finish=None) -> str:
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "gpt-4o",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return "data: " + json.dumps(body) + "\n\n"


def streamed_read_call(delay_ms: int) -> dict:
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": "read", "arguments": json.dumps({"file_path": "a.txt"})}}
    return {"delay_ms": delay_ms,
            "chunks": [chunk({"role": "assistant", "content": ""}), chunk({"tool_calls": [call]}),
                       chunk({}, finish="tool_calls"), "data: [DONE]\n\n"]}


def streamed_answer(text: str, delay_ms: int) -> dict:
    return {"delay_ms": delay_ms, "generate": {"format": "openai", "deltas": 1, "text": text}}


def rules_for(prefix: str, streamed: bool, answer_delay_ms: int) -> list[dict]:
    rules = []
    for i in range(COUNT):
        key = f"{prefix} prompt {i}."
        call = streamed_read_call(DELAY_MS) if streamed else read_call(DELAY_MS)
        done = (streamed_answer if streamed else answer)(f"done {i}", answer_delay_ms)
        rules.append({"match": key, "in": "user", "reply": call, "times": 1})
        rules.append({"match": key, "in": "user", "reply": done})
    return rules


def rss_kib(pid: int | str = "self") -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def parallel_args(prefix: str) -> dict:
    return {"tasks": [{"agent": "general", "description": f"t{i}",
                       "prompt": f"{prefix} prompt {i}.", "permissive": True}
                      for i in range(COUNT)]}


def main() -> int:
    provider = FakeProviderProcess()
    try:
        with tempfile.TemporaryDirectory() as ws:
            pathlib.Path(ws, "a.txt").write_text("alpha\n")
            agent = Agent.create(f'default_model = "openai/gpt-4o"\n'
                                 f'providers {{\n name = "openai"\n api_key = "sk-test"\n'
                                 f' base_url = "{provider.url}/v1"\n'
                                 f' models {{ id = "gpt-4o" }}\n}}\n')
            parent = agent.session(ws, permissive=True)

            # (a) speed
            provider.control("rules", rules_for("par", False, DELAY_MS))
            t0 = time.perf_counter()
            result = parent.tool("parallel_task", parallel_args("par"))
            ours = time.perf_counter() - t0
            assert result.output.count("[OK]") == COUNT, result.output[:500]

            provider.control("reset", {})
            provider.control("rules", rules_for("seq", True, DELAY_MS))
            t0 = time.perf_counter()
            for i in range(COUNT):
                reply = agent.session(ws, permissive=True).send(f"seq prompt {i}.")
                assert f"done {i}" in reply.text, reply.text
            reference = time.perf_counter() - t0
            ratio = ours / reference
            print(f"(a) parallel_task of {COUNT}: {ours * 1000:.0f} ms; "
                  f"{COUNT} sessions one after another: {reference * 1000:.0f} ms; "
                  f"ratio {ratio:.3f} (bar {SPEED_BAR})")

            # (b) memory: answers held back long enough to measure all 32 waiting.
            provider.control("reset", {})
            provider.control("rules", rules_for("mem", False, 3000))
            before = rss_kib()
            worker = threading.Thread(target=parent.tool,
                                      args=("parallel_task", parallel_args("mem")))
            worker.start()
            time.sleep(1.5)
            held = rss_kib()
            bare = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
            time.sleep(0.5)
            bare_kib = rss_kib(bare.pid)
            bare.wait()
            worker.join()
            per_agent = max(held - before, 0) / COUNT
            share = per_agent / bare_kib
            print(f"(b) RSS per live sub-agent: {per_agent:.0f} KiB; bare python3: {bare_kib} KiB; "
                  f"ratio {share:.3f} (bar {MEMORY_BAR})")
            ok = ratio <= SPEED_BAR and share <= MEMORY_BAR
            print("PASS" if ok else "FAIL")
            return 0 if ok else 1
    finally:
        provider.close()


if __name__ == "__main__":
    sys.exit(main())
