"""The blocking bridge: the lock is released while the core works, many threads at once,
Ctrl-C cancels a long call, and blocking calls from runtime threads are refused."""

import os
import signal
import subprocess
import sys
import threading
import time

from ovrin_code import _testing as t


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached in time"
        threading.Event().wait(0.01)


def test_ten_threads_block_at_once_without_deadlock():
    # Every waiter holds its thread in the core; only a released lock lets the opener run.
    results = []
    threads = [threading.Thread(target=lambda: results.append(t.gate_wait())) for _ in range(10)]
    for th in threads:
        th.start()
    wait_until(lambda: t.gate_waiters() == 10)
    t.gate_open()
    for th in threads:
        th.join(10)
    assert results == [True] * 10


def test_streams_read_from_ten_threads():
    counts = []

    def read():
        counts.append(len(list(t.feed_events(200, capacity=8))))

    threads = [threading.Thread(target=read) for _ in range(10)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert counts == [201] * 10


CHILD = r"""
import sys, time
from ovrin_code import _testing as t
print("ready", flush=True)
start = time.monotonic()
try:
    t.block(60_000)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.3f %d" % (time.monotonic() - start, t.cancelled_blocks()), flush=True)
"""


def test_sigint_ends_a_long_blocking_call_within_a_second():
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert proc.stdout.readline().strip() == "ready"
        # Give the child a moment to enter the call; the interrupt must work at any point.
        threading.Event().wait(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        elapsed = time.monotonic() - sent
        assert line[0] == "interrupted"
        assert int(line[2]) == 1  # the core operation was cancelled, not left running
        assert elapsed < 1.0
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_blocking_call_from_a_runtime_thread_is_refused():
    def callback():
        try:
            t.block(1)
        except RuntimeError as e:
            return "refused: " + str(e)
        return "ran"

    out = t.call_on_runtime(callback)
    assert out.startswith("refused: ") and "runtime" in out


def test_python_callable_results_pass_through_json():
    assert t.call_on_runtime(lambda: (1, "a", None)) == [1, "a", None]
    assert t.call_on_runtime(lambda: {1: 2}) == {"1": 2}


def test_python_callable_failures_become_messages():
    import pytest

    def bad():
        raise ValueError("nope")

    with pytest.raises(RuntimeError, match=r"^Python callable failed: ValueError: nope$"):
        t.call_on_runtime(bad)
    with pytest.raises(RuntimeError, match=r"^Failed to serialize result: TypeError"):
        t.call_on_runtime(lambda: {1, 2})
    with pytest.raises(RuntimeError, match=r"^Failed to parse json: "):
        t.call_on_runtime(lambda: float("nan"))
