"""EventStream: sync and async iteration over a channel fed on the runtime, the end rules,
borrow conflicts while a receive waits, cancellation that loses no event, and abandoned streams."""

import asyncio
import concurrent.futures
import gc
import threading

import pytest

import ovrin_code
from ovrin_code import EventStream
import ovrin_code_testing as t


def texts(events):
    return [e.text for e in events]


def test_for_yields_every_event_in_order_and_ends_after_end():
    stream = t.feed_events(600, capacity=16)
    assert type(stream) is EventStream and iter(stream) is stream
    events = list(stream)
    assert texts(events[:-1]) == [f"e{i}" for i in range(600)]
    assert events[-1].event_type == "end" and events[-1].total_tokens == 600
    for _ in range(2):
        with pytest.raises(StopIteration, match="stream exhausted"):
            next(stream)


@pytest.mark.parametrize("end,last", [("end_then_more", "end"), ("error", "error")])
def test_nothing_is_read_after_the_last_event(end, last):
    events = list(t.feed_events(2, end))
    assert [e.event_type for e in events] == ["text_delta", "text_delta", last]


def test_a_closed_channel_ends_the_stream():
    stream = t.feed_events(1, "none")
    assert next(stream).text == "e0"
    with pytest.raises(StopIteration, match="stream exhausted"):
        next(stream)


def test_async_for_yields_the_same_events():
    async def collect():
        stream = t.feed_events(300, capacity=8)
        got = [e async for e in stream]
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            stream.__anext__()
        return got

    events = asyncio.run(collect())
    assert texts(events[:-1]) == [f"e{i}" for i in range(300)]
    assert events[-1].event_type == "end"


def test_anext_without_a_running_loop_raises_the_loop_error():
    with pytest.raises(RuntimeError, match="no running event loop"):
        t.feed_events(1).__anext__()


def test_two_pending_anexts_get_different_events():
    async def run():
        stream = t.feed_events(2)
        a, b = stream.__anext__(), stream.__anext__()
        return sorted(e.text for e in await asyncio.gather(a, b))

    assert asyncio.run(run()) == ["e0", "e1"]


def test_cancelling_the_awaiting_task_loses_no_event():
    async def run():
        stream = t.gated_stream()
        waiter = asyncio.ensure_future(stream.__anext__())
        # The BlockingRecv is now waiting in the executor for the gated event.
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        t.gate_open()
        return [e async for e in stream]

    events = asyncio.run(run())
    assert [e.event_type for e in events] == ["text_delta", "end"]
    assert events[0].text == "after gate"


def test_cancellation_mid_iteration_loses_nothing():
    async def run():
        stream = t.feed_events(60, capacity=4)
        got = []
        for n in range(1000):
            try:
                fut = stream.__anext__()
            except StopAsyncIteration:
                break
            if n % 3 == 0:
                # Cancelled before, during or after its receive, depending on timing.
                for _ in range(n % 4):
                    await asyncio.sleep(0)
                fut.cancel()
            try:
                got.append(await fut)
            except asyncio.CancelledError:
                continue
            except StopAsyncIteration:
                break
        return got

    events = asyncio.run(run())
    assert texts(events[:-1]) == [f"e{i}" for i in range(60)]
    assert events[-1].event_type == "end"


def test_borrow_conflicts_while_next_waits():
    stream = t.gated_stream()
    got = []
    reader = threading.Thread(target=lambda: got.append(next(stream)))
    reader.start()
    try:
        # Wait (with a deadline) until the reader holds the stream.
        for _ in range(1000):
            try:
                iter(stream)
            except RuntimeError:
                break
            threading.Event().wait(0.005)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(stream)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            iter(stream)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            aiter(stream)
        # The borrow is checked before the running loop is looked for.
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            stream.__anext__()
    finally:
        t.gate_open()
        reader.join(10)
    assert got[0].text == "after gate"
    assert next(stream).event_type == "end"


def test_an_abandoned_stream_does_not_block_others():
    abandoned = t.feed_events(2000, capacity=4)
    assert next(abandoned).text == "e0"
    del abandoned
    assert len(list(t.feed_events(100))) == 101
    # The producer of the abandoned stream saw its receiver go and ended.
    assert t.wait_producers(10_000) is True


class CapturingExecutor(concurrent.futures.ThreadPoolExecutor):
    """The loop's default executor, keeping each submitted callable and its future."""

    def __init__(self):
        super().__init__(max_workers=4)
        self.calls = []

    def submit(self, fn, /, *args, **kwargs):
        fut = super().submit(fn, *args, **kwargs)
        self.calls.append((fn, fut))
        return fut


def with_capturing_executor(body):
    async def run():
        executor = CapturingExecutor()
        asyncio.get_running_loop().set_default_executor(executor)
        return await body(executor)

    return asyncio.run(run())


def test_an_event_taken_for_a_cancelled_await_comes_back_before_later_ones():
    async def body(executor):
        stream = t.feed_events(3)
        first = stream.__anext__()
        # Its receive has returned e0, but the loop has not handed it to the awaitable yet.
        executor.calls[-1][1].result(timeout=10)
        assert first.cancel()
        got = [e async for e in stream]
        # Past the end nothing more is handed to the executor.
        submitted = len(executor.calls)
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            stream.__anext__()
        assert len(executor.calls) == submitted
        return got

    events = with_capturing_executor(body)
    assert texts(events[:-1]) == ["e0", "e1", "e2"]
    assert events[-1].event_type == "end"


def test_blocking_recv_is_a_hidden_one_shot_callable():
    async def body(executor):
        stream = t.feed_events(1)
        first = await stream.__anext__()
        return first, executor.calls[-1][0]

    first, recv = with_capturing_executor(body)
    assert first.text == "e0"
    cls = type(recv)
    assert (cls.__module__, cls.__name__) == ("builtins", "BlockingRecv")
    assert cls.__doc__.startswith("One-shot callable used by `run_in_executor` for async iteration.")
    assert not hasattr(ovrin_code, "BlockingRecv")
    with pytest.raises(TypeError, match="^No constructor defined for BlockingRecv$"):
        cls()
    with pytest.raises(TypeError, match=r"^BlockingRecv.__call__\(\) takes 0 positional arguments "
                                        r"but 1 was given$"):
        recv(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        recv(x=1)
    # Called again it receives at once, without looking at the stream's done flag.
    assert recv().event_type == "end"
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        recv()


def test_the_collector_sees_a_pending_future_from_the_stream_and_from_its_receiver():
    async def body(executor):
        stream = t.feed_events(1)
        fut = stream.__anext__()
        recv = executor.calls[-1][0]
        seen = [fut in gc.get_referents(stream), fut in gc.get_referents(recv)]
        await fut
        return seen

    assert with_capturing_executor(body) == [True, True]
