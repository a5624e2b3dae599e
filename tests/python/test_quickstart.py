"""examples/quickstart.py end to end against the bundled offline provider."""

import os
import pathlib
import subprocess
import sys

import pytest

import ovrin_code

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(not hasattr(ovrin_code.Agent, "create"),
                    reason="this build has no agent construction")
def test_quickstart_reads_edits_and_runs_the_file_through_the_offline_provider():
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY")}
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          env=env, capture_output=True, text=True, timeout=90)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert "using the offline provider" in out
    # The three tool calls, in order, each ended by its result.
    starts = [out.index(f"\n[{tool}] ") for tool in ("read", "edit", "bash")]
    assert starts == sorted(starts)
    assert out.count("exit code 0") == 3
    assert '"file_path":"greet.py"' in out.replace(" ", "")
    assert "| Hello from OVRIN Code" in out  # what bash printed
    assert "`python3 greet.py` printed: Hello from OVRIN Code" in out
    assert "\nDone. Tokens: " in out
    assert out.rstrip().endswith('greet.py now reads: print("Hello from OVRIN Code")')
