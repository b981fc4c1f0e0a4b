"""CheckpointStore from Python: the base, a Python subclass the engine writes to,
the in-memory store."""
import threading
import weakref

import pytest

import tarvello_engine as te


class DictStore(te.CheckpointStore):
    def __init__(self):
        super().__init__()
        self.saved = []

    def save(self, checkpoint):
        self.saved.append(checkpoint)

    def load_latest(self, thread_id):
        mine = [c for c in self.saved if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return next((c for c in self.saved if c.id == checkpoint_id), None)

    def list(self, thread_id, limit):
        return tuple(reversed([c for c in self.saved if c.thread_id == thread_id]))[: max(limit, 0)]

    def delete_thread(self, thread_id):
        self.saved = [c for c in self.saved if c.thread_id != thread_id]


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", input.state.get("out") + 1)]


def test_python_store_receives_the_run_checkpoints(node_type, chain, channel):
    store = DictStore()
    definition = {**chain(node_type(Writer), node_type(Writer)), "channels": {"out": {"default": 0}}}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    assert engine._pycheckpointstore is store
    result = engine.run(te.RunConfig("p1"))
    assert store.saved and all(c.thread_id == "p1" for c in store.saved)
    phases = [c.interrupt_phase for c in store.saved]
    assert phases[0] == te.CheckpointPhase.Before and phases[-1] == te.CheckpointPhase.Completed
    assert result.checkpoint_id == store.saved[-1].id
    assert channel(engine.get_state("p1"), "out") == 2  # read back through the Python store
    assert [c.id for c in engine.get_state_history("p1")] == [c.id for c in reversed(store.saved)]


def _read(checkpoint):
    """All a store can read of a checkpoint but what differs from run to run."""
    c = checkpoint
    metadata = {k: v for k, v in c.metadata.items() if k != "run_id"}
    return (c.thread_id, c.channel_values, c.channel_versions, c.current_node, c.next_nodes, c.interrupt_phase,
            c.barrier_state, metadata, c.step, c.schema_version)


class Reader(DictStore):
    """Reads each checkpoint whole; keeps the object itself, weakly or not at all as `keep` says."""

    def __init__(self, keep):
        super().__init__()
        self.keep, self.read, self.kept = keep, [], []

    def save(self, checkpoint):
        self.read.append((checkpoint.id, checkpoint.parent_id, _read(checkpoint)))
        index = len(self.read) - 1
        if self.keep == "weakly":
            self.kept.append((index, weakref.ref(checkpoint)))
        elif self.keep == "every other" and index % 2:
            self.kept.append((index, lambda c=checkpoint: c))


@pytest.mark.parametrize("keep", ["nothing", "weakly", "every other"])
def test_a_store_reads_every_checkpoint_whole_whatever_it_keeps(node_type, chain, keep):
    definition = {**chain(*[node_type(Writer)] * 3), "channels": {"out": {"default": 0}}}
    keeping, reader = DictStore(), Reader(keep)
    for store in (keeping, reader):
        te.GraphEngine.compile(definition, te.NodeContext(), store).run(te.RunConfig("r"))
    assert [read for _, _, read in reader.read] == [_read(c) for c in keeping.saved]
    ids = [i for i, _, _ in reader.read]
    assert len(set(ids)) == len(ids) and [p for _, p, _ in reader.read[1:]] == ids[:-1]
    # An object Python still reaches is never filled again by a later save.
    for index, ref in reader.kept:
        c = ref()
        assert c is None or (c.id, c.parent_id, _read(c)) == reader.read[index]


class SlotStore(DictStore):
    """No __dict__ and no weak references on its objects."""
    __slots__ = ()


def _instance_save(store):
    store.save = lambda checkpoint: store.saved.append(checkpoint)  # an attribute of the object, not its class
    return store


@pytest.mark.parametrize("make", [SlotStore, lambda: _instance_save(DictStore())], ids=["slots", "instance attribute"])
def test_a_store_of_any_shape_receives_every_checkpoint(node_type, chain, make):
    store = make()
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext(), store)
    for _ in range(3):
        engine.run(te.RunConfig("s", input={"out": 0}))
    assert store.saved and [c.id for c in engine.get_state_history("s", 100)] == [c.id for c in reversed(store.saved)]


def test_a_save_replaced_on_the_class_between_runs_is_the_one_called(node_type, chain):
    class Swapped(DictStore):
        pass

    store = Swapped()
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext(), store)
    engine.run(te.RunConfig("a", input={"out": 0}))
    first = len(store.saved)
    Swapped.save = lambda self, checkpoint: self.saved.append(("replaced", checkpoint.id))
    engine.run(te.RunConfig("a", input={"out": 0}))
    assert first and all(isinstance(c, tuple) and c[0] == "replaced" for c in store.saved[first:])
    assert len(store.saved) == 2 * first


