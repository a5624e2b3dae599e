"""Team, TeamConfig, TeamTaskBoard, TeamTask, TeamRunner and TeamRunResult: the configuration,
members, the board's state machine and capacity, consumed teams, the task repr's cut, runner
errors, and team runs against the fake provider (hand-built with bind_agent, and made by
TeamRunner.create with its member methods), plus Orchestrator.run_team."""

import pathlib
import sys

import pytest

from ovrin_code import (AgentSlot, Orchestrator, Team, TeamConfig, TeamRunner, TeamTask,
                        TeamTaskBoard)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_agent_session import plain_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

LEAD = "You are the lead agent in a team."
REVIEW = "Review the following completed task"


# --- TeamConfig


def test_config_defaults_values_and_errors():
    c = TeamConfig()
    assert repr(c) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    assert (c.max_tasks, c.channel_buffer, c.max_rounds, c.poll_interval_ms) == (50, 128, 10, 200)
    assert TeamConfig(max_rounds=3).max_rounds == 3
    with pytest.raises(OverflowError):
        TeamConfig(poll_interval_ms=-1)
    with pytest.raises(OverflowError):
        c.max_rounds = 2**64
    with pytest.raises(TypeError, match="^argument 'max_tasks'"):
        c.max_tasks = "1"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.max_tasks
    c.channel_buffer = 0
    assert c.channel_buffer == 0


# --- Team


def test_team_members_roles_and_repr():
    config = TeamConfig(max_tasks=1)
    team = Team("refactor-auth", config)
    config.max_tasks = 99  # the team kept a copy
    assert repr(team) == "Team(name='refactor-auth', members=0)"
    team.add_member("m", "worker")
    team.add_member("m", "reviewer")
    assert team.member_count() == 1
    assert team.remove_member("m") is True and team.remove_member("m") is False
    with pytest.raises(ValueError, match="^Invalid role 'Lead'. Expected: lead, worker, reviewer$"):
        team.add_member("x", "Lead")
    with pytest.raises(TypeError, match="^argument 'config': 'dict' object cannot be converted to 'TeamConfig'$"):
        Team("t", {})
    # A mailbox needs room for one message; a channel_buffer of 0 still gives it that.
    zero = Team("z", TeamConfig(channel_buffer=0))
    zero.add_member("lead", "lead")
    assert zero.member_count() == 1


def test_a_consumed_team():
    team = Team("t")
    board = team.task_board()
    runner = TeamRunner(team)
    assert repr(runner) == "TeamRunner(...)"
    assert repr(team) == "Team(consumed)"
    assert team.member_count() == 0 and team.remove_member("x") is False
    for call in (lambda: team.add_member("x", "worker"), team.task_board):
        with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
            call()
    with pytest.raises(ValueError):  # the role is checked first
        team.add_member("x", "boss")
    with pytest.raises(RuntimeError, match="^Team has already been consumed by another TeamRunner$"):
        TeamRunner(team)
    runner.task_board().post("shared", "lead")
    assert [t.description for t in board.by_status("open")] == ["shared"]
    del team, runner  # the board outlives both
    assert board.post("later", "lead") == "task-2" and len(board) == 2
    with pytest.raises(TypeError, match="^argument 'team': "):
        TeamRunner("team")
    with pytest.raises(TypeError, match="^argument 'team': "):
        TeamRunner(board)


# --- the board


def test_board_capacity_is_fifty_whatever_max_tasks_says():
    board = Team("t", TeamConfig(max_tasks=2)).task_board()
    ids = [board.post(f"t{i}", "lead") for i in range(50)]
    assert ids[:2] == ["task-1", "task-2"] and ids[-1] == "task-50"
    assert board.post("one more", "lead") is None
    assert len(board) == 50 and board.stats() == (50, 0, 0, 0, 0)


