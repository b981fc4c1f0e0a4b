"""Secrets in the URL of an MCP or A2A client (a password in its user
information, query values) never show in an error, whole or in part: not as
sent, not decoded, not as the Basic credentials made of them, wherever the
peer's echo falls against the cut of its text. Messages are redacted once
and only where a secret is: a URL's user name alone garbles nothing."""
import base64
import itertools
import sys

import pytest

from mcp_helpers import PEERS, config
from tarvello_engine._tarvello import a2a, mcp

sys.path.insert(0, str(PEERS))
from mcp_hostile_http import HostileProcess  # noqa: E402

USER, PASSWORD = "agent", "PwCanary7319x"
QUERY = "key=CANA%2BRYENC22&other=CanaryPlusPart+x33"
CANARIES = [PASSWORD, base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode(),
            "CANA%2BRYENC22", "CANA+RYENC22", "CanaryPlusPart+x33", "CanaryPlusPart x33"]
# What the peers echo, and how long it is.
ECHOES = {"auth": len("Basic ") + len(CANARIES[1]), "basic": len(USER) + 1 + len(PASSWORD),
          "query": len(QUERY), "pct": len(QUERY) - 2, "plus": len(QUERY) - 2}
_ids = itertools.count()


@pytest.fixture(scope="module")
def hostile():
    with HostileProcess() as peer:
        yield peer


def with_user_info(base_url, user_info):
    return base_url.replace("http://", "http://%s@" % user_info)


def pieces(text, size=6):
    return {text[i:i + size] for i in range(len(text) - size + 1)}


def assert_no_canary(messages):
    shown = "\n".join(messages)
    leaked = {p for canary in CANARIES for p in pieces(canary) if p in shown}
    assert not leaked, shown


def offsets(what, cut, before=0):
    """Paddings that put the echo just before, across and just after the cut
    (and `before` bytes further ahead)."""
    return range(cut - ECHOES[what] - 1 - before, cut + 2)


@pytest.mark.parametrize("what", sorted(ECHOES))
def test_mcp_errors_never_show_a_secret_of_the_url(hostile, what):
    url = "%s/echo/mcp?%s" % (with_user_info(hostile.base_url, "%s:%s" % (USER, PASSWORD)), QUERY)
    client = mcp.MCPClient(url, config(10))
    client.initialize()
    messages = []
    for pad in offsets(what, 500):
        with pytest.raises(mcp.MCPError) as info:
            client.call_tool("%s:%d" % (what, pad))
        messages.append(str(info.value))
    assert all("[redacted]" in m or m.endswith("...") for m in messages)
    # The echo in a body that is not JSON: a parser's message would quote it,
    # after some words of its own, so the cut falls earlier in the echo.
    for pad in offsets(what, 500, before=200):
        with pytest.raises(mcp.MCPError, match="not valid JSON") as info:
            client.call_tool("%s:%d:raw" % (what, pad))
        messages.append(str(info.value))
    assert_no_canary(messages)


@pytest.mark.parametrize("what", sorted(ECHOES))
def test_a2a_errors_never_show_a_secret_of_the_url(fault_agent, what):
    # Without a card the base URL itself is the endpoint, user information and all.
    base = "%s/nocard/c%d?%s" % (with_user_info(fault_agent.base_url, "%s:%s" % (USER, PASSWORD)), next(_ids), QUERY)
    client = a2a.A2AClient(base)
    client.set_timeout(10)
    messages = []
    for pad in offsets(what, 1024):
        text = "echo:%s:%d" % (what, pad)
        for call in (lambda: client.send_message(text), lambda: client.send_message_stream(text, lambda e: None)):
            with pytest.raises(a2a.A2ARpcError) as info:
                call()
            assert info.value.code == -32001
            messages.append(str(info.value))
    assert_no_canary(messages)


def test_a_user_name_alone_garbles_no_message():
    # A one-letter user name is no secret to hunt through the text.
    with pytest.raises(mcp.MCPError) as info:
        mcp.MCPClient("http://u:pw@127.0.0.1:1/mcp", config(5)).initialize()
    assert str(info.value).startswith("MCP HTTP request failed: request to http://127.0.0.1:1/mcp failed: ")
    assert "[redacted]" not in str(info.value) and "connect" in str(info.value)
    client = a2a.A2AClient("http://u:pw@127.0.0.1:1/")
    client.set_timeout(5)
    with pytest.raises(RuntimeError) as info:
        client.send_message("hi")
    assert "[redacted]" not in str(info.value) and "connect" in str(info.value)


def test_a_secret_is_redacted_once(hostile):
    # A query value that "[redacted]" itself contains: a second pass would
    # take the marker apart.
    client = mcp.MCPClient("%s/echo/mcp?k=redacted" % hostile.base_url, config(10))
    with pytest.raises(mcp.MCPError) as info:
        client.call_tool("query:0")
    assert str(info.value) == "MCP error -32001: [redacted]"
