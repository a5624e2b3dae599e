"""Every program in examples/ runs offline and prints what the README says it shows."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Each example with lines (or parts of lines) its output must hold, in this order.
EXPECTED = {
    "sessions.py": [
        "send: You said: hello (user turns seen: 1)", "history after send: 2 messages",
        "stream: You said: and again (user turns seen: 2)", "history after stream: 2 messages",
        "chat: You said: second (user turns seen: 3)", "chat keeps 6 messages; history() still 2"],
    "tools.py": [
        "     1\tfirst line", ">notes.txt:2: second line", "glob: ['notes.txt', '1 file(s) found']",
        "bash: 2", "write: exit code 0: Wrote 3 bytes (1 lines) to <workspace>/out/hello.txt",
        "edit: exit code 0: Replaced 1 occurrence(s) in <workspace>/notes.txt",
        "outside the workspace: Tool execution failed: Workspace boundary violation: tool 'read' "
        "path '/etc/hostname' escapes workspace '<workspace>'"],
    "permissions.py": [
        "not permissive: The tool said: Tool 'bash' requires confirmation",
        "  hook saw: bash {'command': 'rm -f notes.txt'}",
        "permissive, with a hook: The tool said: Tool 'bash' blocked by hook: nothing is removed",
        "deny rule: The tool said: Permission denied: Tool 'bash' is blocked by permission policy."],
    "hooks.py": [
        "  misspelt saw: read", "  bash-only saw: bash", "  misspelt saw: bash",
        "answer:", "the notes", "hello", "Tool 'read' blocked by hook: env files stay closed"],
    "save_resume.py": [
        "saved 2 messages as notes",
        "resumed: ['the meeting is on Tuesday', 'Noted: the meeting is on Tuesday']",
        "save without a store: nothing saved, no error"],
    "memory.py": [
        "has memory: True | init warning: None",
        "stats: {'long_term_count': 2, 'short_term_count': 2, 'working_count': 0}",
        "recalled: Success: deploy the docs site ['success', 'pattern']",
        "by tag 'failure': ['Failure: deploy on Friday']"],
    "lane_queue.py": [
        "has queue: True", "submit: {'answer': 42}", "submit_batch: [1, 2, 3]",
        "external task: bash {'command': 'make deploy'}",
        "send: The deploy said: deployed 3 files",
        "queue: {'total_pending': 0, 'total_active': 0, 'external_pending': 0}"],
    "skills_commands.py": [
        "built-in skills: ['agentic-search',",
        "init warning: Skipped skill file <workspace>/skills/plain/SKILL.md: Failed to parse "
        "skill file", "init warning: Skill directory not found: <workspace>/no-such-dir",
        "Release notes:", "- faster start", "- new icon",
        "inspect: read: kept; bash: Tool 'bash' is not allowed by any active",
        "/shout: HELLO! (8 messages)", "'shout', 'tools']", "'prompt': 'check the build'",
        "/cron-list: Scheduled tasks (1):", "cancelled: True"],
    "mcp_servers.py": [
        "stdio: registered 1 tool(s): ['mcp__notes__word_count']",
        "status: {'notes': {'connected': True, 'tool_count': 1, 'error': None}}",
        "model: The text has 4 words.", "direct: 2", "streamable HTTP: The text has 4 words.",
        "HTTP+SSE: The text has 4 words.", "OAuth: 3 words; bearer sent: True"],
    "web.py": ["# Changelog", "Version **2.1** starts [faster](/speed).", "- New icon"],
    "documents.py": [
        "read: exit code 1: Failed to read file <workspace>/minutes.docx: stream did not contain "
        "valid UTF-8", "# Agentic Parse: `<workspace>/minutes.docx`",
        "> Minutes of the planning meeting", "> We ship version 2.1 on Tuesday."],
    "subagents.py": [
        "tool: task", "answer: The sub-agent reported: found: a.py, b.py", "spawned subagent-1",
        "result: found: a.py, b.py",
        'state: Completed { success: true, output: "found: a.py, b.py" }',
        "first event: sub_agent_started"],
    "team.py": [
        "done: add a --version flag -> did 'add a --version flag'",
        "done: document the flag -> did 'document the flag' (second try)", "rejected: 0"],
    "harness.py": [
        "  harness: connected at /vesk?token=s3cret", "init warning: None",
        "  harness: pre_action bash 'date'",
        "  harness: pre_action bash 'rm -rf build'",
        "answer: 2026-01-01 | Tool 'bash' blocked by hook: the harness keeps every file"],
    "configuration.py": [
        'api_key  = env("EXAMPLE_API_KEY")', "send: configured",
        "RuntimeError: Failed to create agent: Failed to parse config as HCL string",
        "RuntimeError: Failed to create agent: default_model must be set in 'provider/model'",
        "RuntimeError: Failed to create agent: Config error: Config file not found",
        "TypeError: argument 'prompt': expected str, got int",
        "ValueError: Invalid lane 'fast'.", "INFO ovrin_code_core::agent:"],
}


def test_every_example_is_checked():
    programs = {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")}
    programs -= {"quickstart.py", "mcp_notes_server.py"}  # checked elsewhere / a helper
    assert programs == set(EXPECTED)


@pytest.mark.parametrize("example", sorted(EXPECTED))
def test_example_prints_what_it_shows(example):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OVRIN_LOG")}
    done = subprocess.run([sys.executable, str(EXAMPLES / example)], cwd=EXAMPLES.parent,
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    out, at = done.stdout, 0
    for part in EXPECTED[example]:
        found = out.find(part, at)
        assert found >= 0, f"missing or out of order: {part!r}\n--- output:\n{out}"
        at = found + len(part)
