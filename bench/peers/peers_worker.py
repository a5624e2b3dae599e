"""One peer measuring one case in a process of its own; prints its samples as one JSON line.

Usage: peers_worker.py PEER CASE --url URL --workdir DIR [--n N] [--rounds R] [--warmup W]
  PEER  ours (the `ovrin_code` module), sdk (the OpenAI Agents SDK), floor (floor_loop.py) or
        floor-same (floor_loop.py sending the system prompt and tools of --shape FILE)
  CASE  turns (one send of N tool rounds), stream (N streamed text deltas), paced (the same,
        each event sent by the server in a write of its own), spaced (paced, the writes 100 us
        apart, as events arrive from a real provider), fresh (the agent made afresh, a
        session and one send of N tool rounds), rss (memory of N extra open sessions after one
        exchange each), startup (import, agent, session and one send, from before the import)
The peer's own imports happen inside the case, so that startup counts them. The stream cases
also give the server's CPU for each measured round."""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SYSTEM = "You are a coding agent. Use the tools to answer."


def rss_kb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


def stream_texts(session, text: str) -> int:
    """`for ev in session.stream(text)` of the module; the number of text deltas seen."""
    texts = 0
    last = None
    for ev in session.stream(text):
        if ev.event_type == "text_delta" and ev.text:
            texts += 1
        last = ev.event_type
    if last != "end":
        raise RuntimeError(f"stream ended with {last!r}, not 'end'")
    return texts


class Ours:
    def __init__(self, url: str, workdir: str) -> None:
        from ovrin_code import Agent
        self.agent = Agent.create(
            f'default_model = "openai/gpt-4o"\nmax_tool_rounds = 100000\n'
            f'providers {{\n name = "openai"\n api_key = "sk-test"\n'
            f' base_url = "{url}/v1"\n models {{ id = "gpt-4o" }}\n}}\n')
        self.workdir = workdir

    def session(self):
        # Permissive, as the other peers run their tool unasked.
        return self.agent.session(self.workdir, permissive=True)

    def send(self, session, text: str) -> str:
        return session.send(text).text

    def stream(self, session, text: str) -> int:
        return stream_texts(session, text)


class Sdk:
    def __init__(self, url: str, workdir: str) -> None:
        import asyncio

        from agents import (Agent, OpenAIChatCompletionsModel, Runner, SQLiteSession,
                            function_tool, set_tracing_disabled)
        from openai import AsyncOpenAI
        set_tracing_disabled(True)
        self.loop = asyncio.new_event_loop()
        self.runner = Runner
        self.session_class = SQLiteSession
        self.count = 0

        @function_tool
        def read(file_path: str) -> str:
            """Read a file of the workspace."""
            with open(os.path.join(workdir, file_path), encoding="utf-8") as f:
                return f.read()

        client = AsyncOpenAI(base_url=url + "/v1", api_key="sk-test")
        model = OpenAIChatCompletionsModel(model="gpt-4o", openai_client=client)
        self.agent = Agent(name="bench", instructions=SYSTEM, model=model, tools=[read])

    def session(self):
        self.count += 1
        return self.session_class(f"bench-{self.count}")

    def send(self, session, text: str) -> str:
        result = self.loop.run_until_complete(
            self.runner.run(self.agent, text, session=session, max_turns=100000))
        return result.final_output

    def stream(self, session, text: str) -> int:
        async def read() -> int:
            result = self.runner.run_streamed(self.agent, text, session=session,
                                              max_turns=100000)
            texts = 0
            async for ev in result.stream_events():
                if (ev.type == "raw_response_event"
                        and getattr(ev.data, "type", "") == "response.output_text.delta"):
                    texts += 1
            return texts
        return self.loop.run_until_complete(read())


class Floor:
    shape: dict | None = None

    def __init__(self, url: str, workdir: str) -> None:
        sys.path.insert(0, str(HERE))
        from floor_loop import FloorSession
        self.make = lambda: FloorSession(url, workdir, self.shape)

    def session(self):
        return self.make()

    def send(self, session, text: str) -> str:
        return session.send(text)

    def stream(self, session, text: str) -> int:
        return session.stream(text)


