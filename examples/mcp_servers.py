"""MCP servers: their tools become the session's tools, named mcp__<server>__<tool>.

A live session adds a server with `add_mcp_server` (stdio, "http" for HTTP+SSE, or
"streamable-http"); servers named in the configuration's `mcp_servers` come with every session.
Here one server runs over stdio and over streamable HTTP; the model calls its tool.

    python3 examples/mcp_servers.py      (needs the `mcp` package)
"""

import pathlib
import socket
import subprocess
import sys
import tempfile
import time

from _model import call, say, scripted_model, tool_results

from ovrin_code import Agent

SERVER = str(pathlib.Path(__file__).resolve().parent / "mcp_notes_server.py")


def model(request: dict) -> dict:
    results = tool_results(request)
    if not results:
        return call("mcp__notes__word_count", text="the quick brown fox")
    return say(f"The text has {results[-1]} words.")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


with scripted_model(model) as config, tempfile.TemporaryDirectory() as workspace:
    session = Agent.create(config).session(workspace, permissive=True)

    count = session.add_mcp_server("notes", command=sys.executable, args=[SERVER])
    print("stdio: registered", count, "tool(s):",
          [n for n in session.tool_names() if n.startswith("mcp__")])
    print("status:", session.mcp_status())
    print("model:", session.send("count the words").text)
    print("direct:", session.tool("mcp__notes__word_count", {"text": "one two"}).output)
    session.remove_mcp_server("notes")

    port = free_port()
    http = subprocess.Popen([sys.executable, SERVER, "streamable-http", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):  # until it listens
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        session.add_mcp_server("notes", transport="streamable-http",
                               url=f"http://127.0.0.1:{port}/mcp/")  # no redirects are followed
        print("streamable HTTP:", session.send("count the words").text)
    finally:
        http.terminate()
        http.wait()
