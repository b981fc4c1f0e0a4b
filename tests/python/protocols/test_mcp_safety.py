"""Unsafe input and misbehaving servers: refused headers and timeouts, argv
that never meets a shell, redirects that are not followed, secrets kept out
of messages, and server messages that break the rules."""
import http.server
import json
import sys
import threading

import pytest

from mcp_helpers import children, config, fake_argv
from tarvello_engine._tarvello import mcp

TOKEN = "Bearer tok-7d1c9e-secret"


@pytest.mark.parametrize("name, value", [
    ("X-A\r\nInjected", "1"), ("X-A\n", "1"), ("X\0A", "1"), ("", "1"), ("X A", "1"), ("X:A", "1"),
    ("Authorization", TOKEN + "\r\nX-Injected: 1"), ("Authorization", TOKEN + "\n"), ("Authorization", TOKEN + "\0"),
])
def test_header_injection_is_refused_when_the_client_is_made(name, value):
    with pytest.raises(ValueError) as info:
        mcp.MCPClient("http://127.0.0.1:1/mcp", config(headers=[(name, value)]))
    assert "tok-7d1c9e" not in str(info.value)


@pytest.mark.parametrize("timeout", [0.0, -1.0, 0.0004])
def test_a_timeout_of_zero_or_below_is_refused(timeout):
    with pytest.raises(ValueError):
        mcp.MCPClient("http://127.0.0.1:1/mcp", config(timeout))


@pytest.mark.parametrize("url", ["", "ftp://127.0.0.1/mcp", "127.0.0.1:8000/mcp", "http://", "http://a b/mcp",
                                 "file:///etc/passwd", "http://127.0.0.1/mcp\r\nX: 1"])
def test_urls_that_are_not_http_are_refused(url):
    with pytest.raises(ValueError):
        mcp.MCPClient(url)


@pytest.mark.parametrize("argv, text", [([], "empty"), (["/nonexistent/mcp-server"], "could not start"),
                                         (["no-such-program-for-mcp-tests"], "could not start")])
def test_empty_argv_or_failed_spawn_is_an_mcp_error(argv, text):
    kids = children()
    with pytest.raises(mcp.MCPError, match=text):
        mcp.MCPClient(argv)
    assert children().keys() <= kids.keys()


def test_arguments_reach_the_server_literally(tmp_path):
    out = tmp_path / "argv.txt"
    script = "import sys, json; open(sys.argv[1], 'w').write(json.dumps(sys.argv[2:]))"
    tricky = ["a;touch %s" % (tmp_path / "semi"), "$(touch %s)" % (tmp_path / "dollar"),
              "`touch %s`" % (tmp_path / "tick"), "*", "x > %s" % (tmp_path / "redir"), "'\"", ""]
    client = mcp.MCPClient([sys.executable, "-c", script, str(out)] + tricky)
    del client  # waits for the child
    assert json.loads(out.read_text()) == tricky
    assert sorted(p.name for p in tmp_path.iterdir()) == ["argv.txt"]


class _Recorder(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        self.server.seen.append(dict(self.headers))
        if self.server.redirect_to:
            self.send_response(307)
            self.send_header("Location", self.server.redirect_to)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            body = b'{"jsonrpc": "2.0", "id": 1, "error": {"code": -1, "message": "' + TOKEN.encode() + b'"}}'
            self.send_response(401)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def _serve(redirect_to=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    server.seen, server.redirect_to = [], redirect_to
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_redirects_are_not_followed_and_tokens_stay_out_of_errors():
    other = _serve()
    front = _serve("http://127.0.0.1:%d/mcp" % other.server_address[1])
    try:
        cfg = config(5.0, headers=[("Authorization", TOKEN)])
        client = mcp.MCPClient("http://127.0.0.1:%d/mcp?key=query-secret-9" % front.server_address[1], cfg)
        with pytest.raises(mcp.MCPError) as info:
            client.initialize()
        assert "307" in str(info.value)
        assert len(front.seen) == 1 and front.seen[0]["Authorization"] == TOKEN
        assert other.seen == []  # the token never reached the other origin
        for text in (str(info.value), repr(info.value), repr(client), repr(cfg)):
            assert "tok-7d1c9e" not in text and "query-secret-9" not in text
    finally:
        for server in (front, other):
            server.shutdown()
            server.server_close()


def test_connection_errors_do_not_show_the_url_query():
    client = mcp.MCPClient("http://user:pw-secret-3@127.0.0.1:1/mcp?key=query-secret-9", config(5.0))
    with pytest.raises(mcp.MCPError) as info:
        client.initialize()
    assert "query-secret-9" not in str(info.value) and "pw-secret-3" not in str(info.value)


@pytest.mark.parametrize("mode, text", [
    ("bad_json", "not valid JSON"),
    ("bad_utf8", "not valid JSON"),  # the parser refuses text that is not UTF-8
    ("too_deep", "nested deeper"),
    ("too_large", "larger than"),
    ("die", "closed its output and exited with status 3"),
    ("close_output", "closed its output; its process is still running"),
    ("repeat_cursor", "repeated a tools/list cursor"),
    ("endless", "past 1000 pages"),
])
def test_server_messages_that_break_the_rules(mode, text):
    client = mcp.MCPClient(fake_argv(mode))
    client.initialize()
    with pytest.raises(mcp.MCPError, match=text):
        client.get_tool_definitions()
    if mode in ("bad_json", "bad_utf8", "too_deep", "too_large", "die", "close_output"):
        # The stream cannot be trusted past such a message: the session is over.
        with pytest.raises(mcp.MCPError):
            client.list_tools()


def test_server_requests_are_answered_and_notifications_dropped():
    page = mcp.MCPClient(fake_argv("ping_first")).list_tools()
    assert [t.name for t in page.tools] == ["p1:result", "p2:-32601"]
