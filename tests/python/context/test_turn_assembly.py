"""The turn assembler over a SQLite context store: order, budget, window checks and the single-use request."""
import gc
import sqlite3

import pytest

from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, body_texts, provider, record, request

A = t.RuntimeTurnAssembler


@pytest.fixture
def feed(tmp_path):
    return Feed(tmp_path / "context.db")


def test_history_and_artifacts_in_their_documented_order(vendor, feed):
    p = provider(vendor)
    own = request(p)
    prepared, receipt = A(feed.store).assemble(p, OWNER, feed.epoch, own)
    assert body_texts(prepared) == [
        ("user", "hello"), ("assistant", "hi, how can I help?"), ("user", "tell me about tides"),
        # before the latest user message, higher priority first; after it, the rest
        ("developer", "house rules"), ("developer", "optional note"),
        ("user", "what now?"),
        ("developer", "answer in one line"),
    ]
    assert len(own.messages) == 1  # the caller's request is left alone
    assert receipt.context_epoch_id == feed.epoch.id
    assert set(receipt.artifact_ids) == {a.id for a in feed.artifacts}
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 3)
    assert receipt.message_window_digest == feed.epoch.raw_window_digest
    for _ in range(3):  # reading never uses the request up
        assert A.estimate_input_tokens(prepared) == receipt.estimated_input_tokens
        assert A.normalized_request_digest(prepared) == receipt.normalized_request_digest
    assert not prepared.consumed
    assert 0 < receipt.mandatory_input_tokens < receipt.estimated_input_tokens
    # The receipt agrees with its epoch and artifacts.
    assert t.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), feed.epoch, feed.artifacts).id == receipt.id
    assert not vendor.requests()


def test_trimming_drops_optional_artifacts_then_the_oldest_history(vendor, feed):
    p = provider(vendor)
    full = A(feed.store).assemble(p, OWNER, feed.epoch, request(p))[1].estimated_input_tokens
    _, receipt = A(feed.store, max_input_tokens=full - 1).assemble(p, OWNER, feed.epoch, request(p))
    assert feed.low.id not in receipt.artifact_ids and feed.high.id in receipt.artifact_ids
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 3)

    floor = receipt.mandatory_input_tokens
    prepared, receipt = A(feed.store, max_input_tokens=floor).assemble(p, OWNER, feed.epoch, request(p))
    assert receipt.estimated_input_tokens <= floor
    assert "hello" not in [text for _, text in body_texts(prepared)]
    assert receipt.raw_from_sequence > 1

    with pytest.raises(t.ContextBudgetBlocked, match="mandatory context"):
        A(feed.store, max_input_tokens=5).assemble(p, OWNER, feed.epoch, request(p))
    assert not issubclass(t.ContextBudgetBlocked, RuntimeError)


def test_a_window_changed_after_the_epoch_was_made_is_refused(vendor, feed):
    p = provider(vendor)
    with sqlite3.connect(feed.path) as db:
        db.execute("DELETE FROM tarvello_context_history WHERE sequence = 3")
    replaced = record(3, feed.records[1].id, "something else entirely", t.ProviderRole.User)
    assert feed.store.append_history(feed.feed, replaced, None) == t.ContextStoreAppendResult.Appended
    with pytest.raises(RuntimeError, match="no longer matches epoch"):
        A(feed.store).assemble(p, OWNER, feed.epoch, request(p))
    # An epoch made now, over the window as it stands, assembles.
    A(feed.store).assemble(p, OWNER, feed.make_epoch(), request(p))


def test_requirements_must_be_admitted_and_present(vendor, feed, tmp_path):
    p = provider(vendor)
    req = t.RuntimeContextRequirements()
    req.required_artifact_ids = ["sha256:not-in-the-epoch"]
    with pytest.raises(ValueError, match="not admitted"):
        A(feed.store, 0, req).assemble(p, OWNER, feed.epoch, request(p))
    with pytest.raises(ValueError, match="required-skill"):
        A(feed.store, [feed.high.id]).assemble(p, OWNER, feed.epoch, request(p))
    other = t.SQLiteContextStore(str(tmp_path / "other.db"))
    with pytest.raises(ValueError, match="not within the feed's history"):
        A(other).assemble(p, OWNER, feed.epoch, request(p))
    for r in feed.records:  # the history without the artifacts
        other.append_history(feed.feed, r, None)
    with pytest.raises(RuntimeError, match="is not in the store"):
        A(other).assemble(p, OWNER, feed.epoch, request(p))


def test_constructor_forms_and_argument_errors(vendor, feed):
    req = t.RuntimeContextRequirements()
    A(feed.store, 100, req)
    A(feed.store, max_input_tokens=100)
    A(feed.store, requirements=req, max_input_tokens=1)
    for bad in [lambda: A(feed.store, 100), lambda: A(feed.store, max_input_tokens=-1), lambda: A(None),
                lambda: A(feed.store, [1])]:
        with pytest.raises(TypeError):
            bad()
    p = provider(vendor)
    assembler = A(feed.store)
    for args in [(None, OWNER, feed.epoch, request(p)), (p, OWNER, None, request(p)), (p, OWNER, feed.epoch, None)]:
        with pytest.raises(RuntimeError) as raised:
            assembler.assemble(*args)
        assert str(raised.value) == ""
    with pytest.raises(TypeError):
        assembler.assemble(p, None, feed.epoch, request(p))
    prepared, _ = assembler.assemble(provider=p, owner_id=OWNER, epoch=feed.epoch, request=request(p))
    with pytest.raises(TypeError):
        A.estimate_input_tokens(prepared=prepared)


def test_the_store_lives_as_long_as_the_assembler(vendor, feed):
    assembler = A(feed.store, [], 0)
    epoch = feed.epoch
    del feed.store
    gc.collect()
    p = provider(vendor)
    prepared, _ = assembler.assemble(p, OWNER, epoch, request(p))
    p.dispatch(prepared)
    assert prepared.consumed
    for read in (A.estimate_input_tokens, A.normalized_request_digest):
        with pytest.raises(RuntimeError, match="^Prepared provider request has already been consumed$"):
            read(prepared)
