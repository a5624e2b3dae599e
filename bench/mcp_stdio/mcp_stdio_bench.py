"""MCP tool calls over stdio: our `Session.tool` against the `mcp` SDK's client, same run, same
server process kind.

(a) A 30-line standard-library server (tiny_server.py): 1,000 sequential echo calls through
    `Session.tool` against the SDK's `ClientSession.call_tool`. Bar: ours <= 0.25 x the SDK.
(b) The SDK's own server (tests/fixtures/mcp_sdk_server.py): the same 1,000 calls, ours against
    a blocking client that writes one line and reads one line per call. Bar: ours <= 1.1 x it.
Also reported: the same blocking client on the tiny server, the floor of (a) on this machine (no
client can wait less than one write and one read per call); 16 calls in flight at once (16 threads calling `Session.tool`), and the context
switches of this process per sequential call of ours (its threads, not the server's).

Each figure is the median of R rounds, ours and the reference alternating, since the server's own
time varies much on a loaded machine.

--cpus LIST (say "3" or "2,3") runs everything on those CPUs: this process, its threads and every
server child. On a virtual machine where waking a thread on another CPU takes tens of
microseconds, a call's round trip is mostly those wake-ups (the floor of (a) comes near the bar
by itself); on one CPU it is the work of the programs.
Usage: python3 bench/mcp_stdio/mcp_stdio_bench.py [--calls N] [--rounds R] [--cpus LIST] (needs
`ovrin_code` and `mcp`)."""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from ovrin_code import Agent

HERE = pathlib.Path(__file__).resolve().parent
TINY = str(HERE / "tiny_server.py")
SDK_SERVER = str(HERE.parents[1] / "tests" / "fixtures" / "mcp_sdk_server.py")
CONFIG = ('default_model = "openai/gpt-4o"\nproviders {\n name = "openai"\n api_key = "sk-x"\n'
          ' base_url = "http://127.0.0.1:9/v1"\n models { id = "gpt-4o" }\n}\n')
TINY_BAR = 0.25
SDK_BAR = 1.1


def context_switches() -> int:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_nvcsw + u.ru_nivcsw


def ours(server: str, calls: int, workdir: str) -> tuple[float, float, float]:
    agent = Agent.create(CONFIG)
    session = agent.session(workdir, permissive=True)
    session.add_mcp_server("b", command=sys.executable, args=[server], timeout_ms=60000)
    assert session.tool("mcp__b__echo", {"text": "warm"}).output == "warm"
    switches = context_switches()
    start = time.perf_counter()
    for i in range(calls):
        r = session.tool("mcp__b__echo", {"text": f"m{i}"})
        assert r.output == f"m{i}", r.output
    sequential = (time.perf_counter() - start) / calls
    switches = (context_switches() - switches) / calls

    def worker(n: int) -> None:
        for i in range(n):
            assert session.tool("mcp__b__echo", {"text": "p"}).output == "p"

    per_thread = max(calls // 16, 1)
    threads = [threading.Thread(target=worker, args=(per_thread,)) for _ in range(16)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    parallel = (time.perf_counter() - start) / (per_thread * 16)
    session.remove_mcp_server("b")
    return sequential, parallel, switches


async def sdk_client(server: str, calls: int) -> float:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    params = StdioServerParameters(command=sys.executable, args=[server])
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool("echo", {"text": "warm"})
            start = time.perf_counter()
            for i in range(calls):
                await session.call_tool("echo", {"text": f"m{i}"})
            return (time.perf_counter() - start) / calls


def raw_client(server: str, calls: int) -> float:
    p = subprocess.Popen([sys.executable, server], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)

    def ask(msg: dict) -> None:
        p.stdin.write(json.dumps(msg).encode() + b"\n")
        p.stdin.flush()
        if "id" in msg:
            p.stdout.readline()

    ask({"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                    "clientInfo": {"name": "raw", "version": "1"}}})
    ask({"jsonrpc": "2.0", "method": "notifications/initialized"})
    start = time.perf_counter()
    for i in range(calls):
        ask({"jsonrpc": "2.0", "id": i + 2, "method": "tools/call",
             "params": {"name": "echo", "arguments": {"text": f"m{i}"}}})
    elapsed = (time.perf_counter() - start) / calls
    p.stdin.close()
    p.wait()
    return elapsed


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", help="CPUs to run on, e.g. 3 or 2,3 (children inherit them)")
    args = ap.parse_args()
    if args.cpus:
        # Before the first call: the runtime's threads and the servers take this process's set.
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
        print(f"on CPUs {sorted(os.sched_getaffinity(0))}")
    calls = args.calls
    runs: dict[str, list[float]] = {k: [] for k in
                                    ("tiny", "tiny_par", "tiny_sdk", "tiny_raw", "tiny_cs", "sdk", "sdk_par",
                                     "sdk_raw", "sdk_cs")}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.rounds):
            seq, par, cs = ours(TINY, calls, workdir)
            runs["tiny"].append(seq)
            runs["tiny_par"].append(par)
            runs["tiny_cs"].append(cs)
            runs["tiny_sdk"].append(asyncio.run(sdk_client(TINY, calls)))
            runs["tiny_raw"].append(raw_client(TINY, calls))
            seq, par, cs = ours(SDK_SERVER, calls, workdir)
            runs["sdk"].append(seq)
            runs["sdk_par"].append(par)
            runs["sdk_cs"].append(cs)
            runs["sdk_raw"].append(raw_client(SDK_SERVER, calls))
    m = {k: statistics.median(v) * (1 if k.endswith("_cs") else 1e6) for k, v in runs.items()}
    print(f"(a) tiny server: ours {m['tiny']:8.1f} us/call, SDK client {m['tiny_sdk']:8.1f}"
          f" us/call, ratio {m['tiny'] / m['tiny_sdk']:.3f} (bar {TINY_BAR});"
          f" 16 in flight {m['tiny_par']:.1f} us/call; {m['tiny_cs']:.2f} context switches a call;"
          f" floor (raw client) {m['tiny_raw']:.1f} us/call = {m['tiny_raw'] / m['tiny_sdk']:.3f} x SDK")
    print(f"(b) SDK server:  ours {m['sdk']:8.1f} us/call, raw client {m['sdk_raw']:8.1f}"
          f" us/call, ratio {m['sdk'] / m['sdk_raw']:.3f} (bar {SDK_BAR});"
          f" 16 in flight {m['sdk_par']:.1f} us/call; {m['sdk_cs']:.2f} context switches a call")


if __name__ == "__main__":
    main()
