"""How runs end: a cancel during a node's retry back-off is a cancellation,
and the node cache keeps no execution-scoped entry past its run."""
import threading

import pytest

import tarvello_engine as te


class FailAlways(te.GraphNode):
    attempts = 0

    def run(self, input):
        FailAlways.attempts += 1
        raise ValueError(f"fail {FailAlways.attempts}")


def test_cancel_during_retry_back_off_raises_the_cancellation(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(FailAlways)), te.NodeContext())
    policy = te.RetryPolicy()
    policy.max_retries = 3
    policy.initial_delay_ms = 5000
    policy.max_delay_ms = 5000
    policy.jitter_pct = 0
    engine.set_retry_policy(policy)
    config = te.RunConfig("t")
    config.cancel_token = te.CancelToken()
    FailAlways.attempts = 0
    threading.Timer(0.2, config.cancel_token.cancel).start()
    with pytest.raises(RuntimeError, match=r"^tarvello: run cancelled — during the retry back-off of node 'n0' "
                                           r"\(its last error: .*fail 1") as caught:
        engine.run(config)
    assert not isinstance(caught.value, ValueError)
    assert FailAlways.attempts == 1


class Pure(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]


@pytest.mark.parametrize("scope, size", [(te.CacheScope.Execution, 0), (te.CacheScope.Reusable, 1)])
def test_execution_scoped_cache_entries_end_with_their_run(node_type, chain, scope, size):
    engine = te.GraphEngine.compile(chain(node_type(Pure)), te.NodeContext())
    engine.set_node_cache_enabled("n0", True, scope)
    for i in range(50):
        engine.run(te.RunConfig(f"t{i}"))
    assert engine.node_cache_stats()["size"] == size
