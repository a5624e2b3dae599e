"""Tools and the workspace boundary.

A session's tools work inside its workspace: the model calls them, and Python can call them
directly (`Session.tool` and its shortcuts), without a model. Paths outside the workspace are
refused, and `read` leaves office and PDF files to `agentic_parse`.

    python3 examples/tools.py
"""

import pathlib
import tempfile

from _model import say, scripted_model

from ovrin_code import Agent

with scripted_model(lambda request: say("unused")) as config, \
        tempfile.TemporaryDirectory() as workspace:
    pathlib.Path(workspace, "notes.txt").write_text("first line\nsecond line\n")
    session = Agent.create(config).session(workspace, permissive=True)
    print("tools:", ", ".join(sorted(session.tool_names())))

    print(session.read_file("notes.txt"), end="")
    print(session.grep("second"))
    print("glob:", session.glob("*.txt"))
    print("bash:", session.bash("wc -l < notes.txt").strip())

    result = session.tool("write", {"file_path": "out/hello.txt", "content": "hi\n"})
    print(f"write: exit code {result.exit_code}:", result.output.replace(workspace, "<workspace>"))
    result = session.tool("edit", {"file_path": "notes.txt", "old_string": "first",
                                   "new_string": "1st"})
    print(f"edit: exit code {result.exit_code}:", result.output.replace(workspace, "<workspace>"))

    # A direct call that fails raises; the model would get the same text as the tool's result.
    try:
        session.tool("read", {"file_path": "/etc/hostname"})
    except RuntimeError as e:
        print("outside the workspace:", str(e).replace(workspace, "<workspace>"))
