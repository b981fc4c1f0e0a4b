"""ArtifactProvider.execute against the loopback job server, through the
test-only native provider."""
import threading
import time

import pytest

from tarvello_engine import _tarvello as t

from job_server import JobServerProcess

Mode = t.ArtifactExecutionMode
Status = t.ArtifactOperationStatus


@pytest.fixture
def server():
    with JobServerProcess() as s:
        yield s


@pytest.fixture
def provider(testing, server):
    return testing.make_job_server_provider(server.base_url, "jobs")


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("mode", [Mode.OneShot, Mode.Stream, Mode.LongRunning])
def test_each_mode_succeeds_with_its_artifacts(provider, server, mode):
    request = t.ArtifactRequest("render", {"artifacts": 2, "polls": 2}, mode, "",
                                t.ArtifactPollPolicy(10, 10))
    op = provider.execute(request)
    assert op.status == Status.Succeeded and op.succeeded() and op.terminal()
    assert [a.identity for a in op.artifacts] == [op.id + "-0", op.id + "-1"]
    first = op.artifacts[0]
    assert first.uri == "%s/blobs/%s/0" % (server.base_url, op.id)
    assert (first.media_type, first.size_bytes, first.metadata) == (
        "image/png", 1000, {"index": 0, "operation": "render"})
    assert op.output["operation"] == "render"
    if mode == Mode.LongRunning:
        assert server.jobs()[op.id]["polls"] == 3


def test_stream_events_arrive_in_order(provider, testing):
    request = t.ArtifactRequest("render", {"artifacts": 2, "events": 3}, Mode.Stream)
    op, events = testing.execute_with_events(provider, request)
    assert op.status == Status.Succeeded
    kinds = [e.kind for e in events]
    assert kinds == [t.ArtifactEventKind.State] + [t.ArtifactEventKind.Progress] * 3 + \
        [t.ArtifactEventKind.Artifact] * 2
    assert [e.sequence for e in events] == list(range(1, 7))
    assert {e.operation_id for e in events} == {op.id}
    assert [e.data.get("percent") for e in events[1:4]] == [33, 66, 100]
    assert [e.artifact.identity for e in events[4:]] == [a.identity for a in op.artifacts]


def test_failed_job_reports_its_error(provider):
    op = provider.execute(t.ArtifactRequest("render", {"fail": True}))
    assert op.status == Status.Failed and op.failed()
    assert (op.error_code, op.error_message) == ("generation_failed", "the generator refused the job")


def test_attempts_running_out_time_out_and_cancel_remotely(provider, server):
    request = t.ArtifactRequest("render", {"never_finish": True}, Mode.LongRunning, "",
                                t.ArtifactPollPolicy(3, 5))
    op = provider.execute(request)
    assert op.status == Status.TimedOut and op.failed()
    assert op.error_code == "poll_attempts_exhausted"
    job = server.jobs()[op.id]
    assert (job["polls"], job["cancelled"]) == (3, True)


@pytest.mark.parametrize("mode, spec", [
    (Mode.LongRunning, {"never_finish": True}),
    (Mode.Stream, {"hang": True}),
    (Mode.OneShot, {"delay_ms": 20000}),
])
def test_cancelled_from_another_thread(provider, server, mode, spec):
    token = t.CancelToken()
    request = t.ArtifactRequest("render", spec, mode, "", t.ArtifactPollPolicy(100000, 20))
    request.cancel_token = token
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("op", provider.execute(request)))
    worker.start()
    # The job has started on the server before the token fires.
    assert wait_for(lambda: any(j["status"] == "running" or mode == Mode.OneShot
                                for j in server.jobs().values()))
    token.cancel()
    worker.join(timeout=20)
    assert not worker.is_alive()
    assert result["op"].status == Status.Cancelled
    if mode == Mode.LongRunning:
        assert server.jobs()[result["op"].id]["cancelled"]


def test_other_threads_run_and_request_changes_do_not_reach_the_call(provider, server):
    request = t.ArtifactRequest("original", {"polls": 5}, Mode.LongRunning, "",
                                t.ArtifactPollPolicy(50, 20))
    ticks = []
    stop = threading.Event()

    def other():
        # Once the job exists, execute has taken its copy of the request.
        wait_for(lambda: stop.is_set() or server.jobs())
        request.operation = "changed"
        request.poll = t.ArtifactPollPolicy(0, 0)
        while not stop.is_set() and len(ticks) < 10000:
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        op = provider.execute(request)
    finally:
        stop.set()
        thread.join()
    assert op.status == Status.Succeeded
    assert op.output == {"operation": "original", "polls": 6}
    assert ticks  # ran while execute blocked
    assert request.operation == "changed"


def test_get_name(provider):
    assert provider.get_name() == "jobs"
