"""The session memory from Python: the ten methods over a file memory store, their argument
errors, and the agent loop remembering a failed tool call and recalling it in the next run."""

import pathlib
import signal
import subprocess
import sys
import threading

import pytest

from ovrin_code import FileMemoryStore, FileSessionStore, SessionOptions, SessionQueueConfig

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import bodies, config_text, text_reply, tool_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

METHODS = [
    ("remember_success", ("t", ["bash"], "r")),
    ("remember_failure", ("t", "e", ["bash"])),
    ("recall_similar", ("q",)),
    ("recall_by_tags", (["x"],)),
    ("memory_recent", ()),
    ("memory_stats", ()),
    ("get_working", ()),
    ("clear_working", ()),
    ("get_short_term", ()),
    ("clear_short_term", ()),
]


@pytest.fixture
def memory_session(agent, tmp_path):
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    return agent.session(str(tmp_path), options=opts, permissive=True)


def test_without_memory_every_method_says_so(agent, tmp_path):
    s = agent.session(str(tmp_path))
    assert s.has_memory is False
    for name, args in METHODS:
        with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
            getattr(s, name)(*args)
    with pytest.raises(TypeError, match="argument 'tags'"):
        s.recall_by_tags("success")


def test_signatures_and_argument_errors(memory_session):
    s = memory_session
    assert s.has_memory is True
    assert type(s).recall_similar.__text_signature__ == "($self, query, limit=5)"
    assert type(s).remember_failure.__text_signature__ == "($self, task, error, tools)"
    assert type(s).remember_failure.__doc__ == "Remember a failed task execution."
    cases = [
        (lambda: s.recall_by_tags("success"), TypeError, "argument 'tags'"),
        (lambda: s.recall_similar(3), TypeError, "argument 'query'"),
        (lambda: s.remember_success("t", "bash", "r"), TypeError, "argument 'tools'"),
        (lambda: s.memory_recent(limit="3"), TypeError, "argument 'limit'"),
        (lambda: s.memory_recent(-1), OverflowError, "negative"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()


def test_remembered_items_and_statistics(memory_session):
    s = memory_session
    assert s.remember_success("build it", ["read", "bash"], "done") is None
    assert s.remember_failure("deploy", "boom", tools=["bash"]) is None
    last = s.get_short_term()[0]
    assert list(last) == ["id", "content", "timestamp", "importance", "tags", "memory_type",
                          "metadata", "access_count", "last_accessed"]
    assert last["content"].startswith("Success: ") and last["memory_type"] == "procedural"
    assert last["importance"] == 0.8 and last["tags"] == ["success", "pattern"]
    assert (last["access_count"], last["last_accessed"]) == (0, None)
    assert set(last["metadata"]) == {"prompt", "tools"} and last["timestamp"].endswith("Z")
    assert [m["memory_type"] for m in s.recall_by_tags(["avoid"])] == ["episodic"]
    assert len(s.recall_similar("BUILD")) == 1 and s.recall_similar("build", 0) == []
    assert len(s.memory_recent()) == 2 and s.get_working() == []
    assert s.memory_stats() == {"long_term_count": 2, "short_term_count": 2, "working_count": 0}
    assert list(s.memory_stats()) == ["long_term_count", "short_term_count", "working_count"]
    assert s.clear_short_term() is None and s.clear_working() is None
    assert s.get_short_term() == [] and s.memory_stats()["long_term_count"] == 2


def test_failure_texts_show_their_cause(memory_session, tmp_path):
    (tmp_path / "memory" / "index.json").mkdir()
    (tmp_path / "memory" / "index.json" / "x").write_text("")
    with pytest.raises(RuntimeError) as err:
        memory_session.remember_success("t", [], "r")
    assert str(err.value) == \
        "Remember failed: Failed to rename memory index: Is a directory (os error 21)"


def test_recalls_while_another_thread_remembers(memory_session):
    s = memory_session
    done = threading.Event()

    def writer():
        try:
            for i in range(40):
                s.remember_success(f"writer {i}", ["bash"], "ok")
        finally:
            done.set()

    thread = threading.Thread(target=writer)
    thread.start()
    seen = 0
    while True:
        finished = done.is_set()
        recent = s.memory_recent(100)
        assert len(recent) >= seen
        seen = len(recent)
        found = s.recall_similar("WRITER", 100)
        assert all(m["content"].startswith("Success: writer ") for m in found)
        assert len(s.recall_by_tags(["success"], 3)) >= min(3, len(found))
        if finished:
            break
    thread.join()
    found = s.recall_similar("writer", 100)
    assert sorted(m["content"] for m in found) == \
        sorted(f"Success: writer {i}\nTools: bash\nResult: ok" for i in range(40))
    assert {m["id"] for m in s.recall_by_tags(["pattern"], 100)} == {m["id"] for m in found}


def test_recalls_from_a_lane_callable_run(agent, tmp_path):
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    opts.queue_config = SessionQueueConfig()
    s = agent.session(str(tmp_path), options=opts)
    s.remember_success("t", ["bash"], "r")

    def callback():
        return [len(s.recall_similar("t")), len(s.recall_by_tags(["success"])),
                len(s.memory_recent())]

    assert s.submit("query", callback) == [1, 1, 1]
    assert len(s.recall_similar("t")) == 1


def test_an_unreadable_index_leaves_the_session_without_memory(agent, tmp_path):
    (tmp_path / "memory" / "index.json").mkdir(parents=True)
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(tmp_path / "memory"))
    s = agent.session(str(tmp_path), options=opts)
    assert s.has_memory is False
    assert s.init_warning.startswith("Failed to create file memory store: Failed to read memory "
                                     "index: ")


def test_a_failing_tool_is_remembered_and_recalled_next_run(provider, memory_session):
    long_error = "E" * 2500
    provider.script([tool_reply("bash", {"command": f"echo {long_error}; exit 3"}),
                     text_reply("it failed"), text_reply("second")])
    memory_session.send("run the failing build")
    failures = memory_session.recall_by_tags(["failure"])
    assert len(failures) == 1
    content = failures[0]["content"]
    assert content.startswith("Failure: run the failing build\nError: ")
    assert content.endswith("...\nAttempted tools: bash")
    memory_session.send("run the failing build")
    system = bodies(provider)[-1]["messages"][0]["content"]
    assert len(content) > 2000
    assert "## Relevant past experience\n- " + content[:2000] + "...\n" in system + "\n"


def test_a_saver_killed_mid_loop_leaves_a_loadable_file(provider, agent, tmp_path):
    store_dir = str(tmp_path / "sessions")
    child = f"""
from ovrin_code import Agent, FileSessionStore, SessionOptions
opts = SessionOptions()
opts.session_store = FileSessionStore({store_dir!r})
opts.session_id = "killed"
s = Agent.create({config_text(provider)!r}).session({str(tmp_path)!r}, options=opts)
s.save()
print("ready", flush=True)
while True:
    s.save()
"""
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == b"ready"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    opts = SessionOptions()
    opts.session_store = FileSessionStore(store_dir)
    assert agent.resume_session("killed", opts).session_id == "killed"
