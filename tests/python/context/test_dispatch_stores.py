"""Dispatch receipt stores: one behaviour table over the in-memory and SQLite stores, and stores written in Python."""
import gc
import sqlite3

import pytest

from tarvello_engine import _tarvello as t

R = t.ProviderDispatchReceiptPutResult
O = t.ProviderDispatchOutcomePutResult
S = t.ProviderDispatchState


def receipt(dispatch_id="d-1", model="m-1"):
    d = t.ProviderDispatchReceiptData()
    d.dispatch_id = dispatch_id
    d.provider_binding_identity = "openai.chat@1"
    d.assembly_receipt_id = "sha256:assembly"
    d.normalized_request_digest = "sha256:request"
    d.model = model
    return t.ProviderDispatchReceipt.create(d)


def outcome(of, state=S.Succeeded, error="", dispatch_id=None, digest="sha256:response"):
    d = t.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id = dispatch_id or of.dispatch_id
    d.dispatch_receipt_id = of.id
    d.state = state
    d.response_digest = digest
    d.error = error
    return t.ProviderDispatchOutcomeReceipt.create(d)


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return t.InMemoryProviderDispatchReceiptStore()
    return t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))


PERSISTS = [
    ("new dispatch", lambda: receipt("d-2"), R.Stored),
    ("same receipt", lambda: receipt("d-1"), R.AlreadyPresent),
    ("another receipt of the dispatch", lambda: receipt("d-1", model="m-2"), R.Conflict),
]


@pytest.mark.parametrize("case,make,expected", PERSISTS, ids=[p[0] for p in PERSISTS])
def test_persist_results(store, case, make, expected):
    assert store.persist(receipt("d-1")) == R.Stored
    assert store.persist(make()) == expected


SETTLES = [
    ("success", lambda r: outcome(r), O.Stored),
    ("failure", lambda r: outcome(r, S.Failed, "timed out"), O.Stored),
    ("reconciliation", lambda r: outcome(r, S.ReconciliationRequired), O.Stored),
    ("unknown dispatch", lambda r: outcome(receipt("d-9")), O.MissingDispatch),
    ("another dispatch receipt", lambda r: outcome(receipt("d-1", model="m-2")), O.Conflict),
]


@pytest.mark.parametrize("case,make,expected", SETTLES, ids=[s[0] for s in SETTLES])
def test_settle_results(store, case, make, expected):
    first = receipt("d-1")
    store.persist(first)
    settled = make(first)
    assert store.settle("", settled) == expected
    if expected == O.Stored:
        assert store.settle("", settled) == O.AlreadyPresent
        assert store.settle("", outcome(first, digest="sha256:other")) == O.Conflict
        assert store.outcome("", "d-1").serialize_canonical() == settled.serialize_canonical()
        assert store.state("d-1") == settled.state
    else:
        assert store.outcome("", "d-1") is None
        assert store.state("d-1") == S.AdmittedPending


def test_state_follows_the_dispatch(store):
    first = receipt("d-1")
    assert store.state("d-1") == S.Missing
    store.persist(first)
    assert store.state(b"d-1") == S.AdmittedPending
    store.settle("", outcome(first, S.Failed, "refused"))
    assert store.state(bytearray(b"d-1")) == S.Failed
    assert store.outcome("", "d-1").error == "refused"
    assert store.outcome("", "d-2") is None and store.outcome("tenant", "d-1") is None


def test_scopes_are_kept_apart(store):
    first = receipt("d-1")
    store.persist(first)
    # The one-argument forms use the empty scope: another scope has no such dispatch.
    assert store.settle("tenant", outcome(first)) == O.MissingDispatch


@pytest.mark.parametrize("state", [S.Unavailable, S.Missing, S.AdmittedPending])
def test_settle_refuses_an_outcome_that_settles_nothing(store, state):
    first = receipt("d-1")
    store.persist(first)
    with pytest.raises(ValueError, match="settles no dispatch"):
        store.settle("", outcome(first, state))
    assert store.state("d-1") == S.AdmittedPending


def test_new_in_memory_store_has_no_outcomes():
    assert t.InMemoryProviderDispatchReceiptStore().outcome("a", "b") is None


