"""Value classes handed to session options: the lane queue settings, stores, the security
provider, document parser settings and registry, and harness transports."""

import pathlib

import pytest

from ovrin_code import (
    DefaultParserConfig,
    DefaultParserOcrConfig,
    DefaultSecurityProvider,
    DocumentParserRegistry,
    FileMemoryStore,
    FileSessionStore,
    HttpTransport,
    MemorySessionStore,
    SessionQueueConfig,
    SkillPlugin,
    StdioTransport,
    UnixSocketTransport,
    WebSocketTransport,
)

NEW_QUEUE = "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"


# --- SessionQueueConfig

def test_queue_config_defaults_and_setters():
    q = SessionQueueConfig()
    assert repr(q) == NEW_QUEUE
    assert q.query_max_concurrency == 4
    q.set_execute_concurrency(5)
    q.set_generate_concurrency(n=3)
    q.enable_metrics()
    assert repr(q) == "SessionQueueConfig(query=4, execute=5, generate=3, dlq=false, metrics=true)"
    q.query_max_concurrency = 8
    other = SessionQueueConfig()
    other.set_query_concurrency(8)
    assert q.query_max_concurrency == other.query_max_concurrency == 8


def test_with_lane_features_keeps_concurrency():
    q = SessionQueueConfig()
    q.set_query_concurrency(6)
    q.enable_dlq(10)
    assert q.with_lane_features() is None
    assert repr(q) == "SessionQueueConfig(query=6, execute=2, generate=1, dlq=true, metrics=true)"
    q.enable_dlq(500)
    q.enable_dlq()
    q.enable_alerts()
    q.set_timeout(timeout_ms=0)
    assert "dlq=true" in repr(q)


@pytest.mark.parametrize("call,exc,message", [
    (lambda q: q.set_lane_handler("Query", "internal"), ValueError,
     "Invalid lane 'Query'. Must be: control, query, execute, or generate"),
    (lambda q: q.set_lane_handler("bogus", "bogus"), ValueError,
     "Invalid lane 'bogus'. Must be: control, query, execute, or generate"),
    (lambda q: q.set_lane_handler(" query", "internal"), ValueError,
     "Invalid lane ' query'. Must be: control, query, execute, or generate"),
    (lambda q: q.set_lane_handler("execute", "External"), ValueError,
     "Invalid handler mode 'External'. Must be: internal, external, or hybrid"),
    (lambda q: q.set_lane_handler(1, "internal"), TypeError,
     "argument 'lane': expected str, got int"),
    (lambda q: q.set_lane_handler("query", None), TypeError, "argument 'mode': expected str"),
    (lambda q: q.set_lane_handler("query"), TypeError, "missing 1 required positional argument"),
    (lambda q: q.set_execute_concurrency(0), ValueError, "concurrency must be at least 1"),
    (lambda q: setattr(q, "query_max_concurrency", 0), ValueError,
     "concurrency must be at least 1"),
    (lambda q: q.set_query_concurrency(-1), OverflowError, ""),
    (lambda q: q.set_query_concurrency(2**64), OverflowError, ""),
    (lambda q: q.set_query_concurrency("4"), TypeError, "argument 'n'"),
    (lambda q: q.enable_dlq(max_size=1.5), TypeError, "argument 'max_size'"),
    (lambda q: q.set_timeout(size=3), TypeError, "unexpected keyword argument 'size'"),
])
def test_queue_config_argument_errors_leave_it_unchanged(call, exc, message):
    q = SessionQueueConfig()
    with pytest.raises(exc) as info:
        call(q)
    assert message in str(info.value)
    assert repr(q) == NEW_QUEUE


def test_lane_handler_accepts_every_name_and_replaces():
    q = SessionQueueConfig()
    for lane in ("control", "query", "execute", "generate"):
        for mode in ("internal", "external", "hybrid"):
            assert q.set_lane_handler(lane, mode) is None
    q.set_lane_handler("execute", "external")
    q.set_lane_handler(lane="execute", mode="hybrid", timeout_ms=5000)


def test_queue_property_setter_and_deleter():
    q = SessionQueueConfig()
    with pytest.raises(TypeError, match="^argument 'value'"):
        q.query_max_concurrency = "8"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del q.query_max_concurrency
    assert q.query_max_concurrency == 4
    assert SessionQueueConfig.__doc__.startswith("Configuration for the session lane queue.")
    assert SessionQueueConfig.set_lane_handler.__text_signature__ == (
        "($self, lane, mode, timeout_ms=60000)")
    assert "Args:" in SessionQueueConfig.set_lane_handler.__doc__