def test_board_state_machine():
    board = Team("t").task_board()
    assert board.stats() == (0, 0, 0, 0, 0) and len(board) == 0
    assert repr(board) == "TeamTaskBoard(total=0, open=0, in_progress=0, in_review=0, done=0, rejected=0)"
    assert board.claim("w") is None
    a = board.post("first", "lead")
    b = board.post("second", "lead")
    pinned = board.post("pinned", "lead", assign_to="w9")
    assert (board.get(pinned).status, board.get(pinned).assigned_to) == ("in_progress", "w9")
    assert board.approve(a) is False and board.get(a).status == "open"
    claimed = board.claim("w1")
    assert (claimed.id, claimed.status, claimed.assigned_to) == (a, "in_progress", "w1")
    assert board.claim("w2").id == b
    assert board.claim("w3") is None  # the pinned task is never claimed
    assert board.complete(a, "ok") is True and board.complete("task-99", "x") is False
    assert board.approve(a) is True and board.get(a).status == "done"
    assert board.complete(a, "again") is True and board.get(a).status == "in_review"
    assert board.reject(a) is True
    t = board.get(a)
    assert (t.status, t.assigned_to, t.result) == ("rejected", None, "again")
    assert board.reject(a) is False
    assert board.claim("w4").id == a
    assert [x.id for x in board.by_assignee("w4")] == [a]
    assert [x.id for x in board.by_status("in_progress")] == [a, b, pinned]
    assert board.by_status("open") == []
    with pytest.raises(ValueError, match="^Invalid task status 'Open'. Expected: open, in_progress, "
                                         "in_review, done, rejected$"):
        board.by_status("Open")
    assert board.stats() == (0, 3, 0, 0, 0)
    assert repr(board) == "TeamTaskBoard(total=3, open=0, in_progress=3, in_review=0, done=0, rejected=0)"
    assert t.created_at <= t.updated_at and t.posted_by == "lead"
    with pytest.raises(AttributeError):
        t.status = "done"


@pytest.mark.parametrize("description,shown", [
    ("a" * 60, '"' + "a" * 60 + '"'),
    ("a" * 61, '"' + "a" * 60 + '..."'),
    ('say "hi" \\ now', '"say \\"hi\\" \\\\ now"'),
    ("nul\0tab\tnl\n", '"nul\\0tab\\tnl\\n"'),
    ("e\u0301 and\u00a0nbsp", '"e\\u{301} and\\u{a0}nbsp"'),
    ("a" * 59 + "\u00e9b", '"' + "a" * 59 + '..."'),  # "é" across the cut falls out whole
    ("a" * 58 + "\u00e9b", '"' + "a" * 58 + '\u00e9..."'),
])
def test_task_repr_quotes_and_cuts_at_sixty_bytes(description, shown):
    board = Team("t").task_board()
    task = board.get(board.post(description, "lead"))
    assert repr(task) == f"TeamTask(id='task-1', status='open', description={shown})"


def test_no_constructors():
    for cls in (TeamTaskBoard, TeamTask):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


# --- runner errors without a model


def test_runner_errors(agent, tmp_path):
    hand = TeamRunner(Team("t"))
    with pytest.raises(RuntimeError, match="^no default agent context; use TeamRunner::with_agent$"):
        hand.add_lead("general")
    with pytest.raises(RuntimeError, match="^Team execution failed: team has no Lead member$"):
        hand.run_until_done("goal")
    made = TeamRunner.create(agent, str(tmp_path))
    with pytest.raises(RuntimeError, match="^member 'ghost' not found in team 'team'$"):
        made.bind_session("ghost", agent.session(str(tmp_path)))
    with pytest.raises(RuntimeError, match="^agent 'nosuch' not found in registry$"):
        made.add_reviewer("nosuch")
    with pytest.raises(RuntimeError, match="^agent 'nosuch' not found in registry$"):
        made.bind_agent("lead", agent, str(tmp_path), "nosuch")
    with pytest.raises(TypeError, match="^argument 'agent_dirs': Can't extract `str` to `Vec`$"):
        TeamRunner.create(agent, str(tmp_path), agent_dirs="dir")
    with pytest.raises(TypeError, match="^argument 'agent_dirs': Can't extract `str` to `Vec`$"):
        made.bind_agent("lead", agent, str(tmp_path), "general", "dir")
    with pytest.raises(OverflowError):
        made.add_worker("general", max_tool_rounds=-1)
    with pytest.raises(TypeError):
        made.add_worker("general", str(tmp_path))  # keyword-only
    with pytest.raises(TypeError, match="^argument 'session': "):
        made.bind_session("lead", agent)
    team = Team("t")
    team.add_member("lead", "lead")
    lonely = TeamRunner(team)
    with pytest.raises(RuntimeError, match="^Team execution failed: no executor bound for lead member 'lead'$"):
        lonely.run_until_done("goal")


# --- runs against the fake provider


def lead_rule(tasks):
    import json
    return {"match": LEAD, "in": "user", "reply": plain_reply(json.dumps({"tasks": tasks}))}


def review_rule(verdict):
    return {"match": REVIEW, "in": "user", "reply": plain_reply(verdict)}


def work_rule():
    return {"match": "", "in": "user", "reply": plain_reply("work done")}


def hand_built(agent, tmp_path, members, **config):
    team = Team("hand", TeamConfig(**config))
    for member_id, role in members:
        team.add_member(member_id, role)
    board = team.task_board()
    runner = TeamRunner(team)
    for member_id, _ in members:
        runner.bind_agent(member_id, agent, str(tmp_path), "general")
    return runner, board


