"""scripts/check-c-linkage's rule: which undefined symbols are C functions with C++ linkage."""
import importlib.machinery
import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-c-linkage"
loader = importlib.machinery.SourceFileLoader("check_c_linkage", str(SCRIPT))
spec = importlib.util.spec_from_loader(loader.name, loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


@pytest.mark.parametrize("line, caught", [
    ("                 U pidfd_open(int, unsigned int)", True),
    ("                 w open_thing(char const*)", True),
    ("                 U pidfd_open", False),                       # C linkage
    ("                 U operator new(unsigned long)", False),      # the language's own
    ("                 U operator delete(void*, unsigned long)", False),
    ("                 U std::__throw_bad_alloc()", False),
    ("                 U boost::asio::detail::do_throw_error(boost::system::error_code const&)",
     False),
    ("                 U ovrin::rt::Runtime::get()", False),
    ("                 U typeinfo for std::exception", False),
    ("                 U vtable for std::exception", False),
    ("0000000000000000 T helper(int)", False),                      # defined here
])
def test_undefined_global_functions_are_caught(line, caught):
    assert check.c_functions_with_cxx_linkage([line]) == ([line.split(None, 1)[1]] if caught else [])