class FloorSame(Floor):
    pass


PEERS = {"ours": Ours, "sdk": Sdk, "floor": Floor, "floor-same": FloorSame}


def timed(fn):
    c0, w0 = time.process_time(), time.perf_counter()
    result = fn()
    return (time.perf_counter() - w0) * 1e3, (time.process_time() - c0) * 1e3, result


WARMUP = 1  # rounds before the measured ones (--warmup)


def server_cpu(url: str) -> float:
    import urllib.request  # here, not at the top: the floor's startup counts http.client's import
    with urllib.request.urlopen(url + "/cpu") as resp:
        return json.loads(resp.read())["cpu"]


def rounds_of(peer, rounds: int, act, check, server: str | None = None) -> dict:
    """Wall and CPU of `act(session)` on a fresh session per round (`act(None)` without a peer),
    after the warm-up rounds; with `server`, the server's CPU over each measured round too."""
    walls, cpus, served = [], [], []
    for round_ in range(-WARMUP, rounds):
        session = peer.session() if peer else None
        before = server_cpu(server) if server else 0.0
        wall, cpu, result = timed(lambda: act(session))
        if server:
            served.append(server_cpu(server) - before)
        check(result)
        if round_ >= 0:
            walls.append(wall)
            cpus.append(cpu)
    out = {"wall": walls, "cpu": cpus}
    if server:
        out["server_cpu"] = served[WARMUP:]
    return out


def expect(what: str, wanted):
    def check(got) -> None:
        if got != wanted:
            raise RuntimeError(f"{what} was {got!r}, expected {wanted!r}")
    return check


def case_turns(peer, n: int, rounds: int) -> dict:
    return rounds_of(peer, rounds, lambda s: peer.send(s, f"turns={n}"),
                     expect("the answer", "done"))


SPACED_GAP_US = 100


def case_stream(peer, n: int, rounds: int, url: str, case: str = "stream") -> dict:
    text = {"stream": f"deltas={n}", "paced": f"deltas={n} paced",
            "spaced": f"deltas={n} paced gap={SPACED_GAP_US}"}[case]
    return rounds_of(peer, rounds, lambda s: peer.stream(s, text),
                     expect("the number of text deltas", n), server=url)


def case_fresh(make, n: int, rounds: int, url: str) -> dict:
    def act(_):
        peer = make()
        return peer.send(peer.session(), f"turns={n}")
    return rounds_of(None, rounds, act, expect("the answer", "done"), server=url)


def case_rss(peer, n: int, rounds: int) -> dict:
    kept = []
    first = peer.session()
    peer.send(first, "hello")
    kept.append(first)
    gc.collect()
    before = rss_kb()
    for _ in range(n):
        s = peer.session()
        peer.send(s, "hello")
        kept.append(s)
    gc.collect()
    return {"kb_per_session": [(rss_kb() - before) / n]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("peer", choices=sorted(PEERS))
    parser.add_argument("case", choices=["turns", "stream", "paced", "spaced", "fresh", "rss",
                                         "startup"])
    parser.add_argument("--url", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--n", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--shape", help="floor-same: JSON file with 'system' and 'tools'")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first")
    args = parser.parse_args()
    global WARMUP
    WARMUP = args.warmup
    if args.peer == "floor-same":
        FloorSame.shape = json.loads(pathlib.Path(args.shape).read_text())
    if args.case == "startup":
        def once() -> None:
            peer = PEERS[args.peer](args.url, args.workdir)
            expect("the answer", "done")(peer.send(peer.session(), "turns=1"))
        wall, cpu, _ = timed(once)
        out = {"wall": [wall], "cpu": [cpu]}
    elif args.case == "fresh":
        out = case_fresh(lambda: PEERS[args.peer](args.url, args.workdir), args.n, args.rounds,
                         args.url)
    else:
        peer = PEERS[args.peer](args.url, args.workdir)
        if args.case in ("stream", "paced", "spaced"):
            out = case_stream(peer, args.n, args.rounds, args.url, args.case)
        else:
            out = {"turns": case_turns, "rss": case_rss}[args.case](peer, args.n, args.rounds)
    print(json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
