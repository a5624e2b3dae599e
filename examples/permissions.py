"""Permissions, rules and hooks: the approval gate.

Without `permissive=True` every tool call asks for a confirmation that Python cannot give, so
it is refused. With it, tools run, and a `pre_tool_use` hook is the gate: it sees each call and
may block it. Deny rules come from agent definitions (and sub-agents' `permissive_deny`).

    python3 examples/permissions.py
"""

import pathlib
import tempfile

from _model import call, say, scripted_model, tool_results

from ovrin_code import Agent


def model(request: dict) -> dict:
    results = tool_results(request)
    if not results:
        return call("bash", command="rm -f notes.txt")
    return say("The tool said: " + results[-1])


def gate(event: dict) -> dict | None:
    call = event["payload"]
    print("  hook saw:", call["tool"], call["args"])
    if call["tool"] == "bash" and call["args"].get("command", "").startswith("rm "):
        return {"action": "block", "reason": "nothing is removed here"}
    return None  # let it run


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    agent = Agent.create(config)

    print("not permissive:", agent.session(workspace).send("tidy up").text)

    session = agent.session(workspace, permissive=True)
    session.register_hook("no-rm", "pre_tool_use", handler=gate)
    print("permissive, with a hook:", session.send("tidy up").text)

    agents = pathlib.Path(workspace, "agents")
    agents.mkdir()
    (agents / "careful.yaml").write_text(
        "name: careful\n"
        "description: Works without removing files\n"
        "permissions:\n"
        "  default_decision: allow\n"
        "  deny:\n"
        "    - Bash(rm:*)\n")
    careful = agent.session_for_agent(workspace, "careful", agent_dirs=[str(agents)])
    print("deny rule:", careful.send("tidy up").text)
