import pytest

import tarvello_engine as te


class Echo(te.GraphNode):
    """Appends its config's "say" (or its name) to the channel "log"."""

    def __init__(self, name, config):
        super().__init__(name)
        self.say = config.get("say", name)

    def run(self, input):
        return [te.ChannelWrite("log", [self.say])]


@pytest.fixture
def echo_type(unique):
    name = unique("echo")
    te.NodeFactory.register_type(name, lambda node_name, config, ctx: Echo(node_name, config))
    return name


@pytest.fixture
def snapshot(echo_type):
    """A snapshot holding the echo node type; compiled programs name it as ECHO."""
    return te.ProgramRegistryBuilder().add_registered_node(echo_type, "1.0.0", "sha256:echo").build()


@pytest.fixture
def compile_js(snapshot, echo_type):
    compiler = te.ProgramCompiler(snapshot)

    def compile(text, source_id="program.js", budget=None):
        return compiler.compile(te.ProgramSource.from_javascript(source_id, text.replace("ECHO", echo_type)),
                                budget)

    return compile
