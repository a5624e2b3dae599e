"""The blocking bridge: the lock is released while the core works, many threads at once,
Ctrl-C cancels a long call, and blocking calls from runtime threads are refused."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

import ovrin_code_testing as t

CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not reached in time"
        threading.Event().wait(0.01)


@pytest.mark.parametrize("here", [False, True], ids=["on_the_runtime", "on_the_caller"])
def test_ten_threads_block_at_once_without_deadlock(here):
    # Every waiter holds its thread in the core; only a released lock lets the opener run.
    results = []
    threads = [threading.Thread(target=lambda: results.append(t.gate_wait(here)))
               for _ in range(10)]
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
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
import sys, time
import ovrin_code_testing as t
print("ready", flush=True)
start = time.monotonic()
try:
    t.block(60_000, sys.argv[1] == "here")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.3f %d" % (time.monotonic() - start, t.cancelled_blocks()), flush=True)
"""


@pytest.mark.parametrize("where", ["runtime", "here"])
def test_sigint_ends_a_long_blocking_call_within_a_second(where):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, where], stdout=subprocess.PIPE,
                            text=True, env=CHILD_ENV)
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


@pytest.mark.parametrize("here", [False, True], ids=["on_the_runtime", "on_the_caller"])
def test_a_blocking_call_from_a_runtime_thread_is_refused(here):
    def callback():
        try:
            t.block(1, here)
        except RuntimeError as e:
            return "refused: " + str(e)
        return "ran"

    out = t.call_on_runtime(callback)
    assert out.startswith("refused: ") and "runtime" in out


def test_python_callable_results_pass_through_json():
    assert t.call_on_runtime(lambda: (1, "a", None)) == [1, "a", None]
    assert t.call_on_runtime(lambda: {1: 2}) == {"1": 2}


def test_python_callable_failures_become_messages():
    def bad():
        raise ValueError("nope")

    with pytest.raises(RuntimeError, match=r"^Python callable failed: ValueError: nope$"):
        t.call_on_runtime(bad)
    with pytest.raises(RuntimeError, match=r"^Failed to serialize result: TypeError"):
        t.call_on_runtime(lambda: {1, 2})
    with pytest.raises(RuntimeError, match=r"^Failed to parse json: "):
        t.call_on_runtime(lambda: float("nan"))


THREADS_CHILD = r"""
import json, os, threading
import ovrin_code_testing as t

def names():
    out = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                out.append(f.read().strip())
        except FileNotFoundError:  # a joined thread that is just leaving
            pass
    return out.count("ovrin-code-work")

before = names()
first_calls = [threading.Thread(target=t.block, args=(1,)) for _ in range(8)]
for th in first_calls:
    th.start()
for th in first_calls:
    th.join()
first = names()
t.block(1)
print(json.dumps({"before": before, "first": first, "again": names(), "cpus": os.cpu_count()}))
"""


def test_first_blocking_calls_start_one_runtime_of_named_workers():
    out = subprocess.run([sys.executable, "-c", THREADS_CHILD], capture_output=True, text=True,
                         env=CHILD_ENV, check=True, timeout=60)
    r = json.loads(out.stdout)
    assert r["before"] == 0
    # Eight threads racing to make the first call built one runtime, which later calls reuse.
    assert r["first"] == r["again"] == 2 * r["cpus"]


INTERRUPTED_NEXT_CHILD = r"""
import signal; signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
import ovrin_code_testing as t
stream = t.gated_stream()
try:
    print("ready", flush=True)
    next(stream)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
t.gate_open()
print(" ".join(e.event_type for e in stream), flush=True)
"""


def test_sigint_during_next_loses_no_event():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_NEXT_CHILD], stdout=subprocess.PIPE,
                            text=True, env=CHILD_ENV)
    try:
        assert proc.stdout.readline().strip() == "ready"
        threading.Event().wait(0.2)
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline().strip() == "interrupted"
        # The interrupted receive let go of the stream; the gated event is still delivered.
        assert proc.stdout.readline().split() == ["text_delta", "end"]
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_call_into_python_from_a_worker_thread_is_refused():
    called = []
    with pytest.raises(RuntimeError, match=r"^Python callable failed: Python code cannot be called "
                                           r"from a runtime worker thread$"):
        t.call_on_worker(lambda: called.append(1))
    assert called == []


def test_a_call_into_python_while_the_interpreter_finalises_is_refused():
    code = "import ovrin_code_testing as t\nt.call_during_shutdown(lambda: print('ran'))\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=CHILD_ENV, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "ran" not in out.stdout
    assert ("shutdown call: Python callable failed: the Python interpreter is shutting down"
            in out.stderr)


def test_references_dropped_on_runtime_threads_are_released_later():
    class Job:
        def __call__(self):
            return 1

    job = Job()
    gone = weakref.ref(job)
    assert t.call_on_runtime(job) == 1
    del job
    # The runtime thread that dropped the last reference queued its release; the next entry
    # into the module applies it.
    wait_until(lambda: t.gate_waiters() == 0 and gone() is None)
