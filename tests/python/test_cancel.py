"""Session.cancel() during a streamed model call, against the fake provider on loopback: the
call ends soon wherever it is (the provider silent, the head without an event, the middle of the
body), nothing more is sent to the provider, its connection is closed, and the session answers
again afterwards with its conversation as it was."""

import threading
import time

import pytest

from test_agent_session import _chunk, agent, config_text, provider, text_reply  # noqa: F401

CANCELLED = "Operation cancelled by user"
DEADLINE = 10  # seconds: generous, only to catch a call that does not end


def wait_for(pred, what):
    end = time.monotonic() + DEADLINE
    while not pred():
        assert time.monotonic() < end, what
        time.sleep(0.01)


STEPS = {
    "provider silent": {"silent": True},
    "head without an event": {"chunks": [_chunk({"role": "assistant", "content": ""})],
                              "hang_after_chunks": 0},
    "mid-stream": {"chunks": [_chunk({"role": "assistant", "content": ""}),
                              _chunk({"content": "par"}), _chunk({"content": "tial"})],
                   "hang_after_chunks": 2},
}


# Mid-stream is told by the first text event, which only a stream shows.
@pytest.mark.parametrize("step,streamed", [
    ("provider silent", False), ("provider silent", True),
    ("head without an event", False), ("head without an event", True),
    ("mid-stream", True),
])
def test_cancel_ends_the_model_call(provider, agent, tmp_path, step, streamed):
    session = agent.session(str(tmp_path))
    provider.script([text_reply("noted")])
    session.send("before")
    kept = session.history()
    provider.reset()
    provider.script([STEPS[step]])
    outcome = {}
    first_delta = threading.Event()

    def call():
        try:
            if streamed:
                outcome["events"] = []
                for event in session.stream("wait"):
                    outcome["events"].append(event)
                    if event.event_type == "text_delta":
                        first_delta.set()
            else:
                outcome["result"] = session.send("wait")
        except RuntimeError as e:
            outcome["error"] = str(e)
        outcome["ended"] = time.monotonic()

    worker = threading.Thread(target=call)
    worker.start()
    wait_for(lambda: len(provider.requests()) == 1, "the request never arrived")
    if step == "mid-stream":
        assert first_delta.wait(DEADLINE)
    cancelled = time.monotonic()
    assert session.cancel() is True
    worker.join(DEADLINE)
    assert not worker.is_alive(), "the call did not end after the cancel"
    assert outcome["ended"] - cancelled < DEADLINE

    if streamed:
        assert outcome["events"][-1].event_type == "error"
        assert outcome["events"][-1].error == CANCELLED
        assert all(e.event_type != "end" for e in outcome["events"])
    else:
        assert CANCELLED in outcome["error"]
    wait_for(lambda: provider.requests()[0].get("client_gone"), "the connection stayed open")
    assert len(provider.requests()) == 1  # no fallback, no retry
    assert session.cancel() is False

    assert session.history() == kept
    provider.script([text_reply("again")])
    assert session.send("once more").text == "again"
    assert len(session.history()) == len(kept) + 2
