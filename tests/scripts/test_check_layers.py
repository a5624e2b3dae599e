"""scripts/check-layers against small trees: what it allows, what it refuses."""
import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check-layers"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def tree(tmp_path, files):
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return tmp_path


def test_the_repository_follows_its_table():
    r = run(REPO)
    assert r.returncode == 0, r.stderr
    assert "every include follows the layer table" in r.stdout


@pytest.mark.parametrize(
    "files, complaint",
    [
        pytest.param(
            {"core/agent/a.cpp": '#include "core/session/session.hpp"\n'},
            "core/agent/a.cpp:1: core/agent may not include core/session/session.hpp (core/session)",
            id="upward include"),
        pytest.param(
            {"platform/json/a.hpp": '#include "platform/http/client.hpp"\n'},
            "platform/json may not include platform/http/client.hpp",
            id="sideways in platform"),
        pytest.param(
            {"lane/queue.cpp": '#include "core/records/error.hpp"\n'},
            "lane may not include core/records/error.hpp",
            id="library below core reaching into core"),
        pytest.param(
            {"core/tools/t.cpp": '  #  include "core/agent/agent_loop.hpp"\n'},
            "core/tools may not include core/agent/agent_loop.hpp", id="spaced directive"),
        pytest.param(
            {"core/agent/a.cpp": '#include "core/tools/tool_test_support.hpp"\n'},
            "product code includes test helper core/tools/tool_test_support.hpp",
            id="test helper in product code"),
        pytest.param(
            {"core/widgets/w.cpp": "int x;\n"},
            "core/widgets/w.cpp: its directory is not in the layer table", id="unknown area"),
    ],
)
def test_refused(tmp_path, files, complaint):
    r = run(tree(tmp_path, files))
    assert r.returncode == 1
    assert complaint in r.stderr


def test_allowed(tmp_path):
    root = tree(tmp_path, {
        # transitive use: agent -> skills -> tools -> config -> records
        "core/agent/a.cpp": '#include "core/records/message.hpp"\n#include <vector>\n',
        # a test may use the test helpers of what its area may use, and the fixtures
        "core/agent/a_test.cpp": '#include "core/tools/tool_test_support.hpp"\n'
                                 '#include "tests/fixtures/fake_provider.hpp"\n',
        "core/session/s.cpp": '#include "core/agent/a.hpp"\n',
        # a commented-out include is not an include
        "core/records/r.cpp": '// #include "core/session/session.hpp"\n',
    })
    r = run(root)
    assert r.returncode == 0, r.stderr


def test_planted_upward_include_in_a_copy_of_the_repository(tmp_path):
    copy = tmp_path / "repo"
    for top in ("core", "platform", "scripts", "docs"):
        shutil.copytree(REPO / top, copy / top, ignore=shutil.ignore_patterns("build*"))
    assert run(copy).returncode == 0
    target = copy / "core" / "records" / "message.cpp"
    target.write_text('#include "core/agent/turn_loop.hpp"\n' + target.read_text())
    r = run(copy)
    assert r.returncode == 1
    assert "core/records/message.cpp:1: core/records may not include" in r.stderr
