"""SubAgentConfig and AgentSlot: defaults, the conversion of each argument, the properties with
their copies, setters and deleters, and the two reprs."""

import pytest

from ovrin_code import AgentSlot, SessionQueueConfig, SubAgentConfig

DEFAULTS = {
    "agent_type": "general", "description": "", "prompt": "p", "permissive": False,
    "permissive_deny": [], "max_steps": None, "timeout_ms": None, "parent_id": None,
    "workspace": ".", "agent_dirs": [], "skill_dirs": [], "lane_config": None,
}


def read_all(cfg):
    return {name: getattr(cfg, name) for name in DEFAULTS}


def test_defaults_and_none_for_optional_texts():
    assert read_all(SubAgentConfig("general", "p")) == DEFAULTS
    assert read_all(SubAgentConfig("general", "p", description=None, workspace=None)) == DEFAULTS


def test_every_argument_is_stored_and_read_back():
    q = SessionQueueConfig()
    cfg = SubAgentConfig("explore", "find it", "desc", True, ("rm",), 0, 2**64 - 1, "parent",
                         "/w", ["a", "b"], ("s",), q)
    got = read_all(cfg)
    assert isinstance(got.pop("lane_config"), SessionQueueConfig)
    assert got == {"agent_type": "explore", "description": "desc", "prompt": "find it",
                   "permissive": True, "permissive_deny": ["rm"], "max_steps": 0,
                   "timeout_ms": 2**64 - 1, "parent_id": "parent", "workspace": "/w",
                   "agent_dirs": ["a", "b"], "skill_dirs": ["s"]}


# (keyword, value, exception, text in the message); the same for both classes.
REFUSED = [
    ("agent_type", 1, TypeError, "argument 'agent_type'"),
    ("prompt", None, TypeError, "argument 'prompt'"),
    ("description", 5, TypeError, "argument 'description'"),
    ("permissive", None, TypeError,
     "argument 'permissive': 'NoneType' object cannot be converted to 'PyBool'"),
    ("permissive", 1, TypeError, "argument 'permissive': 'int' object cannot be converted to 'PyBool'"),
    ("permissive_deny", "rm", TypeError, "argument 'permissive_deny': Can't extract `str` to `Vec`"),
    ("permissive_deny", 3, TypeError,
     "argument 'permissive_deny': 'int' object cannot be converted to 'Sequence'"),
    ("permissive_deny", ["a", 2], TypeError, "argument 'permissive_deny'"),
    ("max_steps", -1, OverflowError, ""),
    ("max_steps", 2**64, OverflowError, ""),
    ("max_steps", 1.5, TypeError, "argument 'max_steps'"),
    ("timeout_ms", -1, OverflowError, ""),
    ("parent_id", 1, TypeError, "argument 'parent_id'"),
    ("workspace", b"w", TypeError, "argument 'workspace'"),
    ("agent_dirs", "dir", TypeError, "argument 'agent_dirs': Can't extract `str` to `Vec`"),
    ("skill_dirs", "dir", TypeError, "argument 'skill_dirs': Can't extract `str` to `Vec`"),
    ("lane_config", {}, TypeError,
     "argument 'lane_config': 'dict' object cannot be converted to 'SessionQueueConfig'"),
]


@pytest.mark.parametrize("cls", [SubAgentConfig, AgentSlot])
@pytest.mark.parametrize("key,value,exc,text", REFUSED)
def test_constructor_refusals(cls, key, value, exc, text):
    args = {"agent_type": "general", "prompt": "p", key: value}
    with pytest.raises(exc) as err:
        cls(**args)
    assert text in str(err.value)


@pytest.mark.parametrize("cls", [SubAgentConfig, AgentSlot])
def test_argument_matching_follows_the_signature(cls):
    with pytest.raises(TypeError):
        cls("general")
    with pytest.raises(TypeError):
        cls("general", "p", nonsense=1)
    with pytest.raises(TypeError):
        cls("general", "p", agent_type="x")
    assert cls(agent_type="general", prompt="p", max_steps=True) is not None


