"""Whole-stream time of `for ev in session.stream(...)` against a pure-Python client that reads
the same event stream with `http.client` and decodes each event with `json.loads`, in the same
run. The fake provider streams N small text deltas over loopback, each event in a chunk of its
own; it runs as a child process so that its own Python work does not share this interpreter's
lock with either client. Prints the medians over the rounds (wall and process CPU) and the
ratios ours / pure Python; with curl on the PATH also `curl -sN` reading the stream to
/dev/null (starting curl included), about the pace of the server itself and so the floor
for any client.

Usage: python3 bench/python_stream/python_stream_bench.py [--deltas N] [--rounds R] [--format F]
(needs the `ovrin_code` module installed)."""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

from ovrin_code import Agent

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

sys.path.insert(0, str(ROOT / "bench" / "peers"))

from fake_provider_process import FakeProviderProcess  # noqa: E402
from floor_loop import sse_events  # noqa: E402
from peers_worker import stream_texts  # noqa: E402

BAR = 0.7  # the wall time ours may take, as a share of the pure-Python client's

PATHS = {"openai": "/v1/chat/completions", "anthropic": "/v1/messages"}


class Provider(FakeProviderProcess):
    """The fake provider as a child process; scripted over its control interface."""

    def script_stream(self, fmt: str, deltas: int) -> None:
        self.control("reset", {})
        self.control("script", [{"generate": {"format": fmt, "deltas": deltas, "text": "tok "}}])


def config_text(fmt: str, url: str) -> str:
    if fmt == "openai":
        return (f'default_model = "openai/gpt-4o"\n'
                f'providers {{\n name = "openai"\n api_key = "sk-test"\n'
                f' base_url = "{url}/v1"\n models {{ id = "gpt-4o" }}\n}}\n')
    return (f'default_model = "anthropic/claude-test"\n'
            f'providers {{\n name = "anthropic"\n api_key = "sk-test"\n'
            f' base_url = "{url}"\n models {{ id = "claude-test" }}\n}}\n')


def request_body(fmt: str) -> dict:
    body = {"model": "gpt-4o" if fmt == "openai" else "claude-test", "stream": True,
            "messages": [{"role": "user", "content": "go"}]}
    if fmt == "anthropic":
        body["max_tokens"] = 1024
    return body


def text_of(fmt: str, event: dict) -> str | None:
    if fmt == "openai":
        choices = event.get("choices")
        if choices:
            return choices[0].get("delta", {}).get("content") or None
        return None
    if event.get("type") == "content_block_delta":
        return event["delta"].get("text")
    return None


def run_pure_python(fmt: str, url: str) -> int:
    """What a lean Python client does: one request, the body read as it arrives, split into
    events at blank lines, each `data:` payload decoded with json.loads."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    headers = {"content-type": "application/json", "accept": "text/event-stream"}
    if fmt == "openai":
        headers["authorization"] = "Bearer sk-test"
    else:
        headers["x-api-key"] = "sk-test"
        headers["anthropic-version"] = "2023-06-01"
    conn.request("POST", PATHS[fmt], json.dumps(request_body(fmt)), headers)
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(f"pure-Python client got status {resp.status}")
    texts = 0
    for event in sse_events(resp):
        if text_of(fmt, event) is not None:
            texts += 1
        if event.get("type") == "message_stop":
            break
    conn.close()
    return texts


def run_curl(fmt: str, url: str) -> int:
    subprocess.run(["curl", "-sN", "-X", "POST", "-H", "content-type: application/json",
                    "--data-binary", json.dumps(request_body(fmt)), "-o", "/dev/null",
                    url + PATHS[fmt]], check=True)
    return -1  # not counted


def run_ours(agent: Agent, workdir: str) -> int:
    return stream_texts(agent.session(workdir), "go")


def timed(fn) -> tuple[float, float, object]:
    c0, w0 = time.process_time(), time.perf_counter()
    result = fn()
    return (time.perf_counter() - w0) * 1e3, (time.process_time() - c0) * 1e3, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deltas", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--format", choices=sorted(PATHS), default="openai")
    args = parser.parse_args()
    fmt, deltas = args.format, args.deltas

    provider = Provider()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            agent = Agent.create(config_text(fmt, provider.url))
            runs = [("python", lambda: run_pure_python(fmt, provider.url)),
                    ("ours", lambda: run_ours(agent, workdir))]
            if shutil.which("curl"):
                runs.append(("curl", lambda: run_curl(fmt, provider.url)))
            series = {name: ([], []) for name, _ in runs}
            for round_ in range(-1, args.rounds):  # round -1 warms up
                for name, fn in runs:
                    provider.script_stream(fmt, deltas)
                    wall, cpu, texts = timed(fn)
                    if name != "curl" and texts != deltas:
                        raise RuntimeError(f"{name}: {texts} text deltas, expected {deltas}")
                    if round_ >= 0:
                        series[name][0].append(wall)
                        series[name][1].append(cpu)
                    # curl's CPU is its own process's, not measured here
                    cpu_text = f"  cpu {cpu:8.1f} ms" if name != "curl" else ""
                    print(f"round {round_:2d} {name:7s} wall {wall:8.1f} ms{cpu_text}", flush=True)
    finally:
        provider.close()

    med = {k: (statistics.median(w), statistics.median(c)) for k, (w, c) in series.items()}
    (ow, oc), (pw, pc) = med["ours"], med["python"]
    print(f"{fmt}, {deltas} deltas, {args.rounds} rounds, medians:")
    print(f"  session.stream  wall {ow:8.1f} ms  cpu {oc:8.1f} ms")
    print(f"  pure Python     wall {pw:8.1f} ms  cpu {pc:8.1f} ms")
    if "curl" in med:
        print(f"  curl (server)   wall {med['curl'][0]:8.1f} ms")
    verdict = "met" if ow / pw <= BAR else "not met"
    print(f"  ratio ours/pure wall x{ow / pw:.2f}  cpu x{oc / pc:.2f}  (bar wall x{BAR:.2f}: {verdict})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
