"""One Agent under load from many Python threads, and Ctrl-C during a long send."""

import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

from ovrin_code import Agent

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import config_text, text_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def test_ten_threads_share_one_agent(agent, provider, tmp_path):
    rounds = 3
    provider.script([text_reply("ok")] * (10 * rounds * 2))
    shared = agent.session(str(tmp_path))
    results, errors, histories = [], [], []

    def work(i):
        try:
            own = agent.session(str(tmp_path))
            for _ in range(rounds):
                # Each thread drives its own session and, meanwhile, the shared one.
                if i % 2:
                    results.append(own.send("hello").text)
                else:
                    results.append("".join(e.text for e in own.stream("hello")
                                           if e.event_type == "text_delta"))
                results.append(shared.send("hello").text)
            histories.append((i % 2, len(own.history())))
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(10)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert not any(th.is_alive() for th in threads), "a thread is stuck"
    assert errors == []
    assert results == ["ok"] * (10 * rounds * 2)
    # A send stores its run; a stream leaves the stored conversation as it was.
    assert sorted(histories) == [(0, 0)] * 5 + [(1, 2 * rounds)] * 5
    # Sends on one session take turns, each continuing the conversation the last one stored.
    assert len(shared.history()) == 2 * 10 * rounds


SEND_CHILD = r"""
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
import sys, time
from ovrin_code import Agent
agent = Agent.create(sys.argv[1])
session = agent.session(sys.argv[2])
print("ready", flush=True)
start = time.monotonic()
try:
    session.send("wait for ever")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - start), flush=True)
    # The session is still usable after the interrupt.
    print(session.send("again").text, flush=True)
"""


def test_sigint_during_a_long_send_ends_it_within_a_second(provider, tmp_path):
    provider.script([{"generate": {"format": "openai", "deltas": 4, "text": "slow"},
                      "hang_after_chunks": 1},
                     text_reply("after")])
    proc = subprocess.Popen([sys.executable, "-c", SEND_CHILD, config_text(provider),
                             str(tmp_path)], stdout=subprocess.PIPE, text=True, env=CHILD_ENV)
    try:
        assert proc.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 10
        while not provider.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert provider.requests(), "the send never reached the provider"
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        elapsed = time.monotonic() - sent
        assert line and line[0] == "interrupted"
        assert elapsed < 1.0
        assert proc.stdout.readline().strip() == "after"
        assert proc.wait(10) == 0
        # The interrupted request was abandoned, not left running.
        deadline = time.monotonic() + 5
        while not provider.requests()[0].get("client_gone") and time.monotonic() < deadline:
            time.sleep(0.02)
        assert provider.requests()[0].get("client_gone")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
