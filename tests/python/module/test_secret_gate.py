"""No message the module raises shows a secret: an argument mismatch names
each argument's type, never its value, for every function, method,
constructor and property the module binds (a test walks them all, so one
added later is held to it too), and credentials the caller handed the module
are taken out of any message that quotes them, whatever its encoding."""
import inspect
import json
import traceback
import urllib.parse

import pytest

from tarvello_engine import _tarvello as t

SECRET = "sk-live-S3cretCanary-0123456789"
PASSWORD = "Pw-S3cretCanary-42"
PG_URI = "postgresql://app:%s@127.0.0.1:1/prod" % PASSWORD
PROBE = "no_such_argument_"


class Leaky:
    """An argument whose every printed form is the secret."""

    def __repr__(self):
        return SECRET

    __str__ = __repr__


def shown(error):
    """Everything a user sees of an exception: message, repr, traceback."""
    return "\n".join([str(error), repr(error)] + traceback.format_exception(type(error), error, error.__traceback__))


def assert_hidden(error, *secrets):
    text = shown(error)
    for secret in secrets or (SECRET,):
        assert secret not in text, text


def _ours(function):
    # A function of the binding library: a builtin whose self is its record.
    return inspect.isbuiltin(function) and type(getattr(function, "__self__", None)).__name__ == "PyCapsule"


def bound_callables():
    """(name, callable) of every function, method, static method, property
    accessor and constructor bound in the module and its submodules."""
    found, seen = [], set()

    def visit(owner, prefix):
        if id(owner) in seen:
            return
        seen.add(id(owner))
        for name, value in vars(owner).items():
            where = "%s.%s" % (prefix, name)
            if isinstance(value, property):
                found.extend((where + "." + a, f) for a, f in (("fget", value.fget), ("fset", value.fset)) if _ours(f))
            elif inspect.ismodule(value) and value.__name__.startswith(t.__name__):
                visit(value, where)
            elif inspect.isclass(value) and type(value).__name__ == "pybind11_type":
                if value.__module__.startswith(t.__name__):
                    found.append((where, value))
                    visit(value, where)
            else:
                function = value.__func__ if isinstance(value, staticmethod) else getattr(value, "__func__", value)
                if _ours(function):
                    found.append((where, function))

    visit(t, "_tarvello")
    return found


def test_every_bound_callable_names_types_not_values():
    callables = bound_callables()
    assert len(callables) > 1000  # the walk reached the classes, submodules and properties
    mismatches = 0
    for name, function in callables:
        try:
            result = function(**{PROBE: Leaky()})
        except TypeError as error:
            assert_hidden(error)
            if "Invoked with:" in str(error):
                mismatches += 1
                assert PROBE + "=<Leaky>" in str(error), (name, str(error))
        else:  # an operator that matches nothing gives the other operand its turn
            assert result is NotImplemented, name
    assert mismatches > 1000


def test_callables_made_at_run_time_pass_the_gate():
    transport = t.ProviderTransportOptions()
    transport.resolve = lambda host: [host]
    resolve = transport.resolve
    assert resolve("h") == ["h"]
    with pytest.raises(TypeError) as info:
        resolve(Leaky())
    assert_hidden(info.value)
    assert "Invoked with: <Leaky>" in str(info.value)


def descriptor():
    return t.load_provider_descriptor(json.dumps(
        {"id": "v", "family": "openai.chat", "revision": 1, "base_url": "http://127.0.0.1:1/v1"}))


def headers_config(headers):
    config = t.mcp.MCPClientConfig()
    config.headers = headers
    return config


def set_attr(obj, name, value):
    setattr(obj, name, value)


TOKEN_URL = "http://agent:%s@127.0.0.1:1/rpc?token=%s" % (PASSWORD, SECRET)


