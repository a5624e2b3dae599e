"""The session's lane queue from Python: answers without a queue, Python callables as queue
commands, the outside-handler protocol from a second thread, statistics, dead letters and
metrics; tool calls of a real run through the fake provider on loopback."""

import pathlib
import sys
import threading
import time

import pytest

from ovrin_code import SessionQueueConfig

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import bodies, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


def queue_config(**features):
    q = SessionQueueConfig()
    if features.get("dlq"):
        q.enable_dlq(10)
    if features.get("metrics"):
        q.enable_metrics()
    return q


@pytest.fixture
def plain(agent, tmp_path):
    return agent.session(str(tmp_path), permissive=True)


@pytest.fixture
def queued(agent, tmp_path):
    return agent.session(str(tmp_path), queue_config=queue_config(dlq=True, metrics=True),
                         permissive=True)


def wait_for_task(session, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        tasks = session.pending_external_tasks()
        if tasks:
            return tasks[0]
        time.sleep(0.005)
    raise AssertionError("no external task was parked")


class OutsideHandler(threading.Thread):
    """Completes the next `times` parked tasks with the given answer, from its own thread."""

    def __init__(self, session, times=1, **answer):
        super().__init__(daemon=True)
        self.session, self.times, self.answer = session, times, answer
        self.seen, self.completed = None, None

    def run(self):
        for _ in range(self.times):
            task = wait_for_task(self.session)
            self.seen = self.seen or task
            self.completed = self.session.complete_external_task(task["task_id"], **self.answer)


# --- without a queue


def test_answers_without_a_queue(plain):
    assert plain.has_queue() is False
    assert plain.set_lane_handler("query", "external") is None
    assert plain.pending_external_tasks() == []
    assert plain.complete_external_task("x-1") is False
    assert plain.queue_stats() == {"total_pending": 0, "total_active": 0,
                                   "external_pending": 0, "lanes": {}}
    assert plain.dead_letters() == []
    assert plain.queue_metrics() is None
    with pytest.raises(RuntimeError, match="^submit failed: No queue configured on this session$"):
        plain.submit("query", lambda: 1)
    with pytest.raises(RuntimeError,
                       match="^submit_batch failed: No queue configured on this session$"):
        plain.submit_batch("query", [])


# --- Python callables


@pytest.mark.parametrize("fn,want", [
    (lambda: {"b": 1, "a": [1, 2]}, {"b": 1, "a": [1, 2]}),
    (lambda: (1, 2), [1, 2]),
    (lambda: "text", "text"),
    (lambda: None, None),
    (lambda: 2**70, 2**70),
])
def test_submit_returns_the_callables_value(queued, fn, want):
    assert queued.has_queue() is True
    assert queued.submit("control", fn) == want


def test_submit_batch_keeps_the_input_order(queued):
    calls = []

    def make(i):
        return lambda: calls.append(i) or i * 10

    assert queued.submit_batch("query", [make(i) for i in range(5)]) == [0, 10, 20, 30, 40]
    assert sorted(calls) == [0, 1, 2, 3, 4]
    assert queued.submit_batch("execute", []) == []


def test_a_callable_may_call_its_own_sessions_methods(provider, queued, tmp_path):
    (tmp_path / "a.txt").write_text("alpha\n")
    provider.script([text_reply("from the lane")])

    def callback():
        return {
            "glob": queued.glob("*.txt"),
            "read": queued.tool("read", {"file_path": "a.txt"}).exit_code,
            "grep": ">a.txt:1: alpha" in queued.grep("alpha"),
            "lanes": sorted(queued.queue_stats()["lanes"]),
            "other lane": queued.submit("control", lambda: "inner"),
            "send": queued.send("hi").text,
        }

    assert queued.submit("query", callback) == {
        "glob": ["a.txt", "1 file(s) found"], "read": 0, "grep": True,
        "lanes": ["Control", "Execute", "Generate", "Query"], "other lane": "inner",
        "send": "from the lane"}


def _refused_or_ran(call):
    try:
        call()
        return "ran"
    except RuntimeError as e:
        return str(e)


def test_a_callable_that_submits_into_its_own_full_lane_is_refused(queued):
    # The generate lane runs one command at a time: the nested one would wait for its caller.
    full = ("lane 'generate' is full and this callable holds one of its slots; the command "
            "would wait for its own caller")
    assert queued.submit("generate", lambda: [
        _refused_or_ran(lambda: queued.submit("generate", lambda: 1)),
        _refused_or_ran(lambda: queued.submit_batch("generate", [lambda: 1])),
    ]) == ["submit failed: " + full, "submit_batch failed: " + full]
    # With a slot free the nested command runs beside its caller.
    assert queued.submit("query", lambda: queued.submit("query", lambda: 2)) == 2
    assert queued.submit("query", lambda: queued.submit_batch("query", [lambda: 3])) == [3]


def test_hook_and_command_handlers_still_may_not_block(provider, queued):
    seen = []
    queued.register_command("stats", "blocks", lambda a, c: _refused_or_ran(queued.queue_stats))
    queued.register_hook("h", "pre_tool_use",
                         handler=lambda e: seen.append(_refused_or_ran(lambda: queued.glob("*"))))
    provider.script([tool_reply("glob", {"pattern": "*"}), text_reply("done")])
    assert queued.send("look").text == "done"
    reply = queued.send("/stats").text
    for text in seen + [reply]:
        assert "cannot run on a thread of the runtime" in text, text
    assert len(seen) == 1


def _raise():
    raise ValueError("nope")


@pytest.mark.parametrize("fn,text", [
    (_raise, "Python callable failed: ValueError: nope"),
    (7, "Python callable failed: TypeError: 'int' object is not callable"),
    (lambda: object(), "Failed to serialize result: TypeError"),
])
def test_failing_callables(queued, fn, text):
    with pytest.raises(RuntimeError) as err:
        queued.submit("query", fn)
    assert str(err.value).startswith("command failed: Command execution error: ")
    assert text in str(err.value)


def test_a_raising_callable_is_retried_then_dead_lettered(queued):
    runs = []

    def failing():
        runs.append(1)
        raise ValueError("again")

    with pytest.raises(RuntimeError, match="again"):
        queued.submit("execute", failing)
    assert len(runs) == 4
    [letter] = queued.dead_letters()
    assert list(letter) == ["command_id", "command_type", "lane_id", "error", "attempts",
                            "failed_at"]
    assert letter["command_type"] == "python" and letter["lane_id"] == "skill"
    assert letter["attempts"] == 4 and letter["failed_at"].endswith("Z")
    with pytest.raises(RuntimeError, match="^command failed: "):
        queued.submit_batch("query", [lambda: 1, _raise, lambda: 3])


@pytest.mark.parametrize("call,exc,text", [
    (lambda s: s.submit("Query", lambda: 1), ValueError,
     "Invalid lane 'Query'. Must be: control, query, execute, or generate"),
    (lambda s: s.submit_batch("skill", []), ValueError,
     "Invalid lane 'skill'. Must be: control, query, execute, or generate"),
    (lambda s: s.set_lane_handler("bogus", "bogus"), ValueError,
     "Invalid lane 'bogus'. Must be: control, query, execute, or generate"),
    (lambda s: s.set_lane_handler("query", "External"), ValueError,
     "Invalid handler mode 'External'. Must be: internal, external, or hybrid"),
    (lambda s: s.submit_batch("query", "abc"), TypeError, "argument 'callables'"),
    (lambda s: s.set_lane_handler("query", "external", -1), OverflowError, ""),
    (lambda s: s.complete_external_task("x", result={"v": float("nan")}), ValueError,
     "Invalid JSON: "),
])
def test_argument_errors(queued, call, exc, text):
    with pytest.raises(exc) as err:
        call(queued)
    assert text in str(err.value)


# --- statistics and metrics


def test_stats_and_metrics_dicts(queued):
    queued.set_lane_handler("execute", "hybrid", 5000)
    stats = queued.queue_stats()
    assert list(stats) == ["total_pending", "total_active", "external_pending", "lanes"]
    assert sorted(stats["lanes"]) == ["Control", "Execute", "Generate", "Query"]
    assert stats["lanes"]["Query"] == {"lane": "Query", "pending": 0, "active": 0,
                                       "max_concurrency": 4, "handler_mode": "Internal"}
    assert list(stats["lanes"]["Query"]) == ["lane", "pending", "active", "max_concurrency",
                                             "handler_mode"]
    assert stats["lanes"]["Execute"]["handler_mode"] == "Hybrid"
    assert queued.queue_metrics() == {"counters": {}, "gauges": {}, "histograms": {}}


# --- the outside-handler protocol


def test_external_callable_completed_from_another_thread(queued):
    queued.set_lane_handler("generate", "external", 60000)
    ran = []
    handler = OutsideHandler(queued, result=[1, {"z": None}])
    handler.start()
    assert queued.submit("generate", lambda: ran.append(1)) == [1, {"z": None}]
    handler.join(10)
    assert handler.completed is True and ran == []
    task = handler.seen
    assert list(task) == ["task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"]
    assert task["session_id"] == queued.session_id
    assert task["task_id"].startswith(queued.session_id + "-")
    assert (task["lane"], task["command_type"], task["payload"], task["timeout_ms"]) == \
        ("Generate", "python", {}, 60000)
    assert queued.complete_external_task(task["task_id"]) is False  # finished
    assert queued.pending_external_tasks() == []


def test_external_failure_and_silent_handler(queued):
    queued.set_lane_handler("control", "external", 60000)
    # A callable may be retried: each of its four runs is parked and refused again.
    handler = OutsideHandler(queued, times=4, success=False)
    handler.start()
    with pytest.raises(RuntimeError, match="External task failed"):
        queued.submit("control", lambda: 1)
    handler.join(10)
    assert handler.completed is True
    queued.set_lane_handler("control", "external", 30)
    with pytest.raises(RuntimeError, match=r"Command timed out after 30ms"):
        queued.submit("control", lambda: 1)
    assert queued.pending_external_tasks() == []


def test_a_read_on_an_external_query_lane(provider, agent, tmp_path):
    session = agent.session(str(tmp_path), queue_config=SessionQueueConfig(), permissive=True)
    session.set_lane_handler("query", "external")
    handler = OutsideHandler(session, result={"output": "from outside", "exit_code": 0})
    handler.start()
    provider.script([tool_reply("read", {"file_path": "missing.txt"}), text_reply("done")])
    assert session.send("read it").text == "done"
    handler.join(10)
    assert handler.seen["command_type"] == "read"
    assert handler.seen["payload"] == {"file_path": "missing.txt"}
    assert handler.seen["lane"] == "Query"
    tool_message = bodies(provider)[1]["messages"][-1]
    assert tool_message["role"] == "tool" and "from outside" in tool_message["content"]


def test_a_bash_refused_by_the_handler_never_runs(provider, agent, tmp_path):
    session = agent.session(str(tmp_path), queue_config=SessionQueueConfig(), permissive=True)
    session.set_lane_handler("execute", "external")
    handler = OutsideHandler(session, success=False, error="refused by policy")
    handler.start()
    provider.script([tool_reply("bash", {"command": "touch ran.txt"}), text_reply("stopped")])
    assert session.send("run it").text == "stopped"
    handler.join(10)
    assert handler.completed is True
    assert not (tmp_path / "ran.txt").exists()
    tool_message = bodies(provider)[1]["messages"][-1]
    assert "refused by policy" in tool_message["content"]
    assert session.pending_external_tasks() == []
