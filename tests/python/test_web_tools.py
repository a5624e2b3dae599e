"""The web tools end to end: web_search reaching its engines through proxies taken from the
environment (a proxy that stalls, one that answers 502, one that is gone), and web_fetch
against a loopback server."""

import gzip
import pathlib
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from loopback_server import LoopbackServer  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

DEADLINE = 30


@pytest.fixture
def session(agent, tmp_path, monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return agent.session(str(tmp_path), permissive=True)


class Proxy:
    """A CONNECT proxy on 127.0.0.1 that reads each request and then stalls or answers 502;
    counts the clients that went away."""

    def __init__(self, answer: bytes | None):
        self._answer = answer
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.requests: list[bytes] = []
        self.gone = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(DEADLINE)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            with self._lock:
                self.requests.append(data.split(b"\r\n", 1)[0])
            if self._answer is not None:
                conn.sendall(self._answer)
            while conn.recv(4096):
                pass
            with self._lock:
                self.gone += 1
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self._sock.close()


def wait_for(pred):
    end = time.monotonic() + DEADLINE
    while not pred():
        assert time.monotonic() < end, "condition not met before the deadline"
        time.sleep(0.01)


def test_stalling_proxy_times_every_engine_out(session, monkeypatch):
    proxy = Proxy(None)
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{proxy.port}")
    try:
        r = session.tool("web_search", {"query": "q", "engines": "ddg,wiki", "timeout": 1})
        assert r.exit_code == 0
        assert r.output == ('No results found for query: "q"\nEngine errors:\n'
                            "  - DuckDuckGo: timed out\n  - Wikipedia: timed out\n")
        assert sorted(proxy.requests) == [b"CONNECT en.wikipedia.org:443 HTTP/1.1",
                                          b"CONNECT html.duckduckgo.com:443 HTTP/1.1"]
        wait_for(lambda: proxy.gone == 2)
    finally:
        proxy.close()


@pytest.mark.parametrize("answer", [b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "dead"])
def test_failing_proxy_is_an_engine_error(session, monkeypatch, answer):
    if answer == "dead":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        proxy = None
    else:
        proxy = Proxy(answer)
        port = proxy.port
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{port}")
    try:
        r = session.tool("web_search", {"query": "a b", "engines": "brave", "format": "json"})
        assert r.exit_code == 0
        assert r.output == (
            'No results found for query: "a b"\nEngine errors:\n'
            "  - Brave: HTTP request failed: error sending request for url "
            "(https://search.brave.com/search?q=***)\n")
    finally:
        if proxy:
            proxy.close()


def test_web_search_refusals(session):
    assert session.tool("web_search", {}).output == "query parameter is required"
    r = session.tool("web_search", {"query": "q", "engines": "DDG"})
    assert (r.output, r.exit_code) == ("No valid engines found in: DDG", 1)


PAGE = b"<html><head><title>T</title></head><body><h1>Hi</h1><p>a <b>b</b></p></body></html>"
LIMIT = 5242880


class Pages(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body, ctype, extra = PAGE, "text/html; charset=utf-8", {}
        if self.path == "/json":
            body, ctype = b'{"a": 1}', "application/json"
        elif self.path == "/exact":
            body, ctype = b"a" * LIMIT, "text/plain"
        elif self.path == "/over":
            body, ctype = b"a" * (LIMIT + 1), "text/plain"
        elif self.path == "/gzip":
            body, extra = gzip.compress(b"x" * (LIMIT + 1)), {"Content-Encoding": "gzip"}
        elif self.path == "/slow":
            time.sleep(3)  # the server's delay
        elif self.path == "/deep":
            body = b"<p>x</p>" + b"<div>" * 1100
        elif self.path == "/attributes":  # 1.4 MB: one tag of 150,000 attributes
            body = b"<div" + b"".join(b" a%d=x" % i for i in range(150000)) + b">text</div>"
        elif self.path == "/missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        for k, v in extra.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


@pytest.fixture
def pages():
    server = LoopbackServer(Pages).start()
    yield server
    server.stop()


@pytest.mark.parametrize("path,args,ok,output", [
    ("/page", {}, True, "# Hi\n\na **b**\n"),
    ("/page", {"format": "text"}, True, "Hi\n\na **b**\n"),
    ("/page", {"format": "html"}, True, PAGE.decode()),
    ("/json", {"format": "text"}, True, '{"a": 1}'),
    ("/deep", {}, True, "[failed to parse HTML]"),
    ("/attributes", {"timeout": 5}, True, "[failed to parse HTML]"),
    ("/over", {}, False, "Response too large: 5242881 bytes (max: 5242880 bytes)"),
    ("/gzip", {}, False, "Response too large: 5242881 bytes (max: 5242880 bytes)"),
    ("/missing", {}, False, "HTTP 404 Not Found for URL: {url}"),
    ("/page", {"timeout": 0}, False,
     "Failed to fetch URL {url}: timed out: Operation timed out after 0 milliseconds with 0 "
     "bytes received"),
    ("/page", {"timeout": 2.5}, True, "# Hi\n\na **b**\n"),
])
def test_web_fetch(session, pages, path, args, ok, output):
    url = pages.url + path
    r = session.tool("web_fetch", {"url": url, **args})
    assert r.exit_code == (0 if ok else 1)
    assert r.output == output.replace("{url}", url)


def test_web_fetch_sizes_and_time_limit(session, pages):
    r = session.tool("web_fetch", {"url": pages.url + "/exact"})
    assert r.exit_code == 0 and len(r.output) == LIMIT
    r = session.tool("web_fetch", {"url": pages.url + "/slow", "timeout": 1})
    assert r.exit_code == 1
    assert r.output.startswith(f"Failed to fetch URL {pages.url}/slow: timed out")
