import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

import ovrin_code


def test_module_doc_and_identity():
    assert ovrin_code.__doc__ == "OVRIN Code - Native AI coding agent library for Python."
    assert ovrin_code.__name__ == "ovrin_code"
    # A later import after removing the module returns the very same object.
    first = ovrin_code
    del sys.modules["ovrin_code"]
    import ovrin_code as again

    assert again is first


def test_import_starts_no_threads():
    code = (
        "import threading, os, ovrin_code;"
        "print(len(os.listdir('/proc/self/task')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == 1


def test_sub_interpreter_is_refused():
    code = (
        "import ovrin_code, _xxsubinterpreters as si\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'import ovrin_code')\n"
        "except si.RunFailedError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout


BUILTIN_SKILLS = ["agentic-search", "agentic-parse", "code-search", "code-review", "explain-code",
                  "find-bugs", "builtin-tools", "delegate-task", "find-skills"]


def test_builtin_skills_lists_the_nine_in_order():
    first = ovrin_code.builtin_skills()
    assert [s.name for s in first] == BUILTIN_SKILLS
    assert all(isinstance(s, ovrin_code.SkillInfo) and s.kind == "instruction" for s in first)
    assert first[2].description == "Search codebase for patterns, functions, or types"
    # Parsed anew: a new list of new objects at every call.
    second = ovrin_code.builtin_skills()
    assert second is not first and second[0] is not first[0]
    assert [s.name for s in second] == BUILTIN_SKILLS
    desc = first[0].description
    assert len(desc.encode()) > 60
    assert repr(first[0]) == (
        f"SkillInfo(name='agentic-search', kind='instruction', description='{desc[:60]}...')")
    with pytest.raises(TypeError):
        ovrin_code.builtin_skills(1)


def test_the_installed_distribution_is_the_module_its_stubs_and_its_metadata_only():
    files = [str(f) for f in importlib.metadata.files("ovrin-code")]
    module = pathlib.Path(ovrin_code.__file__).name
    assert module in files
    assert [f for f in files if f != module and ".dist-info/" not in f] == [
        "ovrin_code-stubs/__init__.pyi"]
    # The test hooks come from elsewhere.
    import ovrin_code_testing

    assert pathlib.Path(ovrin_code_testing.__file__).name not in {pathlib.Path(f).name for f in files}