# Every constructor and method that takes a URI, key, token or header, with a
# secret beside a wrong-typed, missing-typed or misspelt argument.
@pytest.mark.parametrize("call", [
    lambda: t.PostgresCheckpointStore(PG_URI, pool_size="4"),
    lambda: t.PostgresCheckpointStore(PG_URI, pool_sise=4),
    lambda: t.PostgresCheckpointStore(PG_URI, -1),
    lambda: t.ProviderRuntimeOptions(api_key=SECRET, default_timeout_ms="30000"),
    lambda: t.ProviderRuntimeOptions(SECRET, 1000, None),
    lambda: t.ProviderRuntimeOptions(api_kye=SECRET),
    lambda: set_attr(t.ProviderRuntimeOptions(SECRET), "workers", -1),
    lambda: t.SchemaProvider(descriptor(), t.ProviderRuntimeOptions(SECRET), SECRET),
    lambda: t.SchemaProvider(descriptor(), options=t.ProviderRuntimeOptions(SECRET), defaults=SECRET),
    lambda: headers_config([("Authorization", "Bearer " + SECRET, 3)]),
    lambda: headers_config({"Authorization": "Bearer " + SECRET}),
    lambda: headers_config([("Authorization", "Bearer " + SECRET), ("x-team", None)]),
    lambda: t.mcp.MCPClient(TOKEN_URL, t.mcp.MCPClientConfig(), 5),
    lambda: t.mcp.MCPClient(server_url=TOKEN_URL, confg=t.mcp.MCPClientConfig()),
    lambda: t.mcp.MCPClient([TOKEN_URL, 5]),
    lambda: t.a2a.A2AClient(TOKEN_URL, 5),
    lambda: t.a2a.A2AClient(base_ur1=TOKEN_URL),
    lambda: t.a2a.A2AClient("http://127.0.0.1:1/").set_authorization_header("Bearer " + SECRET, 2),
    lambda: t.a2a.A2AClient("http://127.0.0.1:1/").set_authorization_header(value="Bearer " + SECRET),
    lambda: t.load_provider_descriptor_with_environment_headers("{}", overrides=[("x-api-key", SECRET, 1)]),
], ids=lambda _: "")
def test_secret_beside_a_mistaken_argument_is_never_shown(call):
    with pytest.raises(TypeError) as info:
        call()
    assert_hidden(info.value, SECRET, PASSWORD)
    assert "Invoked with:" in str(info.value) and "<" in str(info.value).rsplit("Invoked with:", 1)[1]


def test_the_list_of_signatures_stays():
    with pytest.raises(TypeError) as info:
        t.PostgresCheckpointStore(PG_URI, pool_size="4")
    message = str(info.value)
    assert message.startswith("__init__(): incompatible constructor arguments. The following argument types are "
                              "supported:\n    1. tarvello_engine._tarvello.PostgresCheckpointStore(conn_str: str, "
                              "pool_size: int = 8)\n")
    assert message.endswith("\nInvoked with: <str>; kwargs: pool_size=<str>")


@pytest.mark.parametrize("value, described", [
    ([("a", "b", 3)], "<list[tuple[str, str, int]]>"),
    ({"k": [1, "x"]}, "<dict[str, list[int | str]]>"),
    ([{}], "<list[dict]>"),
    ((None, 1.5), "<tuple[NoneType, float]>"),
])
def test_containers_show_the_types_they_hold(value, described):
    with pytest.raises(TypeError) as info:
        headers_config(value)
    assert str(info.value).endswith("Invoked with: <tarvello_engine._tarvello.mcp.MCPClientConfig>, " + described)


def _encodings(secret):
    every_byte = "".join("%%%02X" % b for b in secret.encode())
    return [secret, every_byte, every_byte.lower(), urllib.parse.quote(every_byte)]


@pytest.mark.parametrize("form", range(4), ids=["as-given", "every-byte", "lower-hex", "twice"])
def test_registered_credentials_leave_no_message(form):
    # A key handed to the module is taken out of any message the module
    # raises afterwards, here one that quotes the caller's text back.
    key = "sk-registered-%d-0123456789" % form
    t.ProviderRuntimeOptions(api_key=key)
    quoted = _encodings(key)[form]
    source = json.dumps({"id": "v", "family": quoted, "revision": 1, "base_url": "http://h"})
    with pytest.raises(ValueError) as info:
        t.load_provider_descriptor(source)
    assert_hidden(info.value, key, quoted)
    assert "[redacted]" in str(info.value)


def test_connection_password_leaves_no_message():
    with pytest.raises(RuntimeError) as info:
        t.PostgresCheckpointStore(PG_URI, pool_size=1)
    assert_hidden(info.value, PASSWORD)
    # Registered: a later message quoting it is redacted too.
    with pytest.raises(ValueError) as info:
        t.load_provider_descriptor(json.dumps({"id": "v", "family": PASSWORD, "revision": 1, "base_url": "http://h"}))
    assert PASSWORD not in str(info.value) and "[redacted]" in str(info.value)


def test_a_callers_own_exception_comes_back_untouched():
    key = "sk-caller-own-0123456789"
    t.ProviderRuntimeOptions(api_key=key)
    raised = ValueError("my own text " + key)

    def resolver(host):
        raise raised

    transport = t.ProviderTransportOptions()
    transport.resolve = resolver
    with pytest.raises(ValueError) as info:
        transport.resolve("h")
    assert info.value is raised and str(info.value) == "my own text " + key


@pytest.mark.asyncio
async def test_a_failure_delivered_to_an_awaitable_passes_the_gate():
    import tarvello_engine as te

    key = "sk-awaited-0123456789"
    t.ProviderRuntimeOptions(api_key=key)
    engine = te.GraphEngine.compile({"nodes": {}, "edges": [{"from": te.START_NODE, "to": te.END_NODE}]},
                                    te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError) as info:
        await engine.resume_async(key, 1)
    assert_hidden(info.value, key)
    assert "thread '[redacted]'" in str(info.value)
