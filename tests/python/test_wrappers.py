"""The wrappers every class shares, on a test class: constructor, method and static-method
forms, the order of argument matching, borrowing and conversion, borrows held across calls back
into Python, properties with setters and deleters, and __len__."""

import pytest

import ovrin_code_testing as t

Probe = t.Probe


def test_forms():
    assert Probe.__text_signature__ == "(a, b, c, flag=False)"
    assert Probe.__doc__ == "A test object for the kit's wrappers."
    assert Probe.run.__text_signature__ == (
        "($self, text, count, flag=False, ratio=1.0, names=None, mapping=None, signed=0, small=0)")
    assert Probe.pair.__doc__ == "Add two counts."
    assert Probe.make.__text_signature__ == "(text)"
    # A static method is called on the class or on an instance; neither passes self.
    assert Probe.make("x").text == "x"
    assert Probe.make("x").make("y").text == "y"


CALL_ERRORS = {
    "three missing": (lambda: Probe(),
                      "Probe.__new__() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    "constructor surplus": (lambda: Probe("a", "b", "c", True, 1),
                            "Probe.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    "constructor twice": (lambda: Probe("a", "b", c="c", a="x"),
                          "Probe.__new__() got multiple values for argument 'a'"),
    "constructor type": (lambda: Probe("a", "b", "c", flag=0),
                         "argument 'flag': expected bool, got int"),
    "all required surplus": (lambda: Probe.make("p").pair(1, 2, 3),
                             "Probe.pair() takes 2 positional arguments but 3 were given"),
    "one missing": (lambda: Probe.make("p").pair(1),
                    "Probe.pair() missing 1 required positional argument: 'second'"),
    "static missing": (lambda: Probe.make(), "Probe.make() missing 1 required positional argument: 'text'"),
    "static unexpected": (lambda: Probe.make("p", self=1),
                          "Probe.make() got an unexpected keyword argument 'self'"),
}


@pytest.mark.parametrize("call,message", CALL_ERRORS.values(), ids=CALL_ERRORS.keys())
def test_call_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_interpreter_refusals():
    p = Probe.make("p")
    # Methods without parameters and the descriptor's self check belong to the interpreter.
    with pytest.raises(TypeError, match=r"Probe\.fault\(\) takes no arguments \(1 given\)"):
        p.fault(1)
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        Probe.pair(object(), 1, 2)


def test_numpy_scalars():
    numpy = pytest.importorskip("numpy")
    got = Probe.make("p").run("s", numpy.int64(3), flag=numpy.bool_(True), ratio=numpy.float32(0.5))
    assert got[1:4] == (3, True, 0.5)
    with pytest.raises(TypeError, match=r"^argument 'flag': expected bool, got int64$"):
        Probe.make("p").run("s", 1, flag=numpy.int64(1))


BORROWS = [
    # (call holding the object, what the callback does, exception, message)
    ("hold", lambda p: p.run("s", 1), RuntimeError, "Already mutably borrowed"),
    ("hold", lambda p: p.peek(lambda: 1), RuntimeError, "Already mutably borrowed"),
    ("hold", lambda p: p.hold(lambda: 1), RuntimeError, "Already borrowed"),
    ("peek", lambda p: p.hold(lambda: 1), RuntimeError, "Already borrowed"),
    ("hold", lambda p: p.text, RuntimeError, "Already mutably borrowed"),
    ("hold", lambda p: p.shown, RuntimeError, "Already mutably borrowed"),
    ("hold", lambda p: len(p), RuntimeError, "Already mutably borrowed"),
    ("peek", lambda p: setattr(p, "text", "x"), RuntimeError, "Already borrowed"),
    ("peek", lambda p: setattr(p, "label", "x"), RuntimeError, "Already borrowed"),
    # Arguments are matched before the borrow is taken and converted after it.
    ("hold", lambda p: p.run("s"), TypeError,
     "Probe.run() missing 1 required positional argument: 'count'"),
    ("hold", lambda p: p.run(5, 1), RuntimeError, "Already mutably borrowed"),
    # A setter converts the value before it takes the object.
    ("peek", lambda p: setattr(p, "text", 5), TypeError, "argument 'text': expected str, got int"),
    ("peek", lambda p: setattr(p, "label", 5), TypeError, "argument 'value': expected str, got int"),
]


@pytest.mark.parametrize("outer,inner,exc,message", BORROWS)
def test_borrow_conflicts_raise_at_once_and_end_with_the_call(outer, inner, exc, message):
    p = Probe.make("x")
    with pytest.raises(exc) as info:
        getattr(p, outer)(lambda: inner(p))
    assert type(info.value) is exc and str(info.value) == message
    assert p.hold(lambda: "free") == "free"
    assert p.text == "x"


def test_shared_borrows_nest():
    p = Probe.make("x")
    assert p.peek(lambda: p.peek(lambda: (p.text, len(p), p.run("s", 2)[1]))) == ("x", 0, 2)


def test_a_fault_releases_the_borrow():
    p = Probe.make("x")
    with pytest.raises(BaseException) as info:
        p.fault()
    assert not isinstance(info.value, Exception)
    assert info.value.args == ("fault while holding the object",)
    assert p.hold(lambda: 1) == 1


def test_setters_replace_and_getters_copy():
    p = Probe("a", "b", "c")
    assert (p.text, p.count, p.label, p.shown) == ("abc", 0, "<abc>", "<abc>")
    p.text = "t"
    p.count = True
    assert (p.text, p.count) == ("t", 1)
    p.label = "l"
    assert (p.text, p.shown) == ("l", "<l>")


SETTER_ERRORS = [
    ("text", 5, TypeError, "argument 'text': expected str, got int"),
    ("count", -1, OverflowError, "can't convert negative int to unsigned"),
    ("count", 1.5, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ("label", None, TypeError, "argument 'value': expected str, got NoneType"),
    ("shown", "x", AttributeError, None),      # no setter
    ("undefined", 1, AttributeError, None),    # no such attribute, and no __dict__
]


@pytest.mark.parametrize("name,value,exc,message", SETTER_ERRORS)
def test_setter_errors_leave_the_object_unchanged(name, value, exc, message):
    p = Probe.make("x")
    with pytest.raises(exc) as info:
        setattr(p, name, value)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    assert (p.text, p.count) == ("x", 0)


@pytest.mark.parametrize("name", ["text", "count", "label"])
def test_deleting_a_property_is_refused(name):
    p = Probe.make("x")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(p, name)
    assert p.text == "x"


def test_len_and_its_range():
    p = Probe.make("x")
    p.length = 2**63 - 1
    assert len(p) == 2**63 - 1
    p.length = 2**63
    with pytest.raises(OverflowError):
        len(p)
