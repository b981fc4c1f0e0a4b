"""Base classes of Python graph nodes."""


class NodeInterrupt(Exception):
    """Raise from ``run(input)`` to pause the run for a human's answer.

    ``reason`` is the interrupt's text and ``value`` (any JSON-shaped object) what
    the caller sees as ``RunResult.interrupt_value``. ``engine.resume(thread_id,
    answer)`` runs the node again with ``input.ctx.resume_value == answer``.
    """

    def __init__(self, reason="", value=None):
        super().__init__(reason)
        self.reason = reason
        self.value = value


class GraphNode:
    """A graph node written in Python.

    Override ``run(self, input)`` (a plain ``def``): read ``input.state`` and
    ``input.ctx`` and return a list of ``ChannelWrite`` (or a ``NodeResult``, a
    ``Command``, a ``Send``, or None, which writes nothing). A node factory registered with ``NodeFactory.register_type`` or
    ``GraphRegistry.register_type`` is called as ``factory(name, config, ctx)`` and
    returns an instance.
    """

    def __init__(self, name=""):
        self.name = name

    def get_name(self):
        return self.name

    def run(self, input):
        raise NotImplementedError(f"{type(self).__name__}.run(input) is not implemented")
