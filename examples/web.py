"""Web search and fetch.

`web_fetch` (url, format "markdown", "text" or "html", timeout) gets a page for the model;
`web_search` (query, engines "ddg,wiki" by default of ddg, brave, wiki, sogou and 360, limit,
format) asks those public engines and merges their results. Search needs the internet, so this
example only fetches a page from a server of its own on 127.0.0.1.

    python3 examples/web.py
"""

import tempfile
from http.server import BaseHTTPRequestHandler

from _model import LoopbackServer, say, scripted_model

from ovrin_code import Agent

PAGE = b"""<html><head><title>Changelog</title></head><body>
<h1>Changelog</h1><p>Version <b>2.1</b> starts <a href="/speed">faster</a>.</p>
<ul><li>New icon</li><li>Fewer crashes</li></ul></body></html>"""


class Page(BaseHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass

    def do_GET(self) -> None:  # noqa: N802
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


with scripted_model(lambda request: say("unused")) as config, LoopbackServer(Page) as site, \
        tempfile.TemporaryDirectory() as workspace:
    session = Agent.create(config).session(workspace, permissive=True)
    page = session.tool("web_fetch", {"url": site.url + "/changelog"})
    print(page.output)
