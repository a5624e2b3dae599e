"""Replay of a finished agent-backed sub-agent's full event history (1024 events) through
`SubAgentEventStream.recv(0)` until None, against a pure-Python loop doing `json.loads` on the
same 1024 event texts, in the same run. The sub-agent runs against the fake provider on loopback,
streaming more text deltas than the history keeps. Prints the medians over the rounds and the
ratio ours / pure Python.

Usage: python3 bench/python_orchestration/python_orchestration_bench.py [--rounds R]
(needs the `ovrin_code` module installed)."""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import time

from ovrin_code import Agent, Orchestrator, SubAgentConfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from fake_provider import FakeProvider  # noqa: E402

BAR = 1.5  # the time ours may take, as a multiple of the pure-Python loop's
HISTORY = 1024


def config_text(url: str) -> str:
    return (f'default_model = "openai/gpt-4o"\n'
            f'providers {{\n name = "openai"\n api_key = "sk-test"\n'
            f' base_url = "{url}/v1"\n models {{ id = "gpt-4o" }}\n}}\n')


def finished_subagent(provider: FakeProvider, workspace: str):
    provider.script([{"generate": {"format": "openai", "deltas": HISTORY + 200, "text": "tok "}}])
    o = Orchestrator.create(Agent.create(config_text(provider.url)))
    h = o.spawn_subagent(SubAgentConfig("general", "talk", workspace=workspace))
    h.wait()
    return h


def replay(handle) -> tuple[float, list[dict]]:
    stream = handle.events()
    events = []
    start = time.perf_counter()
    while (e := stream.recv(0)) is not None:
        events.append(e)
    return time.perf_counter() - start, events


def pure_python(texts: list[str]) -> float:
    start = time.perf_counter()
    out = []
    for t in texts:
        out.append(json.loads(t))
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    with FakeProvider() as provider, tempfile.TemporaryDirectory() as workspace:
        handle = finished_subagent(provider, workspace)
        _, events = replay(handle)
        if len(events) != HISTORY:
            raise SystemExit(f"expected {HISTORY} events in the history, got {len(events)}")
        texts = [json.dumps(e, separators=(",", ":"), sort_keys=True) for e in events]
        ours, ref = [], []
        for _ in range(args.rounds):
            ours.append(replay(handle)[0])
            ref.append(pure_python(texts))
    o, r = statistics.median(ours), statistics.median(ref)
    ratio = o / r
    print(f"events {HISTORY}, rounds {args.rounds}")
    print(f"recv(0) replay   {o * 1e3:8.3f} ms  ({o / HISTORY * 1e6:6.2f} us/event)")
    print(f"json.loads loop  {r * 1e3:8.3f} ms  ({r / HISTORY * 1e6:6.2f} us/event)")
    print(f"ratio {ratio:.2f} (bar {BAR})  {'ok' if ratio <= BAR else 'OVER THE BAR'}")
    return 0 if ratio <= BAR else 1


if __name__ == "__main__":
    sys.exit(main())
