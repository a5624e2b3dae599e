import subprocess
import sys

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
