"""Argument matching and conversion errors, with the interpreter's wording."""

import pytest

import ovrin_code_testing as t

OK = ("s", 1)

ERRORS = [
    # (args, kwargs, exception, exact message)
    ((), {}, TypeError,
     "Probe.run() missing 2 required positional arguments: 'text' and 'count'"),
    (("s",), {}, TypeError, "Probe.run() missing 1 required positional argument: 'count'"),
    (("s", 1, False, 1.0, None, None, 0, 0, "extra"), {}, TypeError,
     "Probe.run() takes from 2 to 8 positional arguments but 9 were given"),
    (OK, {"text": "again"}, TypeError, "Probe.run() got multiple values for argument 'text'"),
    (OK, {"mode": 1}, TypeError, "Probe.run() got an unexpected keyword argument 'mode'"),
    ((5, 1), {}, TypeError, "argument 'text': expected str, got int"),
    (("s", 2.0), {}, TypeError,
     "argument 'count': 'float' object cannot be interpreted as an integer"),
    (("s", "1"), {}, TypeError,
     "argument 'count': 'str' object cannot be interpreted as an integer"),
    (("s", -1), {}, OverflowError, "can't convert negative int to unsigned"),
    (("s", 2**64), {}, OverflowError, "int too big to convert"),
    (OK, {"small": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    (OK, {"small": 2**64}, OverflowError, "out of range integral type conversion attempted"),
    (OK, {"small": -1}, OverflowError, "can't convert negative int to unsigned"),
    (OK, {"signed": 2**63}, OverflowError, "int too big to convert"),
    (OK, {"flag": 1}, TypeError, "argument 'flag': expected bool, got int"),
    (OK, {"flag": None}, TypeError, "argument 'flag': expected bool, got NoneType"),
    (OK, {"ratio": "x"}, TypeError, "argument 'ratio': must be real number, not str"),
    (OK, {"names": "abc"}, TypeError, "argument 'names': expected a sequence of str, got a single str"),
    (OK, {"names": ["a", 1]}, TypeError, "argument 'names': sequence item 1: expected str, got int"),
    (OK, {"names": 3}, TypeError, "argument 'names': expected a sequence of str, got int"),
    (OK, {"mapping": {"a": 1}}, TypeError, "argument 'mapping': dict value: expected str, got int"),
    (OK, {"mapping": [("a", "b")]}, TypeError, "argument 'mapping': expected dict, got list"),
]


@pytest.mark.parametrize("args,kwargs,exc,message", ERRORS)
def test_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        t.probe(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


class Index:
    def __index__(self):
        return 7


def test_accepted_forms_and_defaults():
    assert t.probe("s", 1) == ("s", 1, False, 1.0, None, None, 0, 0)
    assert t.probe(text="é", count=True, flag=True, ratio=2, names=("a", "b"),
                   mapping={"k": "v"}, signed=-5, small=Index()) == (
        "é", 1, True, 2.0, ["a", "b"], {"k": "v"}, -5, 7)
    # None means the same as omitting an optional argument.
    assert t.probe("s", 1, names=None, mapping=None)[4:6] == (None, None)


def test_keywords_are_matched_in_any_order():
    assert t.probe(count=3, text="x")[:2] == ("x", 3)


def test_fault_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            t.fault()
        except Exception:  # noqa: BLE001 - must not catch the fault
            pytest.fail("the fault was caught as an Exception")
    assert not isinstance(info.value, Exception)
    assert info.value.args == ("invariant broken on purpose",)