# --- Stores and security provider

@pytest.mark.parametrize("cls,slot", [(FileSessionStore, "dir"), (FileMemoryStore, "dir")])
def test_directory_stores(tmp_path, cls, slot):
    missing = tmp_path / "not" / "there"
    store = cls(str(missing))
    assert not missing.exists()
    name = cls.__name__
    assert repr(store) == f'{name}(dir="{missing}")'
    store.dir = 'a"b\\c\td'
    assert store.dir == 'a"b\\c\td'
    assert repr(store) == f'{name}(dir="a\\"b\\\\c\\td")'
    assert repr(cls(dir="./memory")) == f'{name}(dir="./memory")'
    with pytest.raises(TypeError, match=f"^argument '{slot}'"):
        cls(pathlib.Path("x"))
    with pytest.raises(TypeError, match=f"^argument '{slot}'"):
        store.dir = pathlib.Path("x")
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del store.dir
    assert store.dir == 'a"b\\c\td'


def test_argumentless_stores_and_provider():
    assert repr(MemorySessionStore()) == "MemorySessionStore()"
    assert repr(DefaultSecurityProvider()) == "DefaultSecurityProvider()"
    for cls in (MemorySessionStore, DefaultSecurityProvider):
        assert cls.__text_signature__ == "()"
        with pytest.raises(TypeError):
            cls(1)
    assert FileSessionStore.__doc__.startswith(
        "File-backed session store \u2014 persists sessions to disk for later resumption.")
    assert MemorySessionStore.__doc__.startswith("In-memory (non-persistent) session store.")
    assert DefaultSecurityProvider.__doc__.startswith(
        "Default security provider: input taint tracking + output sanitisation.")


# --- Document parser settings

def test_ocr_config_properties_and_repr():
    ocr = DefaultParserOcrConfig()
    assert repr(ocr) == "DefaultParserOcrConfig(enabled=false, model=None, max_images=8, dpi=144)"
    assert (ocr.enabled, ocr.model, ocr.prompt) == (False, None, None)
    ocr.model = "gpt-4o"
    ocr.prompt = "hidden"
    ocr.enabled = True
    ocr.dpi = 4294967295
    assert repr(ocr) == (
        'DefaultParserOcrConfig(enabled=true, model=Some("gpt-4o"), max_images=8, dpi=4294967295)')
    ocr.model = None
    assert "model=None" in repr(ocr)


@pytest.mark.parametrize("prop,value,exc", [
    ("dpi", 4294967296, OverflowError),
    ("max_images", -1, OverflowError),
    ("enabled", 1, TypeError),
    ("model", 3, TypeError),
])
def test_ocr_config_bad_values_keep_the_old_one(prop, value, exc):
    ocr = DefaultParserOcrConfig()
    before = getattr(ocr, prop)
    with pytest.raises(exc):
        setattr(ocr, prop, value)
    assert getattr(ocr, prop) == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(ocr, prop)


def test_enabled_type_error_names_value():
    with pytest.raises(TypeError, match="^argument 'value': expected bool, got int$"):
        DefaultParserConfig().enabled = 1


def test_parser_config_ocr_travels_by_copy():
    cfg = DefaultParserConfig()
    assert repr(cfg) == "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=None)"
    assert cfg.ocr is None
    ocr = DefaultParserOcrConfig()
    cfg.ocr = ocr
    ocr.dpi = 1
    assert repr(cfg) == "DefaultParserConfig(enabled=true, max_file_size_mb=50, ocr=Some(...))"
    got = cfg.ocr
    got.enabled = True
    assert cfg.ocr.enabled is False and cfg.ocr.dpi == 144
    with pytest.raises(TypeError, match="^argument 'value':.*DefaultParserOcrConfig"):
        cfg.ocr = 42
    assert cfg.ocr is not None
    cfg.ocr = None
    cfg.max_file_size_mb = 0
    assert repr(cfg) == "DefaultParserConfig(enabled=true, max_file_size_mb=0, ocr=None)"


