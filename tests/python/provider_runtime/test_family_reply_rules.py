"""The rules every family follows in both modes, each tried on every family
collected and streamed: an error reply's body is read within its bounds
and the reply keeps its status and retry hint; an answer the vendor reports
unfinished keeps what it carried; a JSON number beyond 64 bits leaves the
answer whole; a value of the wrong type where the format names its type is
a corrupt reply; the key is redacted however the vendor encodes it."""
import json
import time
import urllib.parse

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import API_KEY, FAMILIES, scripted_call

COLLECT, STREAM = t.ProviderMode.Collect, t.ProviderMode.Stream
MODES = pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
EACH_FAMILY = pytest.mark.parametrize("family", FAMILIES)
Kind = t.ProviderErrorKind


# --- error bodies: bounded in bytes read and in time ---------------------------

@pytest.mark.parametrize("reply, timeout_ms, kind", [
    # A body that never ends, sent as fast as the client reads it.
    ({"status": 500, "endless": True}, None, Kind.RemoteFailure),
    # One that trickles past the call's deadline: the 429 already received is
    # the answer, with its retry hint, not a deadline.
    ({"status": 429, "endless": True, "drip_ms": 50, "retry_after": "3"}, 1500, Kind.RateLimited),
    # A compressed body that decodes to far more than the limit.
    ({"status": 503, "endless": True, "encoding": "gzip"}, None, Kind.Overloaded),
], ids=["endless", "trickle-past-deadline", "gzip"])
@MODES
@EACH_FAMILY
def test_an_error_body_is_read_within_its_bounds(vendor, family, mode, reply, timeout_ms, kind):
    started = time.monotonic()
    outcome, events = scripted_call(vendor, family, mode, dict(reply, kind="error"), timeout_ms=timeout_ms,
                                    retry=t.ProviderRetryPolicy())
    assert time.monotonic() - started < 12  # never the server's patience (a minute)
    error = outcome.failure.error
    assert (error.kind, error.http_status) == (kind, reply["status"]), error.safe_message
    if "retry_after" in reply:
        assert error.retry_after_ms == 3000
    assert events[-1].kind == "Fail" and events[-1].value.error.http_status == reply["status"]
