"""Configuration, logging and errors.

The configuration is HCL (or JSON), given as a file path or as the text itself; `env("NAME")`
reads an environment variable. Logs go to standard error, chosen by `OVRIN_LOG` ("info",
"debug", or per target "ovrin_code_core::agent=debug"). Failures are exceptions: RuntimeError
with a text that starts with the operation ("Failed to create agent: ...", "Agent execution
failed: ...", "Tool execution failed: ..."), TypeError and ValueError for bad arguments; a
streamed run that fails ends with an "error" event instead of raising.

    python3 examples/configuration.py
"""

import os
import subprocess
import sys
import tempfile

from _model import say, scripted_model

from ovrin_code import Agent

with scripted_model(lambda request: say("configured")) as config, \
        tempfile.TemporaryDirectory() as workspace:
    # The scripted model's configuration, its key read from the environment.
    os.environ["EXAMPLE_API_KEY"] = "from-the-environment"
    config = config.replace('api_key  = "offline"', 'api_key  = env("EXAMPLE_API_KEY")')
    print(config.strip())
    path = os.path.join(workspace, "agent.hcl")
    with open(path, "w") as f:
        f.write(config + "max_tool_rounds = 20\n")
    print("send:", Agent.create(path).session(workspace).send("hello").text)

    for broken in ('default_model = ', 'default_model = "nowhere/none"', "/no/such/file.hcl"):
        try:
            Agent.create(broken)
        except RuntimeError as e:
            print("RuntimeError:", e)

    session = Agent.create(config).session(workspace)
    for bad in (lambda: session.send(42), lambda: session.set_lane_handler("fast")):
        try:
            bad()
        except (TypeError, ValueError) as e:
            print(f"{type(e).__name__}: {e}")

    # Logging, in a child process so that its standard error can be shown here.
    child = subprocess.run(
        [sys.executable, "-c", "import sys, ovrin_code; "
         "ovrin_code.Agent.create(sys.argv[1]).session(sys.argv[2]).send('hello')",
         config, workspace],
        env={**os.environ, "OVRIN_LOG": "ovrin_code_core::agent=info"},
        capture_output=True, text=True)
    lines = child.stderr.splitlines()
    print("OVRIN_LOG=ovrin_code_core::agent=info wrote", len(lines), "lines, the first:")
    print(" ", lines[0].split(" ", 1)[1] if lines else "(nothing)")
