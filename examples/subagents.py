"""Sub-agents and the orchestrator.

The model delegates with the `task` tool (one sub-agent: agent, description, prompt) or
`parallel_task` (several at once); each runs as a child session under the parent's
permissions and hooks. From Python, an `Orchestrator` spawns sub-agents, watches their events
and controls them (pause, resume, cancel).

    python3 examples/subagents.py
"""

import tempfile

from _model import call, say, scripted_model, tool_results, user_text

from ovrin_code import Agent, Orchestrator, SubAgentConfig


def model(request: dict) -> dict:
    prompt = user_text(request)
    if prompt.startswith("List"):  # what a sub-agent is asked
        return say("found: a.py, b.py")
    results = tool_results(request)
    if not results:
        return call("task", agent="explore", description="Find Python files",
                    prompt="List the Python files.")
    return say("The sub-agent reported: " + results[-1].strip().splitlines()[-1])


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    agent = Agent.create(config)
    session = agent.session(workspace, permissive=True)
    for event in session.stream("which Python files are there?"):
        if event.event_type == "tool_start":
            print("tool:", event.tool_name)
        elif event.event_type == "end":
            print("answer:", event.text)

    orchestrator = Orchestrator.create(agent)
    handle = orchestrator.spawn_subagent(
        SubAgentConfig("general", "List the files.", workspace=workspace, permissive=True))
    events = handle.events()
    print("spawned", handle.id, "state:", handle.state())
    print("result:", handle.wait())
    print("state:", handle.state())
    first = events.recv(timeout_ms=1000)
    print("first event:", first and first["event_type"])