def test_document_parser_registry_construction():
    cfg = DefaultParserConfig()
    cfg.enabled = False
    for reg in (DocumentParserRegistry(), DocumentParserRegistry(cfg),
                DocumentParserRegistry.empty(),
                DocumentParserRegistry(default_parser_config=None, empty=True)):
        assert repr(reg) == "DocumentParserRegistry(...)"
    with pytest.raises(TypeError, match="^argument 'default_parser_config'"):
        DocumentParserRegistry(default_parser_config=42, empty=True)
    with pytest.raises(TypeError, match="^argument 'empty'"):
        DocumentParserRegistry(empty=1)
    assert DocumentParserRegistry.__doc__.startswith(
        "Document parser registry for document-aware tools.")
    assert DocumentParserRegistry.empty.__text_signature__ == "()"


# --- Transports

def test_stdio_transport():
    t = StdioTransport("python3", [])
    assert repr(t) == 'StdioTransport(program="python3", args=[])'
    t = StdioTransport(program="py", args=("harness.py", 'say "hi"'))
    assert repr(t) == 'StdioTransport(program="py", args=["harness.py", "say \\"hi\\""])'
    t.args.append("x")
    assert t.args == ["harness.py", 'say "hi"']
    t.args = ["a"]
    t.program = "other"
    assert repr(t) == 'StdioTransport(program="other", args=["a"])'
    single = "^argument 'args': expected a sequence of str, got a single str$"
    with pytest.raises(TypeError, match=single):
        StdioTransport("py", "harness.py")
    with pytest.raises(TypeError, match="^argument 'args'"):
        t.args = ["ok", 3]
    with pytest.raises(TypeError, match="^argument 'program'"):
        StdioTransport(None, [])
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.args
    assert t.args == ["a"]


@pytest.mark.parametrize("cls", [HttpTransport, WebSocketTransport])
def test_url_transports_hide_the_token(cls):
    t = cls("http://127.0.0.1:9/vesk", auth_token="s3cret")
    assert repr(t) == f'{cls.__name__}(url="http://127.0.0.1:9/vesk")'
    assert t.auth_token == "s3cret"
    t.auth_token = None
    assert t.auth_token is None
    assert cls("u").auth_token is None
    t.url = "ws://x"
    assert repr(t) == f'{cls.__name__}(url="ws://x")'
    with pytest.raises(TypeError, match="^argument 'auth_token'"):
        cls("u", 5)
    with pytest.raises(TypeError, match="^argument 'url'"):
        t.url = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.auth_token
    assert cls.__text_signature__ == "(url, auth_token=None)"


def test_unix_socket_transport():
    t = UnixSocketTransport("/tmp/h.sock")
    assert repr(t) == 'UnixSocketTransport(path="/tmp/h.sock")'
    t.path = "/tmp/\n"
    assert repr(t) == 'UnixSocketTransport(path="/tmp/\\n")'
    with pytest.raises(TypeError, match="^argument 'path'"):
        UnixSocketTransport(pathlib.Path("/tmp/h.sock"))
    assert UnixSocketTransport.__doc__.startswith("Unix socket transport for VESK (Vesk Protocol).")


SKILL = "---\nname: my-skill\ndescription: d\nkind: instruction\n---\nBody.\n"


def test_skill_plugin_values_and_repr():
    p = SkillPlugin("p")
    assert (p.name, p.skills, repr(p)) == ("p", [], 'SkillPlugin(name="p", skills=[0 entries])')
    p = SkillPlugin(name='a"b', skills=(SKILL,))
    assert p.skills == [SKILL] and str(p) == 'SkillPlugin(name="a\\"b", skills=[1 entries])'
    p.skills.append("x")  # a copy: the plugin keeps its list
    assert p.skills == [SKILL]
    p.skills, p.name = [SKILL, "not a skill"], "q"
    assert (p.name, len(p.skills)) == ("q", 2)


@pytest.mark.parametrize("call,name", [
    (lambda: SkillPlugin("p", SKILL), "skills"),
    (lambda: SkillPlugin(1), "name"),
    (lambda: SkillPlugin("p", [1]), "skills"),
    (lambda: setattr(SkillPlugin("p"), "skills", None), "skills"),
    (lambda: setattr(SkillPlugin("p"), "name", b"x"), "name"),
])
def test_skill_plugin_type_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call()


def test_skill_plugin_properties_cannot_be_deleted():
    p = SkillPlugin("p", [SKILL])
    for prop in ("name", "skills"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(p, prop)
