"""Controlled dispatch against the fake vendor: receipts first, never twice, settled after."""
import gc
import sqlite3
import threading

import pytest

from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, request

S = t.ProviderDispatchState
CONSUMED = "^Prepared provider request has already been consumed$"


@pytest.fixture
def scene(tmp_path, vendor):
    feed = Feed(tmp_path / "context.db")
    p = provider(vendor)
    store = t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
    controlled = t.ControlledProvider(p, store, "fake-chat@1")

    def assembled():
        return t.RuntimeTurnAssembler(feed.store).assemble(p, OWNER, feed.epoch, request(p))

    return feed, p, store, controlled, assembled


def rows(tmp_path):
    with sqlite3.connect(tmp_path / "dispatch.db") as db:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {name: db.execute(f"SELECT count(*) FROM {name}").fetchone()[0] for name in tables}


def test_dispatch_journals_then_settles_and_never_sends_an_id_twice(scene, vendor, tmp_path):
    _, p, store, controlled, assembled = scene
    vendor.script({"text": "Tides follow the moon."})
    prepared, receipt = assembled()
    outcome = controlled.dispatch_prepared("d-1", receipt, prepared)
    assert outcome.completion is not None and prepared.consumed
    assert len(vendor.requests()) == 1
    settled = store.outcome("", "d-1")
    assert settled.state == S.Succeeded and settled.response_digest.startswith("sha256:")
    assert sum(rows(tmp_path).values()) >= 2  # a dispatch row and an outcome row

    again, receipt2 = assembled()
    with pytest.raises(RuntimeError, match="already has an outcome \\(Succeeded\\); it is not sent again"):
        controlled.dispatch_prepared("d-1", receipt2, again)
    assert len(vendor.requests()) == 1
    with pytest.raises(RuntimeError, match=CONSUMED):
        controlled.dispatch_prepared("d-2", receipt, prepared)


def test_a_dispatch_journaled_without_outcome_needs_reconciliation(scene, vendor):
    _, p, store, controlled, assembled = scene
    prepared, receipt = assembled()
    d = t.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity, d.assembly_receipt_id = "d-crashed", "fake-chat@1", receipt.id
    d.normalized_request_digest, d.model = receipt.normalized_request_digest, "fake-model"
    assert store.persist(t.ProviderDispatchReceipt.create(d)) == t.ProviderDispatchReceiptPutResult.Stored
    with pytest.raises(RuntimeError, match="journaled without an outcome and needs reconciliation"):
        controlled.dispatch_prepared("d-crashed", receipt, prepared)
    assert prepared.consumed and not vendor.requests()


def test_a_request_that_is_not_the_assembled_one_is_refused(scene, vendor):
    _, p, store, controlled, assembled = scene
    _, receipt = assembled()
    with pytest.raises(ValueError, match="request digests differ"):
        controlled.dispatch("d-1", receipt, request(p, "something else"))
    assert store.state("d-1") == S.Missing and not vendor.requests()


def test_argument_errors(scene, tmp_path):
    _, p, store, controlled, assembled = scene
    prepared, receipt = assembled()
    with pytest.raises(RuntimeError) as raised:
        controlled.dispatch_prepared("d-1", None, prepared)
    assert str(raised.value) == "" and not prepared.consumed
    for bad in [lambda: controlled.dispatch_prepared("d-1", receipt, request(p)),
                lambda: controlled.dispatch(1, receipt, request(p)),
                lambda: t.ControlledProvider(p, t.InMemoryContextStore(), "x"),
                lambda: t.ControlledProvider(None, store, "x"),
                lambda: t.ControlledProvider(p, None, "x")]:
        with pytest.raises(TypeError):
            bad()


class JournalInPython(t.DurableProviderDispatchReceiptStore):
    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.lock = {}, {}, threading.Lock()

    def persist(self, receipt):
        with self.lock:
            if receipt.dispatch_id in self.receipts:
                return t.ProviderDispatchReceiptPutResult.Conflict
            self.receipts[receipt.dispatch_id] = receipt
            return t.ProviderDispatchReceiptPutResult.Stored

    def settle(self, owner_scope, outcome):
        self.outcomes[(owner_scope, outcome.dispatch_id)] = outcome
        return t.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, owner_scope, dispatch_id):
        return self.outcomes.get((owner_scope, dispatch_id))


def test_threads_racing_for_one_id_send_it_once_through_a_python_store(tmp_path, vendor):
    feed = Feed(tmp_path / "context.db")
    p = provider(vendor)
    journal = JournalInPython()
    controlled = t.ControlledProvider(p, journal, "fake-chat@1")
    del journal  # the controlled provider keeps it
    gc.collect()
    vendor.script(*[{"text": f"answer {i}"} for i in range(8)])
    results, errors = [], []

    def dispatch(dispatch_id):
        prepared, receipt = t.RuntimeTurnAssembler(feed.store).assemble(p, OWNER, feed.epoch, request(p))
        try:
            results.append(controlled.dispatch_prepared(dispatch_id, receipt, prepared))
        except RuntimeError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=dispatch, args=(i,)) for i in ["same"] * 4 + ["a", "b"]]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert len(results) == 3 and len(errors) == 3
    assert len(vendor.requests()) == 3
