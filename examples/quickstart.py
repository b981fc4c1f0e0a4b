"""Quickstart: a graph of Python nodes with a fan-out and a human approval step.

START -> plan -> 4 x Send -> worker -> join -> approve -> END

`plan` fans out one `worker` per city with `Send`; the workers' results meet in an
"append" channel; `join` summarises; `approve` pauses the run with `NodeInterrupt` until
`engine.resume(thread_id, answer)`. Every super-step is checkpointed, so the thread's
history can be read back.

The engine has a pool of 4 workers. Python nodes take turns on the GIL, so the pool runs
them side by side only while they wait: each worker here waits 0.2 s for its "lookup"
(time.sleep lets the GIL go, as I/O does), so the four lookups overlap and the run
reports the threads they ran on (usually 4; a node that never waits runs on 1).
"""
import threading
import time

import tarvello_engine as te

CITIES = ["Lisbon", "Oslo", "Nairobi", "Lima"]


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"city": city}) for city in CITIES]


class Worker(te.GraphNode):
    def run(self, input):
        city = input.state.get("city")
        time.sleep(0.2)  # a slow lookup: the GIL is free meanwhile
        forecast = {"Lisbon": 19, "Oslo": -2, "Nairobi": 24, "Lima": 17}[city]
        return [te.ChannelWrite("results", [{"city": city, "c": forecast,
                                              "thread": threading.current_thread().name}])]


class Join(te.GraphNode):
    def run(self, input):
        results = sorted(input.state.get("results"), key=lambda r: r["c"], reverse=True)
        warmest = results[0]["city"]
        return [te.ChannelWrite("summary", f"{len(results)} forecasts; warmest is {warmest}")]


class Approve(te.GraphNode):
    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            raise te.NodeInterrupt("publish the summary?", {"summary": input.state.get("summary")})
        return [te.ChannelWrite("published", answer == "yes")]


def main():
    # Process-wide node types; a GraphRegistry passed to compile() scopes them to one engine.
    for type_name, cls in [("plan", Plan), ("worker", Worker), ("join", Join), ("approve", Approve)]:
        te.NodeFactory.register_type(type_name, lambda name, config, ctx, cls=cls: cls(name))

    definition = {
        "name": "forecast_digest",
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {name: {"type": name} for name in ["plan", "worker", "join", "approve"]},
        "edges": [
            {"from": te.START_NODE, "to": "plan"},
            {"from": "worker", "to": "join"},
            {"from": "join", "to": "approve"},
            {"from": "approve", "to": te.END_NODE},
        ],
    }
    report = te.validate(definition)
    # Workers are reached by Send only, which the static checks can only warn about.
    print(f"validate: {'clean' if report else 'errors'}, {len(report.warnings())} warning(s) "
          f"({', '.join(sorted({d.code for d in report.warnings()}))})")

    engine = te.GraphEngine.compile(definition, te.NodeContext(), te.InMemoryCheckpointStore())
    engine.set_worker_count(4)

    first = engine.run(te.RunConfig(thread_id="digest-1"))
    print(f"run:      interrupted={first.interrupted} at {first.interrupt_node!r} "
          f"asking {first.interrupt_value}")
    workers = {r["thread"] for r in first.output["channels"]["results"]}
    print(f"          {len(first.output['channels']['results'])} worker results, "
          f"the lookups ran on {len(workers)} thread(s)")

    done = engine.resume("digest-1", "yes")
    print(f"resume:   status={done.status.name} published={done.output['channels']['published']}")
    print("          trace:", " -> ".join(done.execution_trace))

    print("history (newest first):")
    for checkpoint in engine.get_state_history("digest-1"):
        print(f"  step {checkpoint.step:>2}  {checkpoint.interrupt_phase.name:<13} next={checkpoint.next_nodes}")


if __name__ == "__main__":
    main()
