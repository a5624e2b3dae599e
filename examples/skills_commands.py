"""Skills, slash commands and scheduled prompts.

Skills are SKILL.md texts (front matter, then instructions) from `skill_dirs`, plugins or the
built-in set; the system prompt lists them and the model loads one with the `Skill` tool
(`skill_name`). A prompt that starts with "/" is a slash command, answered without the model;
Python adds its own. Scheduled prompts run after the next successful send once due.

`allowed-tools` is one text of `tool(pattern)` entries, "read(*), grep(*)": a run of the skill
may call only those. A skill that set-up had to leave out is a line of `session.init_warning`.

    python3 examples/skills_commands.py
"""

import pathlib
import tempfile

from _model import call, say, scripted_model, system_text, tool_results, user_text

from ovrin_code import Agent, SessionOptions, SkillPlugin, builtin_skills

RELEASE_NOTES = """---
name: release-notes
description: How this team writes release notes
kind: instruction
---
Write release notes as a bulleted list, newest change first."""

INSPECT = """---
name: inspect
description: Look at the code without changing anything
allowed-tools: "read(*), grep(*)"
---
Read what you need; never run commands."""


def model(request: dict) -> dict:
    prompt, results = user_text(request), tool_results(request)
    if prompt.startswith("write") and not results:
        return call("Skill", skill_name="release-notes")
    if prompt.startswith("inspect"):
        return call("Skill", skill_name="inspect") if not results else say(results[-1])
    if prompt.startswith("Execute the 'inspect' skill"):
        # The skill's run: read is granted, bash is not.
        if len(results) == 0:
            return call("read", file_path="notes.txt")
        if len(results) == 1:
            return call("bash", command="rm notes.txt")
        return say(f"read: {results[0].split()[-1]}; bash: {results[1][:40]}")
    if prompt.startswith("Execute the 'release-notes' skill"):
        # The Skill tool's own run: the skill's text is in its system prompt.
        bulleted = "bulleted list" in system_text(request)
        return say("- faster start\n- new icon" if bulleted else "no instructions seen")
    if results:
        return say("Release notes:\n" + results[-1])
    return say(f"(model) {prompt}")


print("built-in skills:", [s.name for s in builtin_skills()])

with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    options = SessionOptions()
    pathlib.Path(workspace, "notes.txt").write_text("kept\n")
    skills = pathlib.Path(workspace, "skills")
    (skills / "plain").mkdir(parents=True)
    (skills / "plain" / "SKILL.md").write_text("No front matter, so no skill.\n")
    options.plugins = [SkillPlugin("team-habits", [RELEASE_NOTES, INSPECT])]
    options.skill_dirs = [str(skills), str(pathlib.Path(workspace, "no-such-dir"))]
    session = Agent.create(config).session(workspace, options, permissive=True)
    for line in session.init_warning.splitlines():
        print("init warning:", line.replace(workspace, "<workspace>"))
    print(session.send("write the release notes").text)
    print("inspect:", session.send("inspect the notes").text)

    session.register_command("shout", "Repeat the text in capitals",
                             lambda args, ctx: f"{args.upper()}! ({ctx['history_len']} messages)")
    print("/shout:", session.send("/shout hello").text)
    print("commands:", [c["name"] for c in session.list_commands()])

    task_id = session.schedule_task("check the build", 3600)
    print("scheduled:", session.list_scheduled_tasks())
    print("/cron-list:", session.send("/cron-list").text.splitlines()[0])
    print("cancelled:", session.cancel_scheduled_task(task_id))
