"""Document parsing and the agentic tools through Session.tool, on files made by their usual
generators: agentic_parse reports and queries against the fake provider, agentic_search in a
real git repository, and DocumentParserRegistry replacing the session's parsers."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from ovrin_code import DefaultParserConfig, DocumentParserRegistry, SessionOptions

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parents[0] / "fixtures"
DOCUMENTS = HERE.parents[0] / "data" / "documents"
sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(HERE))

from test_agent_session import bodies, config_text, plain_reply  # noqa: E402
from test_agent_session import agent, provider  # noqa: E402,F401  (fixtures)

from ovrin_code import Agent  # noqa: E402


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    out = tmp_path_factory.mktemp("documents")
    subprocess.run([sys.executable, str(DOCUMENTS / "make_documents.py"), str(out)], check=True)
    return out


@pytest.fixture
def workspace(tmp_path, documents):
    ws = tmp_path / "ws"
    ws.mkdir()
    for f in documents.iterdir():
        (ws / f.name).write_bytes(f.read_bytes())
    return ws.resolve()


def parse(session, path, **args):
    r = session.tool("agentic_parse", {"path": path, **args})
    return r


def report(path, strategy, blocks, non_empty, lines, words, summary, parser=
           "enabled=true, max_file_size_mb=50, ocr=unset"):
    return (f"# Agentic Parse: `{path}`\n\n- **Strategy**: `{strategy}`\n"
            f"- **Default Parser**: `{parser}`\n- **Blocks**: {blocks} (non-empty: {non_empty})\n"
            f"- **Lines**: {lines}\n- **Words**: {words}\n\n## Structural Summary\n\n{summary}")


def test_parse_reports_of_generated_documents(agent, workspace):
    s = agent.session(str(workspace), permissive=True)
    md = parse(s, "guide.md")
    assert md.exit_code == 0
    assert md.output == report(workspace / "guide.md", "narrative", 1, 1, 7, 9,
                               "### Raw Content\n\n> # Guide\n> Install the tool.\n> ## Usage\n"
                               "_… 1 more lines_\n\n")
    docx = parse(s, "report.docx")
    src = "word/document.xml"
    assert docx.output == report(
        workspace / "report.docx", "narrative", 3, 3, 10, 20,
        f"### report\n\n### {src}\n\n_Location: source={src}, ordinal=1_\n\n> Quarterly report\n\n"
        f"### {src}\n\n_Location: source={src}, ordinal=2_\n\n"
        "> Revenue grew by twelve percent over the year.\n\n"
        f"### {src}\n\n_Location: source={src}, ordinal=3_\n\n"
        "> Costs stayed flat while headcount rose.\n\n")
    xlsx = parse(s, "sales.xlsx", strategy="tabular")
    sheet = "xl/worksheets/sheet1.xml"
    assert xlsx.output == report(workspace / "sales.xlsx", "tabular", 1, 1, 6, 11,
                                 f"### {sheet}\n\nHeader row: `region\tunits\tprice`\n"
                                 "Data rows: 2\n\n")
    eml = parse(s, "status.eml")
    assert eml.output.startswith(report(
        workspace / "status.eml", "narrative", 2, 2, 11, 26,
        "### status\n\n### headers\n\n_Location: source=message, ordinal=1_\n\n"
        "> Subject: Status update\n> From: Ana <ana@example.com>\n> To: team@example.com\n"
        "_… 1 more lines_\n\n### body\n\n_Location: source=message, ordinal=2_\n\n"
        "> The build is green.\n> Caf\u00e9 opens at nine.\n\n"))


@pytest.mark.parametrize("name,needle", [
    ("deck.pptx", "Roadmap"), ("notes.odt", "Quarterly report"), ("book.epub", "first chapter"),
    ("memo.rtf", "Caf\u00e9 at nine"), ("page.html", "Second para."), ("text.pdf", "Page 2 line 3"),
])
def test_every_route_reaches_the_model(provider, agent, workspace, name, needle):
    provider.script([plain_reply("ok")])
    s = agent.session(str(workspace), permissive=True)
    r = parse(s, name, query="q")
    assert r.exit_code == 0 and r.output.endswith("\n## Query Answer\n\nok\n")
    user = bodies(provider)[-1]["messages"][-1]["content"]
    assert needle in user


def test_query_goes_to_the_model_with_the_truncation_note(provider, agent, workspace):
    provider.script([plain_reply("Revenue grew."), {"status": 500, "body": "down"}])
    s = agent.session(str(workspace), permissive=True)
    r = parse(s, "guide.md", query="What grew?", max_chars=20)
    assert r.output.endswith("\n## Query Answer\n\nRevenue grew.\n")
    body = bodies(provider)[-1]
    assert "tools" not in body or body["tools"] == []
    system, user = body["messages"]
    assert system == {"role": "system", "content": (
        "You are a document analysis assistant. The user will provide document content and ask "
        "you to extract information from it. Answer based solely on the provided content. Be "
        "concise.")}
    assert user["content"] == (
        f"Document: `{workspace / 'guide.md'}`\nParse strategy: narrative\n\n--- DOCUMENT ---\n"
        "## Block 1: raw\n# Gu\n… [truncated]\n--- END DOCUMENT ---\n"
        "LLM input was truncated to 20 chars across 0 block(s).\n\nQuery: What grew?")
    failed = parse(s, "guide.md", query="again")
    assert failed.exit_code == 0
    assert "\n## Query Answer\n\n[LLM extraction failed: " in failed.output


def test_parse_error_rows(agent, workspace):
    s = agent.session(str(workspace), permissive=True)
    (workspace / "blob.bin").write_bytes(b"\xff\xfe\x00")
    (workspace / "sub").mkdir()
    cannot = ("Cannot read `{}` \u2014 it appears to be a binary file with no registered parser. "
              "Register a DocumentParser for this format via SessionOptions.")
    assert parse(s, "blob.bin").output == cannot.format(workspace / "blob.bin")
    assert parse(s, "sub").output == cannot.format(workspace / "sub")
    for args, text in (({"path": "../x"}, "Failed to resolve path: "),
                       ({"path": "/etc/hostname"}, "Path escapes workspace: /etc/hostname"),
                       ({}, "path parameter is required")):
        with pytest.raises(RuntimeError, match=text):
            s.tool("agentic_parse", args)


def test_fifos_answer_cannot_read_at_once(agent, workspace):
    # A FIFO without a writer would hold an open for ever: no route opens one.
    s = agent.session(str(workspace), permissive=True)
    cannot = "Cannot read `{}` \u2014 it appears to be a binary file"
    for name in ("p.html", "p.pdf", "p.docx", "p.eml"):
        fifo = workspace / name
        os.mkfifo(fifo)
        out = []
        t = threading.Thread(target=lambda: out.append(parse(s, name)), daemon=True)
        t.start()
        t.join(10)
        waited = t.is_alive()
        if waited:  # lets the open go on, so the test ends
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            t.join(10)
        assert not waited, f"{name} waited on its open"
        assert out[0].output.startswith(cannot.format(fifo)), name


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)


def test_search_modes_in_a_git_repository(agent, tmp_path):
    repo = tmp_path / "repo"
    (repo / "src").mkdir(parents=True)
    git(repo, "init", "-q")
    (repo / ".gitignore").write_text("build/\n")
    (repo / "src" / "auth.rs").write_text("fn check() {}\n// validate the JWT token\nfn x() {}\n")
    (repo / "src" / "token.py").write_text("token = 1\n")
    (repo / "build").mkdir()
    (repo / "build" / "token.rs").write_text("token token\n")
    (repo / "Makefile").write_text("all:\n\techo token\n")
    repo = repo.resolve()
    s = agent.session(str(repo), permissive=True)
    fast = s.tool("agentic_search", {"query": "JWT token", "include": "*.rs"})
    assert fast.output == (
        'Found 1 file(s) matching "JWT token"\n\n'
        f"\u2500\u2500\u2500 {repo}/src/auth.rs (code, relevance: 0.69) \u2500\u2500\u2500\n"
        "  fn check() {}\n\u25b6 L2: // validate the JWT token\n  fn x() {}\n\n")
    deep = s.tool("agentic_search", {"query": "token", "mode": "deep", "include": "Makefile"})
    assert deep.output == (
        'Deep search found 1 evidence region(s) for "token"\n\n'
        f"\u2501\u2501\u2501 {repo}/Makefile (file, evidence: 0.753) \u2501\u2501\u2501\n"
        "  L   1: all:\n\u25b6 L   2: \techo token\n\n")
    names = s.tool("agentic_search", {"query": "token", "mode": "filename_only"})
    assert names.output == f"{repo}/src/token.py"
    none = s.tool("agentic_search", {"query": "a"})
    assert none.output.startswith("No results found for: a")


def test_registry_replaces_the_session_parsers(agent, workspace):
    off = DefaultParserConfig()
    off.enabled = False
    opts = SessionOptions()
    opts.document_parser_registry = DocumentParserRegistry(off)
    plain = agent.session(str(workspace), permissive=True, options=opts)
    raw = parse(plain, "data.xml")
    assert "### Raw Content" in raw.output and "- **Blocks**: 1 (non-empty: 1)" in raw.output
    default = agent.session(str(workspace), permissive=True)
    parsed = parse(default, "data.xml")
    assert "### Raw Content" not in parsed.output and "> Widget Gadget" in parsed.output
    opts.document_parser_registry = DocumentParserRegistry.empty()
    empty = agent.session(str(workspace), permissive=True, options=opts)
    assert "Cannot read" in parse(empty, "report.docx").output


def test_tools_by_default_and_switched_off(provider, tmp_path):
    names = set(Agent.create(config_text(provider)).session(str(tmp_path)).tool_names())
    assert {"agentic_search", "agentic_parse"} <= names
    off = Agent.create(config_text(provider) + "agentic_search {\n enabled = false\n}\n")
    names = set(off.session(str(tmp_path)).tool_names())
    assert "agentic_search" not in names and "agentic_parse" in names
