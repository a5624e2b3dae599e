"""Teams: a lead splits a goal into tasks, workers do them, a reviewer approves or rejects.

The lead is asked to answer with JSON only, {"tasks": ["task 1", "task 2", ...]}; a worker
gets each task's text as its prompt; the reviewer gets the task and its result and answers
"APPROVED: <reason>" or "REJECTED: <feedback>" (a rejected task goes back to the workers).
`TeamRunner` binds each member to a session; `Session.run_team` and the model's `run_team`
tool do the same with child sessions.

    python3 examples/team.py
"""

import tempfile

from _model import say, scripted_model, user_text

from ovrin_code import Agent, Team, TeamConfig, TeamRunner

attempts: dict[str, int] = {}


def model(request: dict) -> dict:
    prompt = user_text(request)
    if prompt.startswith("You are the lead agent"):
        return say('{"tasks": ["add a --version flag", "document the flag"]}')
    if prompt.startswith("Review the following completed task"):
        # Reject the first try of the documentation, approve everything else.
        if "document the flag" in prompt and "(second try)" not in prompt:
            return say("REJECTED: mention the flag in the README too")
        return say("APPROVED: does what the task asks")
    attempts[prompt] = attempts.get(prompt, 0) + 1
    return say(f"did '{prompt}'" + (" (second try)" if attempts[prompt] > 1 else ""))


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    agent = Agent.create(config)
    team = Team("release", TeamConfig(max_rounds=5, poll_interval_ms=20))
    team.add_member("lead", "lead")
    team.add_member("worker-1", "worker")
    team.add_member("reviewer", "reviewer")
    runner = TeamRunner(team)
    for member in ("lead", "worker-1", "reviewer"):
        runner.bind_session(member, agent.session(workspace, permissive=True))

    result = runner.run_until_done("release the --version flag")
    for task in sorted(result.done_tasks, key=lambda t: t.description):
        print(f"{task.status}: {task.description} -> {task.result}")
    print("rejected:", len(result.rejected_tasks), "| board:", runner.task_board())
