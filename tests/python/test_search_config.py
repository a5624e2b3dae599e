"""The search settings value classes: constructors, properties with setters and deleters,
copies in and out, and reprs."""

import pytest

from ovrin_code import SearchConfig, SearchEngineConfig, SearchHealthConfig


def test_defaults_and_reprs():
    assert repr(SearchHealthConfig()) == "SearchHealthConfig(max_failures=3, suspend_seconds=60)"
    assert repr(SearchEngineConfig()) == "SearchEngineConfig(enabled=true, weight=1, timeout=None)"
    assert repr(SearchConfig()) == "SearchConfig(timeout=10, engines=0, health=false)"
    assert repr(SearchEngineConfig(False, 0.5, 30)) == (
        "SearchEngineConfig(enabled=false, weight=0.5, timeout=Some(30))")


def test_setters_convert_and_deleters_refuse():
    e = SearchEngineConfig()
    e.weight = 3
    e.timeout = 5
    assert (e.weight, e.timeout) == (3.0, 5)
    e.timeout = None
    assert e.timeout is None
    with pytest.raises(TypeError, match=r"^argument 'enabled': expected bool, got int$"):
        e.enabled = 1
    with pytest.raises(OverflowError):
        SearchHealthConfig().max_failures = 2**32
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.weight
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del SearchConfig().health
    assert e.enabled is True


def test_health_and_engines_travel_by_copy():
    health = SearchHealthConfig(max_failures=5)
    cfg = SearchConfig(timeout=3, health=health)
    health.max_failures = 9
    got = cfg.health
    got.max_failures = 7
    assert cfg.health.max_failures == 5

    engine = SearchEngineConfig(weight=2.0)
    cfg.set_engine("ddg", engine)
    engine.weight = 4.0
    cfg.get_engine("ddg").weight = 8.0
    assert cfg.get_engine("ddg").weight == 2.0
    assert cfg.get_engine("missing") is None
    assert cfg.engine_names() == ["ddg"]
    assert repr(cfg) == "SearchConfig(timeout=3, engines=1, health=true)"
    cfg.health = None
    assert cfg.health is None


def test_object_of_the_wrong_class_is_refused_naming_the_parameter():
    with pytest.raises(TypeError, match=r"^argument 'health': 'SearchEngineConfig' object cannot "
                                        r"be converted to 'SearchHealthConfig'$"):
        SearchConfig(health=SearchEngineConfig())
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        SearchConfig().set_engine("x", SearchHealthConfig())
    with pytest.raises(TypeError, match=r"^SearchConfig.__new__\(\) got an unexpected keyword "
                                        r"argument 'engines'$"):
        SearchConfig(engines={})


def test_method_forms():
    assert SearchConfig.set_engine.__text_signature__ == "($self, name, config)"
    assert SearchConfig.engine_names.__doc__ == "Get all engine names."
    with pytest.raises(TypeError):
        SearchConfig().engine_names(1)
    with pytest.raises(TypeError, match=r"^SearchConfig.set_engine\(\) missing 1 required "
                                        r"positional argument: 'config'$"):
        SearchConfig().set_engine("x")
