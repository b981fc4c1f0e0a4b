"""Base classes of Python tools."""
from ._tarvello import ChatTool


def _check_schema(name, parameters):
    # Anything but a dict would reach the model vendor as a JSON string, not
    # as the schema of the tool's arguments.
    if isinstance(parameters, dict):
        return
    hint = "; it is JSON text: pass json.loads(text)" if isinstance(parameters, (str, bytes, bytearray)) else ""
    raise TypeError(f"tool {name!r}: parameters must be a JSON schema as a dict, not "
                    f"{type(parameters).__name__}{hint}")


class Tool:
    """A tool written in Python, run inline on the engine thread that calls it.

    Override ``execute(self, args)``: ``args`` is the decoded JSON arguments of the
    model's call; return the result text (a str, or bytes holding UTF-8 text). Any
    other result fails the call: the model gets a failed tool message naming the
    tool, and a RuntimeWarning says the same. Give the tool to a graph through
    ``ctx._pytools = [...]`` on the ``NodeContext`` passed to ``GraphEngine.compile``.
    """

    def __init__(self, name, description="", parameters=None):
        self.name = name
        self.description = description
        self.parameters = {"type": "object", "properties": {}} if parameters is None else parameters
        _check_schema(name, self.parameters)

    def __getattr__(self, attribute):
        # Reached only when normal lookup failed: a subclass whose __init__
        # never ran Tool's has none of the attributes Tool sets.
        if attribute in ("name", "description", "parameters"):
            raise AttributeError(
                f"{type(self).__name__} has no '{attribute}': its __init__ must call "
                f"super().__init__(name, description, parameters)")
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attribute}'")

    def get_name(self):
        return self.name

    def get_definition(self):
        return ChatTool(self.name, self.description, self.parameters)

    def execute(self, args):
        raise NotImplementedError(f"{type(self).__name__}.execute(args) is not implemented")


class AsyncTool(Tool):
    """A Python tool whose ``execute`` runs on the tool thread pool.

    Several calls of one assistant message then proceed at once where ``execute``
    lets the GIL go (blocking I/O, sleeping); ``execute`` stays a plain ``def``. The
    pool has ``TARVELLO_TOOL_THREADS`` threads (1 to 1024; 32 otherwise), fixed when
    it is first used.
    """
