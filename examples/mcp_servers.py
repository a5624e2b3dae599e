"""MCP servers: their tools become the session's tools, named mcp__<server>__<tool>.

A live session adds a server with `add_mcp_server` (stdio, "http" for HTTP+SSE, or
"streamable-http"); servers named in the configuration's `mcp_servers` come with every session,
and only there a server takes `oauth` settings. Here one server runs over stdio and over
streamable HTTP (the `mcp` SDK's), a small one below speaks HTTP+SSE as this client does, and
the same one takes a token from a loopback OAuth token endpoint.

    python3 examples/mcp_servers.py      (needs the `mcp` package)
"""

import json
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


TOKEN = "tok-example"
WORD_COUNT = {"name": "word_count", "description": "Count the words of a text.",
              "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}},
                              "required": ["text"]}}


def answer(message: dict) -> dict:
    """The JSON-RPC result of one request to the word-count server."""
    method = message["method"]
    if method == "initialize":
        return {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                "serverInfo": {"name": "notes-sse", "version": "1"}}
    if method == "tools/list":
        return {"tools": [WORD_COUNT]}
    text = message["params"]["arguments"]["text"]
    return {"content": [{"type": "text", "text": str(len(text.split()))}]}


class SseAndTokens(BaseHTTPRequestHandler):
    """What the client's "http" transport asks of a server whose base URL is /notes (or
    /secure, which wants the bearer token): GET {base}/health, GET {base}/sse (an event stream
    for what the server sends on its own) and POST {base}/message, answered in the reply's
    body. POST /token is the OAuth client-credentials endpoint."""

    protocol_version = "HTTP/1.1"
    bearers = []  # the Authorization headers /secure was sent

    def log_message(self, *args):
        pass

    def reply(self, status: int, body: bytes = b"", kind: str = "application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def allowed(self) -> bool:
        if not self.path.startswith("/secure/"):
            return True
        self.bearers.append(self.headers.get("Authorization"))
        return self.headers.get("Authorization") == f"Bearer {TOKEN}"

    def do_GET(self):
        if self.path.endswith("/health"):
            return self.reply(200, b"ok", "text/plain")
        if not self.path.endswith("/sse"):
            return self.reply(404)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b": nothing to tell yet\n\n")
        self.wfile.flush()
        self.server.stopping.wait()  # held open until the server stops
        self.close_connection = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/token":
            form = urllib.parse.parse_qs(body.decode())
            if form.get("grant_type") != ["client_credentials"] or \
                    form.get("client_secret") != ["example-secret"]:
                return self.reply(401, b'{"error":"invalid_client"}')
            return self.reply(200, json.dumps({"access_token": TOKEN, "token_type": "Bearer",
                                               "expires_in": 3600}).encode())
        if not self.path.endswith("/message"):
            return self.reply(404)
        if not self.allowed():
            return self.reply(401, b'{"error":"no token"}')
        message = json.loads(body)
        if "id" not in message:  # a notification
            return self.reply(202)
        self.reply(200, json.dumps({"jsonrpc": "2.0", "id": message["id"],
                                    "result": answer(message)}).encode())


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
        session.remove_mcp_server("notes")
    finally:
        http.terminate()
        http.wait()

    sse = ThreadingHTTPServer(("127.0.0.1", 0), SseAndTokens)
    sse.daemon_threads = True
    sse.stopping = threading.Event()
    threading.Thread(target=sse.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{sse.server_port}"
    try:
        # The URL is the server's base: the client adds /health, /sse and /message to it.
        session.add_mcp_server("notes", transport="http", url=f"{base}/notes")
        print("HTTP+SSE:", session.send("count the words").text)
        session.remove_mcp_server("notes")

        # OAuth settings come with a configured server; each of auth_url, token_url, client_id
        # and redirect_uri is required (the client-credentials request uses token_url,
        # client_id, client_secret and scopes).
        with_oauth = config + f'''
mcp_servers {{
  name      = "secure"
  transport = "http"
  url       = "{base}/secure"
  oauth {{
    auth_url      = "{base}/authorize"
    token_url     = "{base}/token"
    client_id     = "example"
    client_secret = "example-secret"
    scopes        = ["notes"]
    redirect_uri  = "{base}/callback"
  }}
}}
'''
        secure = Agent.create(with_oauth).session(workspace, permissive=True)
        print("OAuth:", secure.tool("mcp__secure__word_count", {"text": "a b c"}).output,
              "words; bearer sent:", SseAndTokens.bearers[-1] == f"Bearer {TOKEN}")
    finally:
        sse.stopping.set()
        sse.shutdown()
