"""Programs: a JavaScript program compiled once, then run through a local program host,
with a human approval step.

The JavaScript runs only at compile time, inside a sandbox: it declares two graphs (cores)
and a plan. The host admits the compiled bundle as a version, activates it and runs it;
the `approve` node pauses the run with `NodeInterrupt`, and `host.resume` continues it.
"""
import tarvello_engine as te

PROGRAM = """
const draft = program.graph("draft")
  .channel("notes", { reducer: "append", default: [] })
  .node("outline", "outline", { sections: 3 })
  .node("write", "write")
  .chain(START, "outline", "write", END);

const review = program.graph("review")
  .channel("notes", { reducer: "append", default: [] })
  .node("approve", "approve")
  .chain(START, "approve", END);

program.core("draft", draft);
program.core("review", review);
program.run("draft", { notes: [`topic: ${"release notes"}`] });
program.run("review", program.previous);
program.output(program.previous);
"""


class Outline(te.GraphNode):
    def __init__(self, name, sections):
        super().__init__(name)
        self.sections = sections

    def run(self, input):
        return [te.ChannelWrite("notes", [f"outline with {self.sections} sections"])]


class Write(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("draft", " / ".join(input.state.get("notes")))]


class Approve(te.GraphNode):
    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            raise te.NodeInterrupt("publish this draft?", {"draft": input.state.get("draft")})
        return [te.ChannelWrite("published", answer == "yes")]


def main():
    te.NodeFactory.register_type("outline", lambda name, config, ctx: Outline(name, config.get("sections", 1)))
    te.NodeFactory.register_type("write", lambda name, config, ctx: Write(name))
    te.NodeFactory.register_type("approve", lambda name, config, ctx: Approve(name))

    snapshot = (te.ProgramRegistryBuilder()
                .add_registered_node("outline", "1.0.0", "sha256:outline-v1")
                .add_registered_node("write", "1.0.0", "sha256:write-v1")
                .add_registered_node("approve", "1.0.0", "sha256:approve-v1")
                .build())
    print(f"registry: {snapshot.fingerprint[:23]}...")

    ceiling = te.ProgramRunBudget()
    ceiling.wall_time_ms = 60_000
    ceiling.max_core_steps = 100
    host = te.LocalProgramHost(snapshot, "docs-team", ceiling)

    source = te.ProgramSource.from_javascript("release_notes.js", PROGRAM)
    version = host.compile_admit(source, te.ProgramRunBudget())
    print(f"admitted: {version.id[:24]}... ({version.execution_guarantee.name})")
    print(f"activate: {host.activate(version, 0).name}")

    activation, handle = host.start_active({}, te.ProgramRunBudget())
    paused = handle.wait()
    print(f"run:      {paused.status.name} at {paused.interrupt.core_node!r} "
          f"asking {paused.interrupt.value}")

    done = host.resume(paused.run_id, "yes").wait()
    print(f"resume:   {done.status.name}, published={done.output['published']}")
    print(f"          trace: {' -> '.join(done.execution_trace)}")
    print(f"          {done.usage.core_steps} core steps, {done.usage.program_operations} plan operations")


if __name__ == "__main__":
    main()
