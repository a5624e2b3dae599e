"""One session on a temporary workspace, streaming a tool-using exchange as it happens.

The model reads greet.py, changes its greeting and runs it with bash; each event is printed as
it arrives. With OPENAI_API_KEY or ANTHROPIC_API_KEY set the exchange goes to that provider;
without either, the bundled offline provider (tests/fixtures/offline_provider.py) plays it.

    python3 examples/quickstart.py
"""

import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile

from ovrin_code import Agent, EventType, SessionOptions

HERE = pathlib.Path(__file__).resolve().parent
OFFLINE_PROVIDER = HERE.parent / "tests" / "fixtures" / "offline_provider.py"

PROMPT = ('In greet.py, change the greeting "Hello, world" to "Hello from OVRIN Code", '
          "then run `python3 greet.py` and tell me what it printed.")


@contextlib.contextmanager
def model():
    """Picks the model that quickstart.hcl's default_model reads from QUICKSTART_MODEL."""
    if os.environ.get("OPENAI_API_KEY"):
        os.environ["QUICKSTART_MODEL"] = "openai/gpt-4o"
        yield
        return
    if os.environ.get("ANTHROPIC_API_KEY"):
        os.environ["QUICKSTART_MODEL"] = "anthropic/claude-sonnet-4-20250514"
        yield
        return
    server = subprocess.Popen([sys.executable, str(OFFLINE_PROVIDER), "--port", "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit("the offline provider did not start")
        os.environ["OFFLINE_PROVIDER_URL"] = f"http://127.0.0.1:{line.split()[1]}"
        os.environ["QUICKSTART_MODEL"] = "offline/scripted"
        print("No OPENAI_API_KEY or ANTHROPIC_API_KEY: using the offline provider.\n")
        yield
    finally:
        server.stdin.close()  # the server stops when its stdin closes
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def show(event) -> None:
    kind = event.event_type
    if kind == EventType.TEXT_DELTA:
        print(event.text, end="", flush=True)
    elif kind == EventType.TOOL_START:
        print(f"\n[{event.tool_name}] ", end="", flush=True)
    elif kind == "tool_input_delta":  # the call's arguments, streamed as JSON text
        print(event.text, end="", flush=True)
    elif kind == EventType.TOOL_END:
        lines = (event.tool_output or "").strip().splitlines() or ["(no output)"]
        print(f"\n  exit code {event.exit_code}")
        for text in lines[:6]:
            print(f"  | {text}")
        if len(lines) > 6:
            print(f"  | ... {len(lines) - 6} more lines")
    elif kind == EventType.END:
        print(f"\n\nDone. Tokens: {event.total_tokens}")
    elif kind == EventType.ERROR:
        print(f"\nError: {event.error}")


def main() -> int:
    with model(), tempfile.TemporaryDirectory() as workspace:
        script = pathlib.Path(workspace) / "greet.py"
        script.write_text('print("Hello, world")\n')

        agent = Agent.create(str(HERE / "quickstart.hcl"))
        options = SessionOptions()
        options.max_tool_rounds = 10
        # permissive: tools run without asking, which suits a throwaway workspace.
        session = agent.session(workspace, options, permissive=True)

        print(f"> {PROMPT}\n")
        last = None
        for event in session.stream(PROMPT):
            show(event)
            last = event.event_type
        print(f"\ngreet.py now reads: {script.read_text().strip()}")
        return 0 if last == EventType.END else 1


if __name__ == "__main__":
    sys.exit(main())
