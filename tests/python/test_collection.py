"""Python objects held by native objects: cycles through them are collected, and handlers that
are replaced or removed are released at once."""

import gc
import pathlib
import sys
import weakref

import pytest

from ovrin_code import SessionOptions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)


class Held:
    """Something a native object keeps; `owner` closes the cycle."""

    def __call__(self, event):
        return None


def watch(obj):
    """A list that gets an entry once `obj` is freed, and the weak reference that fills it."""
    freed = []
    return freed, weakref.ref(obj, lambda _: freed.append(True))


@pytest.fixture
def no_automatic_collection():
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_a_session_and_a_handler_that_refers_to_it_are_collected(agent, tmp_path,
                                                                  no_automatic_collection):
    session = agent.session(str(tmp_path))
    handler = Held()
    handler.owner = session
    session.register_hook("h", "pre_tool_use", handler=handler)
    freed, ref = watch(handler)
    del session, handler
    assert freed == []  # only the collector can free a cycle
    gc.collect()
    assert freed == [True]


@pytest.mark.parametrize("drop", [
    lambda s: s.unregister_hook("h"),
    lambda s: s.register_hook("h", "post_tool_use", handler=Held()),
], ids=["unregistered", "replaced"])
def test_a_removed_or_replaced_handler_is_released_at_once(agent, tmp_path, drop,
                                                            no_automatic_collection):
    session = agent.session(str(tmp_path))
    handler = Held()
    session.register_hook("h", "pre_tool_use", handler=handler)
    freed, ref = watch(handler)
    del handler
    drop(session)
    assert freed == [True]


@pytest.mark.parametrize("slot", ["memory_store", "session_store", "security_provider",
                                  "document_parser_registry", "vesk_transport", "plugins"])
def test_options_and_an_object_that_refers_to_them_are_collected(slot, no_automatic_collection):
    opts = SessionOptions()
    held = Held()
    held.owner = opts
    setattr(opts, slot, [held] if slot == "plugins" else held)
    freed, ref = watch(held)
    del opts, held
    gc.collect()
    assert freed == [True]
