"""The mcp submodule's surface: its registration, MCPClientConfig's
conversions, and the read-only records."""
import datetime
import math

import pytest

import tarvello_engine as te
from tarvello_engine._tarvello import mcp

td = datetime.timedelta


def test_submodule_and_exception():
    assert te._tarvello.mcp is mcp
    assert mcp.__name__ == "tarvello_engine._tarvello.mcp"
    assert mcp.__doc__.startswith("MCP (Model Context Protocol) client \u2014 connect")
    assert mcp.MCPError.__bases__ == (RuntimeError,)
    assert mcp.MCPError.__module__ == "tarvello_engine._tarvello.mcp"
    assert issubclass(mcp.MCPTool, te._tarvello.Tool)
    for name in ["MCPError", "MCPClientConfig", "InitializeResult", "ToolDefinition", "ListToolsPage",
                 "CallToolResult", "MCPTool", "MCPClient"]:
        assert hasattr(mcp, name)


def test_docstrings():
    assert mcp.MCPClient.__doc__.splitlines() == [
        "Client for an MCP server.",
        "",
        "Two transports:",
        "",
        '  MCPClient("http://localhost:8000/mcp")    # HTTP',
        '  MCPClient(["python", "server.py"])        # stdio, spawns a subprocess',
        "",
        "The subprocess is terminated when the last reference to the session is dropped \u2014 which is the client, "
        "or any tool it produced.",
    ]
    assert mcp.MCPTool.__doc__.split("\n\n")[1].startswith("It is a C++ AsyncTool \u2014 it genuinely suspends.")
    assert '{"content": [{"type": "text", "text": ...}]}.' in mcp.MCPClient.call_tool.__doc__
    assert "Tool-level isError remains data" in mcp.MCPClient.call_tool_result.__doc__
    assert mcp.MCPClientConfig.headers.__doc__.startswith("Static HTTP headers as (name, value) pairs.")


@pytest.mark.parametrize("cls", [mcp.InitializeResult, mcp.ToolDefinition, mcp.ListToolsPage,
                                 mcp.CallToolResult, mcp.MCPTool])
def test_records_and_tools_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_config_defaults():
    cfg = mcp.MCPClientConfig()
    assert cfg.request_timeout == td(seconds=30)
    assert cfg.headers == []


@pytest.mark.parametrize("value, expected", [
    (td(days=1, milliseconds=5), td(days=1, milliseconds=5)),
    (td(microseconds=999), td(0)),
    (td(microseconds=1500), td(milliseconds=1)),
    (td(microseconds=-1), td(0)),
    (2.5, td(seconds=2.5)),
    (-1.5, td(seconds=-1.5)),
    (0.0009, td(0)),
    (30.0, td(seconds=30)),
    (td.max, td(days=999999999, hours=23, minutes=59, seconds=59, milliseconds=999)),
])
def test_request_timeout_conversions(value, expected):
    cfg = mcp.MCPClientConfig()
    cfg.request_timeout = value
    assert cfg.request_timeout == expected


@pytest.mark.parametrize("value, error", [
    (5, TypeError), ("5", TypeError), (None, TypeError),
    (math.nan, ValueError), (math.inf, ValueError), (-math.inf, ValueError), (1e300, ValueError),
])
def test_request_timeout_refusals_keep_the_old_value(value, error):
    cfg = mcp.MCPClientConfig()
    cfg.request_timeout = 4.0
    with pytest.raises(error):
        cfg.request_timeout = value
    assert cfg.request_timeout == td(seconds=4)


def test_headers_conversion():
    cfg = mcp.MCPClientConfig()
    cfg.headers = [("A", "1"), ["B", "2"]]
    assert cfg.headers == [("A", "1"), ("B", "2")]
    for bad in [[("A",)], "AB", [("A", 1)]]:
        with pytest.raises(TypeError):
            cfg.headers = bad
        assert cfg.headers == [("A", "1"), ("B", "2")]
    read = cfg.headers
    read.append(("C", "3"))
    assert len(cfg.headers) == 2
