"""The fake provider server on its own, over real sockets."""

import http.client
import json
import pathlib
import socket
import subprocess
import sys
import time

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

from fake_provider import FakeProvider, generate_events  # noqa: E402


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def post(provider, path, body, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=10)
    conn.request("POST", path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def raw_exchange(provider, path="/v1/messages", body=b"{}"):
    """Sends one request on a raw socket and returns every byte until the server closes or
    resets the connection, and whether it was reset."""
    sock = socket.create_connection(("127.0.0.1", provider.port), timeout=10)
    request = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
               "Connection: close\r\n\r\n").encode() + body
    sock.sendall(request)
    data = bytearray()
    reset = False
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        reset = True
    sock.close()
    return bytes(data), reset


def test_records_requests_and_replays_script_in_order(provider):
    provider.script([{"status": 201, "body": '{"a":1}'},
                     {"status": 429, "headers": {"retry-after": "2"}, "body": "slow down"}])
    resp, data = post(provider, "/v1/chat/completions", b'{"x": 1}',
                      {"Authorization": "Bearer k", "X-Dup": "1"})
    assert (resp.status, data, resp.getheader("content-type")) == (201, b'{"a":1}',
                                                                   "application/json")
    resp, data = post(provider, "/v1/chat/completions", b"second")
    assert (resp.status, data, resp.getheader("retry-after")) == (429, b"slow down", "2")
    resp, data = post(provider, "/v1/chat/completions", b"third")
    assert (resp.status, data) == (500, b"no scripted reply")

    records = provider.requests()
    assert [r["body"] for r in records] == ['{"x": 1}', "second", "third"]
    first = records[0]
    assert first["method"] == "POST" and first["path"] == "/v1/chat/completions"
    assert ["Authorization", "Bearer k"] in first["headers"]
    assert ["X-Dup", "1"] in first["headers"]


def test_control_calls_over_http_are_not_recorded(provider):
    resp, _ = post(provider, "/_control/script",
                   json.dumps([{"body": "one"}, {"body": "two"}]).encode())
    assert resp.status == 200
    assert post(provider, "/p", b"")[1] == b"one"

    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=10)
    conn.request("GET", "/_control/requests")
    records = json.loads(conn.getresponse().read())
    assert [r["path"] for r in records] == ["/p"]

    assert post(provider, "/_control/reset", b"")[0].status == 200
    assert provider.requests() == []
    # The reset dropped the second reply as well.
    assert post(provider, "/p", b"")[1] == b"no scripted reply"


def test_script_refuses_what_is_not_a_list(provider):
    resp, _ = post(provider, "/_control/script", b'{"body": "x"}')
    assert resp.status == 400


def test_chunks_arrive_in_chunked_encoding_one_by_one(provider):
    provider.script([{"chunks": ["data: a\n", "\n", "data: é\n\n"]}])
    data, reset = raw_exchange(provider)
    assert not reset
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower()
    assert b"content-type: text/event-stream" in head.lower()
    assert body == b"8\r\ndata: a\n\r\n1\r\n\n\r\na\r\ndata: \xc3\xa9\n\n\r\n0\r\n\r\n"


def test_reset_after_chunks_cuts_the_body_without_a_terminating_chunk(provider):
    provider.script([{"chunks": ["one", "two", "three"], "reset_after_chunks": 2}])
    data, reset = raw_exchange(provider)
    _, _, body = data.partition(b"\r\n\r\n")
    assert body == b"3\r\none\r\n3\r\ntwo\r\n"
    assert reset


