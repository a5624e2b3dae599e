"""Memory recall and session persistence against pure Python doing the same work, in one
process on the installed module.

1. Recall: 10,000 memory items written directly as files (item files and the index). Our
   `Session.recall_similar` for a query matching about 1 %, the empty query and a query that
   matches nothing, against pure Python selecting over the same index entries (held in memory,
   as ours are), ranking by 0.7 x importance + 0.3 x e^(-age/30 days) and `json.load`ing the
   five chosen item files. Also the time to open the store and one `remember_success`.
2. A session of 10,000 messages: `Session.save` to a `FileSessionStore` against
   `json.dumps(indent=2)` + write + fsync + rename; `Agent.resume_session` against reading the
   file and `json.loads`.

Prints medians of the rounds and the ratios ours / Python with their bars.
Usage: python3 bench/memory/memory_bench.py [--rounds R] (needs `ovrin_code` installed)."""

from __future__ import annotations

import argparse
import datetime as dt
import json
import math
import os
import statistics
import tempfile
import time
import uuid

from ovrin_code import Agent, FileMemoryStore, FileSessionStore, SessionOptions

ITEMS = 10_000
MESSAGES = 10_000
RECALL_BAR = 0.5
SAVE_BAR = 0.5
RESUME_BAR = 1.0

CONFIG = ('default_model = "openai/gpt-4o"\nproviders {\n name = "openai"\n api_key = "sk-x"\n'
          ' base_url = "http://127.0.0.1:9/v1"\n models { id = "gpt-4o" }\n}\n')


def rfc3339(t: dt.datetime) -> str:
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        text += ".%06d" % t.microsecond
    return text + "Z"


def write_items(root: str) -> list[dict]:
    items_dir = os.path.join(root, "items")
    os.makedirs(items_dir)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    index = []
    for i in range(ITEMS):
        word = "needle" if i % 100 == 0 else "hay"
        content = f"Success: task {i} with {word}\nTools: bash\nResult: fine"
        ts = rfc3339(now - dt.timedelta(seconds=37 * i))
        item = {"id": str(uuid.uuid4()), "content": content, "timestamp": ts,
                "importance": round((i % 10) / 10, 1), "tags": ["success", "pattern"],
                "memory_type": "procedural", "metadata": {"prompt": f"task {i}", "tools": "bash"},
                "access_count": 0, "last_accessed": None}
        with open(os.path.join(items_dir, item["id"] + ".json"), "w") as f:
            json.dump(item, f, indent=2)
        index.append({"id": item["id"], "content_lower": content.lower(), "tags": item["tags"],
                      "importance": item["importance"], "timestamp": ts,
                      "memory_type": "procedural"})
    with open(os.path.join(root, "index.json"), "w") as f:
        json.dump(index, f, separators=(",", ":"))
    return index


def python_recall(entries, items_dir, query, limit=5):
    now = time.time()
    q = query.lower()
    chosen = [e for e in entries if q in e["content_lower"]]
    chosen.sort(key=lambda e: -(0.7 * e["importance"] +
                                0.3 * math.exp(-int(now - e["ts"]) / 86400.0 / 30.0)))
    out = []
    for e in chosen[:limit]:
        with open(os.path.join(items_dir, e["id"] + ".json")) as f:
            out.append(json.load(f))
    return out


def median_time(fn, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def report(name, ours, theirs, bar):
    ratio = ours / theirs
    verdict = "ok" if ratio <= bar else "OVER BAR"
    print(f"{name:<28} ours {ours * 1e3:9.3f} ms  python {theirs * 1e3:9.3f} ms  "
          f"ratio {ratio:5.2f} (bar {bar}) {verdict}")


def bench_recall(agent, rounds):
    with tempfile.TemporaryDirectory() as root:
        index = write_items(root)
        entries = [dict(e, ts=dt.datetime.strptime(e["timestamp"][:19], "%Y-%m-%dT%H:%M:%S")
                        .replace(tzinfo=dt.timezone.utc).timestamp()) for e in index]
        opts = SessionOptions()
        opts.memory_store = FileMemoryStore(root)
        start = time.perf_counter()
        session = agent.session(root, options=opts)
        opened = time.perf_counter() - start
        assert session.has_memory
        print(f"{'open (session with store)':<28} {opened * 1e3:9.3f} ms")
        for name, query in [("recall ~1%", "NEEDLE"), ("recall empty query", ""),
                            ("recall no match", "nothing-like-this")]:
            ours = median_time(lambda: session.recall_similar(query), rounds)
            theirs = median_time(lambda: python_recall(entries, os.path.join(root, "items"),
                                                       query), rounds)
            assert [m["id"] for m in session.recall_similar(query)] == \
                [m["id"] for m in python_recall(entries, os.path.join(root, "items"), query)]
            report(name, ours, theirs, RECALL_BAR)
        once = median_time(lambda: session.remember_success("bench", ["bash"], "ok"), 1)
        print(f"{'remember_success (1 call)':<28} {once * 1e3:9.3f} ms")


def bench_session(agent, rounds):
    with tempfile.TemporaryDirectory() as root:
        store_dir = os.path.join(root, "sessions")
        opts = SessionOptions()
        opts.session_store = FileSessionStore(store_dir)
        opts.session_id = "bench"
        agent.session(root, options=opts).save()
        path = os.path.join(store_dir, "bench.json")
        with open(path) as f:
            data = json.load(f)
        data["messages"] = [
            {"role": "user" if i % 2 == 0 else "assistant",
             "content": [{"type": "text", "text": f"message {i} " + "lorem ipsum " * 8}]}
            for i in range(MESSAGES)]
        with open(path, "w") as f:
            json.dump(data, f, indent=2)

        resumed = agent.resume_session("bench", opts)
        assert len(resumed.history()) == MESSAGES
        ours_save = median_time(resumed.save, rounds)

        def python_save():
            text = json.dumps(data, indent=2)
            tmp = path + ".py.tmp"
            with open(tmp, "w") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, path + ".py")

        report("save 10,000 messages", ours_save, median_time(python_save, rounds), SAVE_BAR)

        def python_resume():
            with open(path) as f:
                json.loads(f.read())

        ours_resume = median_time(lambda: agent.resume_session("bench", opts), rounds)
        report("resume 10,000 messages", ours_resume, median_time(python_resume, rounds),
               RESUME_BAR)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    agent = Agent.create(CONFIG)
    bench_recall(agent, args.rounds)
    bench_session(agent, args.rounds)


if __name__ == "__main__":
    main()
