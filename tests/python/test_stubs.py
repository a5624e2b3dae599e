"""The installed type stubs against the installed module, checked by mypy's stubtest: a class,
method, property or constant of the module that the stubs lack (or get wrong) fails it."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "ovrin_code.pyi"


def stubtest(cwd: pathlib.Path, mypy_path: pathlib.Path | None = None):
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypy_path is not None:
        env["MYPYPATH"] = str(mypy_path)  # searched before the installed stub package
    # Run elsewhere: stubtest leaves its cache in the working directory.
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", "ovrin_code"], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=120)


def test_the_installed_stubs_match_the_module(tmp_path):
    done = stubtest(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_stale_stub_fails_the_check(tmp_path):
    # The repository's stub with one method gone and one parameter renamed.
    text = STUB.read_text()
    gone = '    def hook_count(self) -> int:\n        """Get the number of registered hooks."""\n'
    assert gone in text
    text = text.replace(gone, "").replace("def btw(self, question: str)", "def btw(self, q: str)")
    stale = tmp_path / "stubs"
    stale.mkdir()
    (stale / "ovrin_code.pyi").write_text(text)
    done = stubtest(tmp_path, stale)
    assert done.returncode != 0
    assert "ovrin_code.Session.hook_count is not present in stub" in done.stdout
    assert "ovrin_code.Session.btw is inconsistent" in done.stdout


def test_the_member_methods_of_a_runner_return_none_in_the_stub():
    # stubtest does not compare return types; these return None (as the runtime test shows).
    import ast
    tree = ast.parse(STUB.read_text())
    runner = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TeamRunner")
    returns = {f.name: ast.unparse(f.returns) for f in runner.body
               if isinstance(f, ast.FunctionDef) and f.name.startswith("add_")}
    assert returns == {"add_lead": "None", "add_worker": "None", "add_reviewer": "None"}