# (property, accepted value, read back, refused value, exception)
SETTERS = [
    ("agent_type", "plan", "plan", None, TypeError),
    ("description", "d", "d", None, TypeError),
    ("prompt", "q", "q", 3, TypeError),
    ("workspace", "/x", "/x", None, TypeError),
    ("permissive", True, True, 1, TypeError),
    ("permissive_deny", ("a",), ["a"], "a", TypeError),
    ("agent_dirs", ["d"], ["d"], None, TypeError),
    ("skill_dirs", ["s"], ["s"], "s", TypeError),
    ("max_steps", 7, 7, -1, OverflowError),
    ("timeout_ms", None, None, "5", TypeError),
    ("parent_id", None, None, 5, TypeError),
]


@pytest.mark.parametrize("name,value,back,bad,exc", SETTERS)
def test_setters_convert_name_value_and_leave_a_refused_field(name, value, back, bad, exc):
    cfg = SubAgentConfig("general", "p", max_steps=3, parent_id="x")
    before = getattr(cfg, name)
    with pytest.raises(exc) as err:
        setattr(cfg, name, bad)
    if exc is TypeError:
        assert str(err.value).startswith("argument 'value': ")
    assert getattr(cfg, name) == before
    setattr(cfg, name, value)
    assert getattr(cfg, name) == back


@pytest.mark.parametrize("name", list(DEFAULTS))
def test_deleting_any_property_is_refused(name):
    cfg = SubAgentConfig("general", "p")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(cfg, name)


def test_getters_hand_out_copies():
    q = SessionQueueConfig()
    cfg = SubAgentConfig("general", "p", agent_dirs=["a"], lane_config=q)
    cfg.agent_dirs.append("b")
    assert cfg.agent_dirs == ["a"]
    first, second = cfg.lane_config, cfg.lane_config
    assert first is not second and first is not q
    first.query_max_concurrency = 9
    q.query_max_concurrency = 7
    assert cfg.lane_config.query_max_concurrency == SessionQueueConfig().query_max_concurrency
    cfg.lane_config = first
    first.query_max_concurrency = 3
    assert cfg.lane_config.query_max_concurrency == 9
    cfg.lane_config = None
    assert cfg.lane_config is None
    with pytest.raises(TypeError, match="^argument 'value': 'int' object cannot be converted to "
                                        "'SessionQueueConfig'$"):
        cfg.lane_config = 1


@pytest.mark.parametrize("agent_type,max_steps,text", [
    ("general", 10, 'SubAgentConfig(agent_type="general", permissive=false, max_steps=Some(10))'),
    ('a"b\\c\n', None, 'SubAgentConfig(agent_type="a\\"b\\\\c\\n", permissive=false, max_steps=None)'),
    ("e\u0301\u00a0\0", None,
     'SubAgentConfig(agent_type="e\\u{301}\\u{a0}\\0", permissive=false, max_steps=None)'),
])
def test_config_repr(agent_type, max_steps, text):
    assert repr(SubAgentConfig(agent_type, "p", max_steps=max_steps)) == text


@pytest.mark.parametrize("role,shown", [
    ("lead", 'Some("lead")'), ("worker", 'Some("worker")'), ("reviewer", 'Some("reviewer")'),
    ("Lead", "None"), ("", "None"), (None, "None"),
])
def test_slot_roles_are_exact_names_or_none(role, shown):
    slot = AgentSlot("general", "p", role=role, permissive=True, max_steps=2)
    assert repr(slot) == f'AgentSlot(agent_type="general", role={shown}, permissive=true, max_steps=Some(2))'


def test_slot_has_no_attributes_and_refuses_a_non_str_role():
    slot = AgentSlot("general", "p", "lead")
    with pytest.raises(AttributeError):
        slot.role  # noqa: B018
    with pytest.raises(TypeError, match="^argument 'role': "):
        AgentSlot("general", "p", role=1)


def test_lane_names_for_lane_configs():
    q = SessionQueueConfig()
    with pytest.raises(ValueError, match="^Invalid lane 'Control'. Must be: control, query, "
                                         "execute, or generate$"):
        q.set_lane_handler("Control", "external")
    with pytest.raises(ValueError, match="^Invalid lane 'Query'"):
        q.set_lane_handler("Query", "external")
    assert q.set_lane_handler("generate", "external") is None
