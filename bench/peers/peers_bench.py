"""This project against its peers, one local fake OpenAI-compatible server for all in one run:
the `ovrin_code` module ("ours"), the OpenAI Agents SDK ("sdk") and the smallest pure-Python
standard-library loop (floor_loop.py, "floor"), and that loop again sending the same system
prompt and tool list as ours ("floor-same": the same request bytes, so the server's share is
the same too). Each peer measures each case in a process of its own (peers_worker.py), the
peers taking turns round by round; the figures are medians over the rounds, process CPU (all
threads) and wall time. A round's figure at 10 turns is the median of ten measured sends, at 100
turns of three (the SDK's: one), else of one.

  turns    one send of 100 tool rounds (CPU and wall); CPU per turn at 10, 100 and 400 rounds
  stream   20,000 streamed text deltas read in Python (CPU and wall; the server's CPU too)
  paced    the same stream with each event in a write of its own, as real providers send it
  spaced   5,000 deltas, each event in a write of its own 100 us after the last, so that each
           arrives alone, as from a real provider: the CPU per arrival (and the server's CPU)
  fresh    the agent made afresh, a session and one send of 10 tool rounds, as a program that
           makes its agent per task does (CPU and wall; the server's CPU too)
  rss      RSS per extra open session on one agent, each after one exchange, at 50 and 200
  startup  import, agent, session and one send (one tool round), from before the import, in a
           fresh process each round

The SDK lives in its own virtual environment, made on first run with `pip install
openai-agents` under bench/peers/.venv (or $OVRIN_PEERS_VENV); --no-sdk leaves it out.

Usage: python3 bench/peers/peers_bench.py [--rounds R] [--no-sdk] [--only CASE,...]
(needs the `ovrin_code` module installed in the running interpreter)."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
WORKER = HERE / "peers_worker.py"


def sdk_python() -> str:
    venv = pathlib.Path(os.environ.get("OVRIN_PEERS_VENV") or HERE / ".venv")
    python = venv / "bin" / "python"
    probe = [str(python), "-c", "import agents"]
    if python.exists() and subprocess.run(probe, capture_output=True).returncode == 0:
        return str(python)
    print(f"making {venv} with openai-agents ...", flush=True)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "openai-agents"], check=True)
    return str(python)


class Server:
    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, str(HERE / "fake_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the fake server said {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_worker(python: str, peer: str, case: str, url: str, workdir: str, n: int,
               rounds: int, warmup: int = 1) -> dict:
    shape = ["--shape", str(pathlib.Path(workdir, "shape.json"))] if peer == "floor-same" else []
    out = subprocess.run([python, str(WORKER), peer, case, "--url", url, "--workdir", workdir,
                          "--n", str(n), "--rounds", str(rounds), "--warmup", str(warmup)]
                         + shape,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{peer} {case} {n} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def med(values: list[float]) -> float:
    return statistics.median(values)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-sdk", action="store_true")
    parser.add_argument("--only", default="turns,stream,paced,spaced,fresh,rss,startup")
    args = parser.parse_args()
    cases = set(args.only.split(","))
    pythons = {"ours": sys.executable, "floor": sys.executable, "floor-same": sys.executable}
    if not args.no_sdk:
        pythons["sdk"] = sdk_python()
    peers = list(pythons)
    rows: list[tuple[str, dict[str, str]]] = []
    ratios: list[str] = []

    def row(title: str, values: dict[str, str]) -> None:
        rows.append((title, values))
        print(f"  {title:60s} " + "  ".join(f"{p} {values.get(p, '-'):>16s}" for p in peers),
              flush=True)

    server = Server()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            pathlib.Path(workdir, "notes.txt").write_text("The notes of the workspace.\n")
            # What ours sends besides the conversation, for floor-same to send too.
            run_worker(sys.executable, "ours", "turns", server.url, workdir, 1, 1)
            with urllib.request.urlopen(server.url + "/last-request") as resp:
                sent = json.loads(resp.read())
            system = next(m["content"] for m in sent["messages"] if m["role"] == "system")
            pathlib.Path(workdir, "shape.json").write_text(
                json.dumps({"system": system, "tools": sent.get("tools", [])}))

            def each(case: str, n: int, rounds: int) -> dict[str, dict]:
                # Round by round, each peer in turn, so that a slow spell of the machine falls
                # on all peers alike rather than on whichever ran then.
                got: dict[str, dict] = {p: {"wall": [], "cpu": [], "server_cpu": []}
                                        for p in peers}
                for _ in range(rounds):
                    for p in peers:
                        # Warmed up as a long-running program would be (the SDK's rounds,
                        # and the longest ones, are too long for more warm-up to show), then
                        # the round's figure: the median of a few measured sends where one
                        # is too short to time alone (a 10-turn send takes a few ms).
                        warmup = 1 if p == "sdk" else 10 if n <= 100 else 3
                        sends = 10 if n <= 10 else 3 if n <= 100 and p != "sdk" else 1
                        one = run_worker(pythons[p], p, case, server.url, workdir, n, sends,
                                         warmup=warmup)
                        for k in ("wall", "cpu", "server_cpu"):
                            if k in one:
                                got[p][k].append(med(one[k]))
                return got

            def ratio_rows(what: str, got: dict[str, dict]) -> None:
                for k in ("cpu", "wall"):
                    for f in ("floor", "floor-same"):
                        ratios.append(f"{what} {k}: ours/{f} "
                                      f"x{med(got['ours'][k]) / med(got[f][k]):.2f}")

            if "turns" in cases:
                per_turn: dict[int, dict[str, float]] = {}
                for n in (10, 100, 400):
                    rounds = args.rounds if n < 400 else max(5, args.rounds // 2)
                    got = each("turns", n, rounds)
                    per_turn[n] = {p: med(got[p]["cpu"]) / n for p in peers}
                    if n == 100:
                        row("100-turn tool session, process CPU (ms)",
                            {p: f"{med(got[p]['cpu']):.0f}" for p in peers})
                        row("100-turn tool session, wall (ms)",
                            {p: f"{med(got[p]['wall']):.0f}" for p in peers})
                        ratio_rows("100 turns", got)
                row("CPU per turn at 10 / 100 / 400 turns (ms)",
                    {p: " / ".join(f"{per_turn[n][p]:.2f}" for n in (10, 100, 400))
                     for p in peers})
                for n in (10, 400):
                    for f in ("floor", "floor-same"):
                        ratios.append(f"CPU per turn at {n}: ours/{f} "
                                      f"x{per_turn[n]['ours'] / per_turn[n][f]:.2f}")
            for case, title in (("stream", "20,000 streamed deltas"),
                                ("paced", "20,000 deltas, one write per event")):
                if case not in cases:
                    continue
                got = each(case, 20000, args.rounds)
                row(f"{title}, CPU / wall (ms)",
                    {p: f"{med(got[p]['cpu']):.0f} / {med(got[p]['wall']):.0f}" for p in peers})
                row(f"{title}, the server's CPU (ms)",
                    {p: f"{med(got[p]['server_cpu']):.0f}" for p in peers})
                ratio_rows(title, got)
            if "spaced" in cases:
                n = 5000
                title = "5,000 deltas 100 us apart"
                got = each("spaced", n, args.rounds)
                row(f"{title}, CPU per arrival (us)",
                    {p: f"{med(got[p]['cpu']) * 1e3 / n:.1f}" for p in peers})
                row(f"{title}, wall / the server's CPU (ms)",
                    {p: f"{med(got[p]['wall']):.0f} / {med(got[p]['server_cpu']):.0f}"
                     for p in peers})
                ratio_rows(title, got)
            if "fresh" in cases:
                got = each("fresh", 10, args.rounds)
                row("agent made afresh + session + 10-turn send, CPU / wall (ms)",
                    {p: f"{med(got[p]['cpu']):.1f} / {med(got[p]['wall']):.1f}" for p in peers})
                row("the same, the server's CPU (ms)",
                    {p: f"{med(got[p]['server_cpu']):.1f}" for p in peers})
                ratio_rows("agent afresh + 10 turns", got)
            if "rss" in cases:
                kb = {n: {p: med([run_worker(pythons[p], p, "rss", server.url, workdir, n, 1)
                                  ["kb_per_session"][0] for _ in range(3)])
                          for p in peers} for n in (50, 200)}
                row("RSS per extra session, 50 / 200 open (KB)",
                    {p: f"{kb[50][p]:.0f} / {kb[200][p]:.0f}" for p in peers})
                if "sdk" in peers:
                    ratios.append(f"RSS per session at 200: ours/sdk "
                                  f"x{kb[200]['ours'] / max(kb[200]['sdk'], 1e-9):.2f}")
            if "startup" in cases:
                got = {p: [run_worker(pythons[p], p, "startup", server.url, workdir, 1, 1)
                           for _ in range(max(5, args.rounds // 2))] for p in peers}
                row("import + agent + session + one send, wall (ms)",
                    {p: f"{med([g['wall'][0] for g in got[p]]):.0f}" for p in peers})
    finally:
        server.close()

    print(f"\nmedians of {args.rounds} rounds (400 turns and startup: fewer); ratios:")
    for r in ratios:
        print("  " + r)
    print("\n| what | " + " | ".join(peers) + " |")
    print("|---|" + "---|" * len(peers))
    for title, values in rows:
        print(f"| {title} | " + " | ".join(values.get(p, "-") for p in peers) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