@pytest.mark.parametrize("reply,until", [
    ({"chunks": ["first", "never"], "hang_after_chunks": 1}, b"5\r\nfirst\r\n"),
    # A comment event every 20 ms after the chunks, for as long as the client stays.
    ({"chunks": ["first"], "drip_ms": 20}, b"5\r\nfirst\r\n" + b"3\r\n:\n\n\r\n" * 3),
    ({"silent": True}, b""),  # not even the head
], ids=["hang", "drip", "silent"])
def test_hang_keeps_the_connection_until_the_client_goes_away(provider, reply, until):
    provider.script([reply])
    sock = socket.create_connection(("127.0.0.1", provider.port), timeout=10)
    sock.sendall(b"POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    data = bytearray()
    while until not in data:
        data += sock.recv(65536)
    deadline = time.monotonic() + 10
    while not provider.requests():
        assert time.monotonic() < deadline
    if not until:
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(1)
    assert provider.requests()[0].get("client_gone") is None
    sock.close()

    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=10)
    conn.request("GET", "/_control/wait_client_gone?index=0&timeout_ms=5000")
    assert json.loads(conn.getresponse().read()) == {"gone": True}
    assert provider.requests()[0]["client_gone"] is True


@pytest.mark.parametrize("fmt", ["openai", "anthropic"])
def test_generate_streams_the_deltas_and_the_end_marker(provider, fmt):
    provider.script([{"generate": {"format": fmt, "deltas": 3, "text": "ab"}}])
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=10)
    conn.request("POST", "/stream", body=b"{}")
    resp = conn.getresponse()
    assert resp.getheader("content-type") == "text/event-stream"
    text = resp.read().decode()
    events = [e for e in text.split("\n\n") if e]
    payloads = [line[len("data: "):] for e in events for line in e.split("\n")
                if line.startswith("data: ")]
    if fmt == "openai":
        assert payloads[-1] == "[DONE]"
        chunks = [json.loads(p) for p in payloads[:-1]]
        contents = [c["choices"][0]["delta"].get("content") for c in chunks if c["choices"]]
        assert contents.count("ab") == 3
        assert chunks[-1]["usage"]["completion_tokens"] == 3
    else:
        parsed = [json.loads(p) for p in payloads]
        kinds = [p["type"] for p in parsed]
        assert kinds[0] == "message_start" and kinds[-1] == "message_stop"
        texts = [p["delta"]["text"] for p in parsed if p["type"] == "content_block_delta"]
        assert texts == ["ab"] * 3
    assert text == "".join(generate_events({"format": fmt, "deltas": 3, "text": "ab"}))


def test_delay_before_the_head_still_answers(provider):
    provider.script([{"delay_ms": 20, "body": "late"}])
    assert post(provider, "/p", b"")[1] == b"late"


def test_program_prints_its_port_and_stops_when_stdin_closes():
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_provider.py"), "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("PORT ")
        port = int(line.split()[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/anything", body=b"")
        assert conn.getresponse().status == 500
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_rules_answer_by_system_prompt_or_last_user_text_before_the_queue(provider):
    provider.rules([
        {"match": "reviewer", "in": "system", "reply": {"body": "by-system"}},
        {"match": "task two", "in": "user", "reply": {"body": "by-user"}, "times": 1},
        {"match": "anywhere", "reply": {"body": "by-any"}},
    ])
    provider.script([{"body": "queued"}])

    def ask(body):
        return post(provider, "/v1/messages", json.dumps(body).encode())[1]

    anthropic = {"system": [{"type": "text", "text": "You are the reviewer"}],
                 "messages": [{"role": "user", "content": "x"}]}
    assert ask(anthropic) == b"by-system"
    openai = {"messages": [{"role": "user", "content": "do task two"},
                           {"role": "assistant", "content": "ok"},
                           {"role": "user", "content": [{"type": "tool_result", "content": "r"}]}]}
    assert ask(openai) == b"by-user"
    assert ask(openai) == b"queued"  # the rule was used up; the queue comes next
    assert ask({"messages": [{"role": "system", "content": "anywhere"}]}) == b"by-any"
    assert post(provider, "/v1/messages", b"not json")[1] == b"no scripted reply"
    resp, _ = post(provider, "/_control/rules", b'[{"match": 1}]')
    assert resp.status == 400
