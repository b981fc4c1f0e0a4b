"""A graph run under the strict runtime profile, with SQLite stores.

The model is the loopback fake vendor of the tests (tests/peers/fake_vendor.py),
which this example starts on 127.0.0.1. The conversation's history and its
context artifacts live in a SQLite context store; the profile assembles every
llm_call turn from them under a Strict epoch, journals the dispatch in a
SQLite dispatch store before the vendor is called, settles it after, and runs
the provider hooks. The receipts are printed at the end.

    .venv/bin/python examples/strict_profile.py

A copy run outside the source tree needs TARVELLO_PEERS_DIR=<checkout>/tests/peers.
"""
import json
import os
import sys
import tempfile
from pathlib import Path

# The loopback fake vendor lives with the tests' peers (standard library
# only); a copy of this example outside the source tree finds them through
# TARVELLO_PEERS_DIR.
PEERS = Path(os.environ.get("TARVELLO_PEERS_DIR") or Path(__file__).resolve().parent.parent / "tests" / "peers")
if not (PEERS / "fake_vendor.py").is_file():
    sys.exit(f"this example starts the loopback fake vendor, tests/peers/fake_vendor.py of the source tree, and "
             f"found none in {PEERS}: set TARVELLO_PEERS_DIR to the checkout's tests/peers folder")
sys.path.insert(0, str(PEERS))

import tarvello_engine as te  # noqa: E402
from fake_vendor import FakeVendorProcess  # noqa: E402

OWNER, FEED = "tenant-1", "support"

GRAPH = {
    "name": "strict_turn",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call", "config": {"stream": False}}},
    "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}],
}


def history(store):
    feed, previous = te.ContextStoreFeed(OWNER, FEED), None
    turns = [("My order 1042 has not arrived.", te.ProviderRole.User),
             ("Sorry to hear that. Let me check order 1042.", te.ProviderRole.Assistant)]
    for sequence, (text, role) in enumerate(turns, start=1):
        d = te.RuntimeHistoryRecordData()
        d.feed_id, d.sequence, d.message_id, d.predecessor_id = FEED, sequence, f"m-{sequence}", previous
        d.trust = te.RuntimeTrustClass.UntrustedInput
        d.message = te.ProviderMessage(role=role, parts=[te.Text(text)], id="")
        record = te.RuntimeHistoryRecord.create(d)
        store.append_history(feed, record, None)
        previous = record.id
    return store.snapshot_history(feed, 1, len(turns))


def policy(store):
    d = te.ContextArtifactData()
    d.kind, d.producer_id, d.media_type = te.ContextArtifactKind.HardConstraint, "support-policy", "text/plain"
    d.placement, d.required, d.content = te.ContextPlacement.BeforeLatestUser, True, "Never promise refunds."
    artifact = te.ContextArtifact.create(d)
    store.put_artifact(OWNER, artifact)
    return artifact


def hooks(seen):
    d = te.HookDefinitionData()
    d.definition_id = d.target_id = "audit"
    d.phase = te.HookPhase.AfterProviderResponse
    return te.create_hook_runtime([te.HookDefinition.create(d)], {"audit": lambda input, kind, data: seen.append(data)})


def main():
    seen = []
    with tempfile.TemporaryDirectory() as folder, FakeVendorProcess() as vendor:
        vendor.script({"text": "Order 1042 ships tomorrow; you will get a tracking link."})
        descriptor = te.load_provider_descriptor(json.dumps(
            {"id": "fake-chat", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}))
        provider = te.SchemaProvider(descriptor, te.ProviderRuntimeOptions("sk-example", 20000))

        context = te.SQLiteContextStore(str(Path(folder) / "context.db"))
        dispatch = te.SQLiteProviderDispatchReceiptStore(str(Path(folder) / "dispatch.db"))
        window, artifact = history(context), policy(context)
        e = te.ContextEpochData()
        e.run_id, e.sequence, e.feed_id = "support-run", 1, FEED
        e.raw_from_sequence, e.raw_through_sequence, e.raw_window_digest = 1, 2, window.digest
        e.artifact_ids, e.guarantee_profile = [artifact.id], te.RuntimeGuaranteeProfile.Strict
        epoch = te.ContextEpoch.create(e)

        profile = te.StrictRuntimeProfile(provider, context, dispatch, hooks(seen), "fake-chat@1", 4000)
        profile.activate(OWNER, epoch)
        engine = te.GraphEngine.compile(GRAPH, te.NodeContext(model="fake-model"))
        profile.attach(engine)

        result = engine.run(te.RunConfig("demo", input={"messages": [{"role": "user", "content": "Any news?"}]}))
        print("answer:", result.output["channels"]["messages"][-1]["content"])

        event = seen[0]
        receipt = te.ContextAssemblyReceipt.parse(event["assembly_receipt"], epoch, [artifact])
        print("assembly receipt:", receipt.id)
        print("   window", receipt.raw_from_sequence, "..", receipt.raw_through_sequence,
              "artifacts", receipt.artifact_ids, "estimated tokens", receipt.estimated_input_tokens)
        outcome = dispatch.outcome(OWNER, event["dispatch_id"])
        print("dispatch:", event["dispatch_id"])
        print("   outcome receipt", outcome.id, outcome.state.name, outcome.response_digest)


if __name__ == "__main__":
    main()
