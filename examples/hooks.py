"""Hooks with a matcher: a hook that runs for some calls of its event only.

`register_hook(id, event, matcher=...)` narrows a hook by these keys, each optional and all of
them required to hold: `tool` (the tool's name, exactly), `path_pattern` (a glob for the call's
`file_path` or `path` argument), `command_pattern` (a regular expression searched in a bash
call's `command`), `session_id` and `skill` (a glob for a skill event's skill name). Other keys
are ignored, so a misspelt key leaves the hook running for every call.

    python3 examples/hooks.py
"""

import pathlib
import tempfile

from _model import call, say, scripted_model, tool_results

from ovrin_code import Agent

CALLS = [("read", {"file_path": "notes.txt"}), ("bash", {"command": "echo hello"}),
         ("read", {"file_path": "app.env"})]


def model(request: dict) -> dict:
    results = tool_results(request)
    if len(results) < len(CALLS):
        tool, arguments = CALLS[len(results)]
        return call(tool, **arguments)
    return say(" | ".join(r.strip() for r in results))


def seen(name: str):
    def handler(event: dict) -> dict | None:
        print(f"  {name} saw:", event["payload"]["tool"])
        return None
    return handler


def no_env(event: dict) -> dict:
    return {"action": "block", "reason": "env files stay closed"}


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    pathlib.Path(workspace, "notes.txt").write_text("the notes\n")
    pathlib.Path(workspace, "app.env").write_text("KEY=1\n")
    session = Agent.create(config).session(workspace, permissive=True)
    session.register_hook("bash-only", "pre_tool_use", matcher={"tool": "bash"},
                          handler=seen("bash-only"))
    session.register_hook("env-files", "pre_tool_use", matcher={"path_pattern": "*.env"},
                          handler=no_env)
    session.register_hook("misspelt", "pre_tool_use", matcher={"tool_name": "bash"},
                          handler=seen("misspelt"))
    print("answer:", session.send("look around").text)