def test_rounds_with_a_reviewer_that_always_rejects(provider, agent, tmp_path):
    provider.rules([lead_rule(["one", "two"]), review_rule("REJECTED: not yet"), work_rule()])
    runner, board = hand_built(agent, tmp_path, [("lead", "lead"), ("w", "worker"), ("r", "reviewer")],
                               max_rounds=2, poll_interval_ms=10)
    result = runner.run_until_done("ship it")
    assert result.done_tasks == [] and [t.description for t in result.rejected_tasks] == ["one", "two"]
    assert result.rounds == 4  # two review passes in each of the two worker rounds
    assert repr(result) == "TeamRunResult(done=0, rejected=2, rounds=4)"
    assert board.stats() == (0, 0, 0, 0, 2)
    assert all(t.result == "work done" and t.posted_by == "lead" for t in result.rejected_tasks)


def test_approvals_no_reviewer_and_no_rounds(provider, agent, tmp_path):
    provider.rules([lead_rule(["a", "b", "c"]), review_rule("APPROVED"), work_rule()])
    runner, _ = hand_built(agent, tmp_path, [("lead", "lead"), ("w", "worker"), ("r", "reviewer")],
                           poll_interval_ms=10)
    result = runner.run_until_done("go")
    assert ([t.id for t in result.done_tasks], result.rejected_tasks, result.rounds) == (
        ["task-1", "task-2", "task-3"], [], 0)
    assert all(t.status == "done" and t.assigned_to == "w" for t in result.done_tasks)
    again = runner.run_until_done("go")  # the same board: earlier tasks are reported too
    assert len(again.done_tasks) == 6

    no_review, board = hand_built(agent, tmp_path, [("lead", "lead"), ("w", "worker")], poll_interval_ms=10)
    r = no_review.run_until_done("go")
    assert (r.done_tasks, r.rejected_tasks, r.rounds) == ([], [], 0)
    assert board.stats() == (0, 0, 3, 0, 0)

    idle, board = hand_built(agent, tmp_path, [("lead", "lead"), ("w", "worker")], max_rounds=0)
    r = idle.run_until_done("go")
    assert (r.done_tasks, r.rejected_tasks, r.rounds) == ([], [], 0)
    assert board.stats() == (3, 0, 0, 0, 0)


def test_member_methods_of_a_created_runner(provider, agent, tmp_path):
    provider.rules([lead_rule(["x", "y"]), review_rule("APPROVED"), work_rule()])
    runner = TeamRunner.create(agent, str(tmp_path))
    runner.add_lead("general")
    runner.add_lead("general", model="openai/gpt-4o", role="Boss", max_tool_rounds=2)
    assert runner.add_worker("general", workspace=str(tmp_path)) is None
    with pytest.raises(RuntimeError, match="^agent 'nosuch' not found in registry$"):
        runner.add_worker("nosuch")
    runner.add_worker("general", guidelines="g", response_style="short", extra="e")
    runner.add_reviewer("general")
    board = runner.task_board()
    result = runner.run_until_done("go")
    assert sorted(t.description for t in result.done_tasks) == ["x", "y"]
    assert {t.assigned_to for t in result.done_tasks} <= {"worker-1", "worker-3"}
    assert {t.posted_by for t in board.by_status("done")} == {"lead"}


def test_orchestrator_run_team_ids_and_agent_dirs_of_other_slots(provider, agent, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "scribe.md").write_text("---\nname: scribe\ndescription: Writes\n---\nYou write.\n")
    provider.rules([lead_rule(["note"]), review_rule("APPROVED"), work_rule()])
    o = Orchestrator.create(agent)
    slots = (AgentSlot("scribe", "p"), AgentSlot("general", "p", role="lead", agent_dirs=[str(agents)]),
             AgentSlot("general", "p", role="reviewer"))
    result = o.run_team("go", str(tmp_path), slots)
    [task] = result.done_tasks
    assert (task.posted_by, task.assigned_to, task.result) == ("lead-1", "worker-0", "work done")
    assert o.list_subagents() == []  # members are no sub-agents
    with pytest.raises(RuntimeError, match="^Team run failed: team has no Lead member$"):
        o.run_team("go", str(tmp_path), [])
    with pytest.raises(RuntimeError, match="^Team run failed: team has no Lead member$"):
        o.run_team("go", str(tmp_path), [AgentSlot("general", "p", role="Lead")])
    with pytest.raises(RuntimeError, match="^Team run failed: agent 'scribe' not found in registry$"):
        o.run_team("go", str(tmp_path), [AgentSlot("scribe", "p", role="lead")])