def test_class_tree_and_arguments(tmp_path):
    with pytest.raises(TypeError):
        t.ProviderDispatchReceiptStore()
    assert not isinstance(t.InMemoryProviderDispatchReceiptStore(), t.DurableProviderDispatchReceiptStore)
    sqlite_store = t.SQLiteProviderDispatchReceiptStore(database_path=str(tmp_path / "r.db"))
    assert isinstance(sqlite_store, t.DurableProviderDispatchReceiptStore)
    with pytest.raises(TypeError):
        t.SQLiteProviderDispatchReceiptStore()
    with pytest.raises(TypeError):
        sqlite_store.persist({"dispatch_id": "d"})
    with pytest.raises(TypeError):
        sqlite_store.state(5)
    for call in (lambda: sqlite_store.persist(None), lambda: sqlite_store.settle("", None)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == ""


def test_sqlite_receipts_survive_reopening(tmp_path):
    path = tmp_path / "receipts.db"
    first = receipt("d-1")
    store = t.SQLiteProviderDispatchReceiptStore(str(path))
    store.persist(first)
    store.settle("", outcome(first))
    del store
    again = t.SQLiteProviderDispatchReceiptStore(str(path))
    assert again.state("d-1") == S.Succeeded and again.persist(first) == R.AlreadyPresent
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT owner_scope, dispatch_id, receipt_id, receipt_text FROM "
                          "tarvello_dispatch_receipts").fetchall() == [("", "d-1", first.id, first.serialize_canonical())]
        assert db.execute("SELECT dispatch_receipt_id, state FROM tarvello_dispatch_outcomes").fetchall() == [
            (first.id, "Succeeded")]


def receipt_row(**columns):
    sets = ", ".join(f"{name} = ?" for name in columns)
    return (f"UPDATE tarvello_dispatch_receipts SET {sets} WHERE dispatch_id = 'd-1'", list(columns.values()))


def outcome_row(**columns):
    sets = ", ".join(f"{name} = ?" for name in columns)
    return (f"UPDATE tarvello_dispatch_outcomes SET {sets} WHERE dispatch_id = 'd-1'", list(columns.values()))


# Each case edits the receipts of d-1 (settled); d-2 (pending) is left alone. A function of d-1's and d-2's
# receipts gives the statements.
TAMPERING = [
    ("receipt text edited", lambda r1, r2: [receipt_row(receipt_text=r1.serialize_canonical().replace("m-1", "m-9"))]),
    ("receipt text of another dispatch", lambda r1, r2: [receipt_row(receipt_text=r2.serialize_canonical())]),
    ("receipt text and id of another dispatch",
     lambda r1, r2: [receipt_row(receipt_text=r2.serialize_canonical(), receipt_id=r2.id)]),
    ("receipt id column changed", lambda r1, r2: [receipt_row(receipt_id="sha256:" + "0" * 64)]),
    ("receipt text broken", lambda r1, r2: [receipt_row(receipt_text="{")]),
    ("receipt removed under its outcome", lambda r1, r2: [("DELETE FROM tarvello_dispatch_receipts "
                                                          "WHERE dispatch_id = 'd-1'", [])]),
    ("outcome text edited", lambda r1, r2: [outcome_row(outcome_text=outcome(r1).serialize_canonical().replace(
        "sha256:response", "sha256:forged"))]),
    ("outcome id column changed", lambda r1, r2: [outcome_row(outcome_id="sha256:" + "0" * 64)]),
    ("outcome state column changed", lambda r1, r2: [outcome_row(state="Failed")]),
    ("outcome text of another receipt",
     lambda r1, r2: [outcome_row(outcome_text=outcome(r2, dispatch_id="d-1").serialize_canonical(),
                                 outcome_id=outcome(r2, dispatch_id="d-1").id, dispatch_receipt_id=r2.id)]),
]


@pytest.mark.parametrize("case,edit", TAMPERING, ids=[c[0] for c in TAMPERING])
def test_every_sqlite_read_reports_receipts_edited_behind_the_store(tmp_path, case, edit):
    path = tmp_path / "receipts.db"
    store = t.SQLiteProviderDispatchReceiptStore(str(path))
    first, second = receipt("d-1"), receipt("d-2", model="m-2")
    assert store.persist(first) == R.Stored and store.persist(second) == R.Stored
    assert store.settle("", outcome(first)) == O.Stored
    with sqlite3.connect(path) as db:
        for statement in edit(first, second):
            db.execute(*statement)

    for read in (lambda: store.persist(first), lambda: store.state("d-1"), lambda: store.outcome("", "d-1"),
                 lambda: store.settle("", outcome(first))):
        with pytest.raises(RuntimeError, match="corrupt"):
            read()
    # The other dispatch reads as it did.
    assert store.persist(second) == R.AlreadyPresent and store.state("d-2") == S.AdmittedPending
    assert store.outcome("", "d-2") is None


# --- stores written in Python


class Journal(t.DurableProviderDispatchReceiptStore):
    def __init__(self):
        t.DurableProviderDispatchReceiptStore.__init__(self)
        self.calls, self.outcomes = [], {}

    def persist(self, r):
        self.calls.append(("persist", r.dispatch_id))
        return R.AlreadyPresent

    def settle(self, scope, o):
        self.calls.append(("settle", scope, o.dispatch_id))
        self.outcomes[o.dispatch_id] = o
        return O.Stored

    def outcome(self, scope, dispatch_id):
        self.calls.append(("outcome", scope, dispatch_id))
        return self.outcomes.get(dispatch_id)

    def state(self, dispatch_id):
        return S.Succeeded


