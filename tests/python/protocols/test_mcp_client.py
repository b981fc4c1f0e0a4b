"""The MCP client against the official SDK's server, over stdio and over
streamable HTTP (event-stream and JSON answers)."""
import json
import threading

import pytest

import tarvello_engine as te
from tarvello_engine._tarvello import mcp

NAMES = ["echo", "add", "fail", "rpc_error", "slow", "meet", "meet_too", "whoami", "resume"]


def test_handshake_pages_and_calls(make_client):
    client = make_client()
    assert not client.is_initialized()
    assert client.initialize() is True
    assert client.initialize("again") is True  # idempotent
    assert client.is_initialized()
    init = client.get_initialize_result()
    assert init.protocol_version == "2025-11-25"
    assert init.server_info["name"] == "tarvello-test-peer"
    assert init.instructions == "Test tools for the MCP client."
    assert "tools" in init.capabilities
    assert init.capabilities is not init.capabilities  # a new dict on every read

    first = client.list_tools()
    assert [t.name for t in first.tools] == NAMES[:3]
    assert first.next_cursor == "3"
    assert [t.name for t in client.list_tools(None).tools] == NAMES[:3]
    second = client.list_tools(first.next_cursor)
    assert [t.name for t in second.tools] == NAMES[3:6]
    last = client.list_tools(second.next_cursor)
    assert last.next_cursor is None and [t.name for t in last.tools] == NAMES[6:]
    assert [d.name for d in client.get_tool_definitions()] == NAMES

    add = first.tools[1]
    assert (add.title, add.description) == ("Adder", "Adds two numbers")
    assert add.output_schema == {"type": "object", "properties": {"sum": {"type": "number"}}}
    assert add.annotations == {"readOnlyHint": True}
    assert add.meta == {"origin": "peer"}
    assert add.raw["name"] == "add" and first.tools[0].output_schema is None
    del first  # a view keeps its page alive
    assert add.name == "add"

    assert client.call_tool("add", {"a": 2, "b": 3}) == {
        "content": [{"type": "text", "text": "5"}], "isError": False, "structuredContent": {"sum": 5}}
    result = client.call_tool_result("add", {"a": 2, "b": 3})
    assert (result.is_error, result.structured_content, result.content[0]["text"]) == (False, {"sum": 5}, "5")


@pytest.mark.parametrize("arguments, text", [(None, "{}"), ({"n": 1}, '{"n": 1}'), ({}, "{}")])
def test_call_arguments(make_client, arguments, text):
    client = make_client()
    assert client.call_tool("echo", arguments)["content"][0]["text"] == text


def test_call_tool_without_arguments_sends_an_empty_object(make_client):
    assert make_client().call_tool("echo")["content"][0]["text"] == "{}"


def test_errors_stay_data_or_raise(make_client):
    client = make_client()
    failed = client.call_tool_result("fail")
    assert failed.is_error is True and failed.content[0]["text"] == "the tool failed"
    assert client.call_tool("fail")["isError"] is True
    with pytest.raises(mcp.MCPError, match="-32001: refused by the peer"):
        client.call_tool("rpc_error")
    with pytest.raises(mcp.MCPError, match="-32602"):
        client.call_tool("echo", [])  # an empty JSON array: the server refuses it
    # The connection is still good after a JSON-RPC error.
    assert client.call_tool("add", {"a": 1, "b": 1})["structuredContent"] == {"sum": 2}


@pytest.mark.parametrize("make_client", ["http", "http-json"], indirect=True)
def test_request_timeout_on_the_slow_tool(make_client):
    client = make_client(timeout=0.5)
    client.initialize()
    with pytest.raises(mcp.MCPError, match="timed out after 500 ms"):
        client.call_tool("slow", {"seconds": 30})
    assert client.call_tool("echo", {"after": 1})["content"][0]["text"] == '{"after": 1}'


def test_calls_from_two_threads_overlap(make_client):
    client = make_client()
    client.initialize()
    answers = {}

    def call(name):
        answers[name] = client.call_tool(name, {"count": 2, "seconds": 20})["content"][0]["text"]

    threads = [threading.Thread(target=call, args=(name,)) for name in ("meet", "meet_too")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == {"meet": "met", "meet_too": "met"}


def test_tools(make_client):
    client = make_client()
    tools = client.get_tools()
    assert [t.get_name() for t in tools] == NAMES
    assert all(isinstance(t, mcp.MCPTool) and isinstance(t, te._tarvello.Tool) for t in tools)
    assert client.get_tools()[0] is not tools[0]
    add = tools[1]
    chat = add.get_definition()
    assert (chat.name, chat.description) == ("add", "Adds two numbers")
    assert chat.parameters["required"] == ["a", "b"]
    definition = add.get_mcp_definition()
    assert definition.output_schema["properties"] == {"sum": {"type": "number"}}
    assert add.execute_result({"a": 1, "b": 4}).structured_content == {"sum": 5}
    assert tools[2].execute_result().is_error is True
    with pytest.raises(mcp.MCPError, match="refused by the peer"):
        tools[3].execute_result()
    # The definition view keeps its tool alive.
    del tools, add
    assert definition.name == "add"


def test_config_is_copied_into_the_client(http_peer):
    cfg = mcp.MCPClientConfig()
    cfg.request_timeout = 0.5
    client = mcp.MCPClient(http_peer.url, cfg)
    cfg.request_timeout = 60.0
    with pytest.raises(mcp.MCPError, match="timed out after 500 ms"):
        client.call_tool("slow", {"seconds": 30})


def test_configured_headers_reach_the_server(http_peer):
    cfg = mcp.MCPClientConfig()
    cfg.headers = [("Authorization", "Bearer abc123"), ("X-Extra", "yes")]
    answer = mcp.MCPClient(http_peer.url, cfg).call_tool("whoami")
    assert answer["content"][0]["text"] == "Bearer abc123"


def test_wrong_argument_types():
    with pytest.raises(TypeError):
        mcp.MCPClient(42)
    with pytest.raises(TypeError):
        mcp.MCPClient("http://127.0.0.1:1/mcp", "not a config")
    with pytest.raises(TypeError):
        mcp.MCPClient(["python", 3])
    client = mcp.MCPClient("http://127.0.0.1:1/mcp")
    with pytest.raises(TypeError):
        client.call_tool(42)


def test_unreachable_server_is_an_mcp_error():
    cfg = mcp.MCPClientConfig()
    cfg.request_timeout = 5.0
    client = mcp.MCPClient("http://127.0.0.1:1/mcp", cfg)
    with pytest.raises(mcp.MCPError):
        client.initialize()
    assert not client.is_initialized()


def test_arguments_that_json_cannot_hold_fail_before_the_call(http_peer):
    client = mcp.MCPClient(http_peer.url)
    loop = []
    loop.append(loop)
    with pytest.raises(Exception) as info:
        client.call_tool("echo", {"x": loop})
    assert not isinstance(info.value, mcp.MCPError)
    assert json.loads(client.call_tool("echo", {"ok": True})["content"][0]["text"]) == {"ok": True}