@pytest.mark.parametrize("where", ["base class", "object"])
def test_a_save_replaced_after_runs_is_the_one_called(node_type, chain, where):
    class Base(DictStore):
        pass

    class Derived(Base):
        pass

    store = Derived()
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext(), store)
    for _ in range(2):  # the save found once is found again while nothing changes
        engine.run(te.RunConfig("a", input={"out": 0}))
    first = len(store.saved)
    if where == "base class":
        Base.save = lambda self, checkpoint: self.saved.append(("replaced", checkpoint.id))
    else:
        store.save = lambda checkpoint: store.saved.append(("replaced", checkpoint.id))
    engine.run(te.RunConfig("a", input={"out": 0}))
    assert first and all(isinstance(c, tuple) and c[0] == "replaced" for c in store.saved[first:])
    assert len(store.saved) == first * 3 // 2


def test_checkpoints_of_changing_shape_read_the_same_from_every_store(node_type, unique):
    """Two next nodes, then one, then none; a source on the first of each run only: every checkpoint of a run is
    written over what the one before it left, in a store that copies, one that takes it and a Python one."""
    kind = node_type(Writer)
    edges = [(te.START_NODE, "a"), (te.START_NODE, "b"), ("a", "c"), ("b", "c"), ("c", te.END_NODE)]
    # a and b write "out" in one step: a reducer keeps both (their values are equal).
    larger = unique("max")
    te.ReducerRegistry.register_reducer(larger, max)
    definition = {"nodes": {n: {"type": kind} for n in "abc"}, "channels": {"out": {"default": 0, "reducer": larger}},
                  "edges": [{"from": a, "to": b} for a, b in edges]}
    histories = []
    for store in (DictStore(), te.SqliteCheckpointStore(":memory:"), te.InMemoryCheckpointStore()):
        engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
        for start in (0, 5):
            engine.run(te.RunConfig("t", input={"out": start}))
        history = list(reversed(engine.get_state_history("t", 100)))
        for c in history:  # 16 hex digits of the time in nanoseconds, the timestamp's moment, then 16 random ones
            assert len(c.id) == 32 and int(c.id, 16) >= 0 and int(c.id[:16], 16) // 1_000_000 == c.timestamp
        histories.append([_read(c) for c in history])
    assert [[r[4] for r in h] for h in histories] == [[["a", "b"], ["c"], [], []] * 2] * 3
    assert histories[0] == histories[1] == histories[2]


def test_runs_on_many_threads_save_every_checkpoint_whole_into_one_store(node_type, chain):
    class Reads(DictStore):
        def save(self, checkpoint):
            self.saved.append((checkpoint.thread_id, checkpoint.id, checkpoint.channel_values["out"]))

    definition = {**chain(*[node_type(Writer)] * 3), "channels": {"out": {"default": 0}}}
    alone = Reads()
    te.GraphEngine.compile(definition, te.NodeContext(), alone).run(te.RunConfig("t", input={"out": 0}))
    one_run = [out for _, _, out in alone.saved]
    store = Reads()
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    errors = []

    def work(k):
        try:
            for _ in range(25):
                engine.run(te.RunConfig(f"t{k}", input={"out": 0}))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert len({i for _, i, _ in store.saved}) == len(store.saved)
    for k in range(4):
        mine = [out for thread, _, out in store.saved if thread == f"t{k}"]
        assert mine == one_run * 25


class Raises(DictStore):
    def save(self, checkpoint):
        raise ValueError("disk full")


class NoSave(DictStore):
    save = te.CheckpointStore.save


class NotCallable(DictStore):
    save = 5


class CallsBase(DictStore):
    def save(self, checkpoint):
        super(DictStore, self).save(checkpoint)


@pytest.mark.parametrize("store, error, message", [
    (Raises, ValueError, "^disk full$"),
    (NoSave, RuntimeError, '^Tried to call pure virtual function "CheckpointStore::save"$'),
    (NotCallable, TypeError, "^Object of type 'int' is not an instance of 'function'$"),
    (CallsBase, RuntimeError, '^Tried to call pure virtual function "CheckpointStore::save"$'),
])
def test_a_failing_save_fails_the_run(node_type, chain, store, error, message):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext(), store())
    with pytest.raises(error, match=message):
        engine.run(te.RunConfig("f", input={"out": 0}))


def test_store_written_by_a_run_without_writes_methods(node_type, chain):
    store = DictStore()
    assert store.get_writes("t", "c") == []
    assert store.put_writes("t", "c", te.PendingWrite()) is None
    assert store.clear_writes("t", "c") is None


def test_missing_method_and_base_class():
    class Partial(te.CheckpointStore):
        pass

    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "CheckpointStore::load_latest"'):
        Partial().load_latest("t")
    base = te.CheckpointStore()
    assert isinstance(base, te.CheckpointStore) and isinstance(Partial(), te.CheckpointStore)


def test_in_memory_store_and_set_checkpoint_store(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    assert engine._pycheckpointstore is None
    first, second = te.InMemoryCheckpointStore(), te.InMemoryCheckpointStore()
    engine.set_checkpoint_store(first)
    engine.set_checkpoint_store(second)
    assert engine._pycheckpointstore is second
    engine.run(te.RunConfig("m1", input={"out": 0}))
    assert second.load_latest("m1") is not None
    assert first.load_latest("m1") is None
    assert [c.id for c in second.list("m1")] == [c.id for c in engine.get_state_history("m1")]