def test_python_store_receives_the_engine_calls(testing):
    store, first = Journal(), receipt("d-1")
    keeper = testing.DispatchStoreKeeper(store)
    assert keeper.persist(first) == R.AlreadyPresent
    assert keeper.persist_scoped("tenant", first) == R.AlreadyPresent
    assert keeper.outcome("tenant", "d-1") is None
    assert keeper.settle("tenant", outcome(first)) == O.Stored
    back = keeper.outcome("tenant", "d-1")
    assert back.dispatch_receipt_id == first.id
    assert store.calls == [("persist", "d-1"), ("persist", "d-1"), ("outcome", "tenant", "d-1"),
                           ("settle", "tenant", "d-1"), ("outcome", "tenant", "d-1")]
    # Python callers reach the Python state; the engine does not.
    assert store.state("d-1") == S.Succeeded and keeper.state("d-1") == S.Unavailable
    # From Python, persist goes through the adapter to the override as well.
    assert store.persist(first) == R.AlreadyPresent


def test_python_store_outcome_is_checked_against_its_dispatch(testing):
    store, first = Journal(), receipt("d-1")
    store.outcomes["d-2"] = outcome(first)
    store.outcome = lambda scope, dispatch_id: outcome(first)
    keeper = testing.DispatchStoreKeeper(store)
    assert keeper.outcome("", "d-1").dispatch_id == "d-1"
    with pytest.raises(RuntimeError, match='returned for dispatch "d-2" answers for dispatch "d-1"'):
        keeper.outcome("", "d-2")


@pytest.mark.parametrize("returned", [None, 1, "Stored", O.Stored])
def test_python_persist_must_return_a_put_result(testing, returned):
    class Wrong(Journal):
        def persist(self, r):
            return returned

    with pytest.raises(RuntimeError):
        testing.DispatchStoreKeeper(Wrong()).persist(receipt())


def test_python_outcome_of_another_type_is_refused(testing):
    class Wrong(Journal):
        def outcome(self, scope, dispatch_id):
            return receipt()

    with pytest.raises(RuntimeError):
        testing.DispatchStoreKeeper(Wrong()).outcome("", "d-1")


def test_python_store_error_reaches_the_caller(testing):
    class Failing(Journal):
        def settle(self, scope, o):
            raise KeyError("journal offline")

    with pytest.raises(KeyError, match="journal offline"):
        testing.DispatchStoreKeeper(Failing()).settle("", outcome(receipt()))


@pytest.mark.parametrize("operation", ["persist", "settle", "outcome"])
def test_missing_methods_name_the_pure_virtual_function(testing, operation):
    bare = t.DurableProviderDispatchReceiptStore()
    keeper = testing.DispatchStoreKeeper(bare)
    calls = {"persist": lambda: keeper.persist(receipt()), "settle": lambda: keeper.settle("", outcome(receipt())),
             "outcome": lambda: keeper.outcome("", "d-1")}
    expected = f'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::{operation}"'
    with pytest.raises(RuntimeError) as raised:
        calls[operation]()
    assert str(raised.value) == expected
    assert keeper.state("d-1") == S.Unavailable


def test_missing_methods_from_python():
    class Partial(t.DurableProviderDispatchReceiptStore):
        pass

    store = Partial()
    with pytest.raises(RuntimeError, match='pure virtual function "DurableProviderDispatchReceiptStore::persist"'):
        store.persist(receipt())
    for name in ("settle", "outcome"):
        with pytest.raises(AttributeError):
            getattr(store, name)


def test_python_store_kept_alive_while_the_engine_holds_it(testing):
    keeper = testing.DispatchStoreKeeper(Journal())
    gc.collect()
    first = receipt("d-1")
    assert keeper.persist(first) == R.AlreadyPresent
    assert keeper.settle("", outcome(first)) == O.Stored
    assert keeper.outcome("", "d-1").dispatch_id == "d-1"
    # The last share goes on a thread that never held the GIL.
    keeper.release_on_thread()


def test_subclass_without_base_init_is_refused():
    class NoInit(t.DurableProviderDispatchReceiptStore):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit()


def test_override_calling_its_base_finds_no_override(testing):
    class Delegating(Journal):
        def persist(self, r):
            return t.ProviderDispatchReceiptStore.persist(self, r)

    with pytest.raises(RuntimeError, match='pure virtual function "DurableProviderDispatchReceiptStore::persist"'):
        testing.DispatchStoreKeeper(Delegating()).persist(receipt())
