"""Property tests of the SDK's decoders on generated and mangled input: an
answer or a clean ValueError/ProviderError, never a crash (the suite also runs
under the sanitizers)."""
import hashlib
import hmac
import json
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvello_engine import _tarvello as t

BUDGET = settings(max_examples=300, deadline=None, derandomize=True,
                  suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-2 ** 63, 2 ** 64 - 1) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=4), inner, max_size=4),
    max_leaves=20)


def mangle(data, draw):
    data = bytearray(data)
    for _ in range(draw(st.integers(0, 3))):
        if not data:
            break
        at = draw(st.integers(0, len(data) - 1))
        op = draw(st.sampled_from(["flip", "cut", "dup", "nul"]))
        if op == "flip":
            data[at] ^= draw(st.integers(1, 255))
        elif op == "cut":
            del data[at:]
        elif op == "dup":
            data[at:at] = data[at:at + 3]
        else:
            data[at:at] = b"\x00"
    return bytes(data)


@BUDGET
@given(st.data())
def test_sdk_json_accepts_only_what_it_reads_whole(testing, data):
    value = data.draw(json_values)
    text = mangle(json.dumps(value, indent=data.draw(st.sampled_from([None, 1]))).encode(), data.draw)
    try:
        out = testing.sdk_json_parse(text)
    except ValueError:
        return
    # Accepted: the text was valid JSON, and nothing of it was lost.
    assert json.loads(out) == json.loads(text.decode("utf-8"))


def reference_sse(data):
    """The event-stream format read straight from its rules."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines, start, i = [], 0, 0
    while i < len(data):
        c = data[i:i + 1]
        if c in (b"\r", b"\n"):
            lines.append(data[start:i])
            i += 2 if data[i:i + 2] == b"\r\n" else 1
            start = i
        else:
            i += 1
    events, buf, kind, last_id = [], b"", b"", b""
    for line in lines:  # an unterminated last line is dropped
        if not line:
            if buf:
                events.append((kind or b"message", buf[:-1], last_id))
            buf, kind = b"", b""
            continue
        if line.startswith(b":"):
            continue
        name, _, value = line.partition(b":")
        if value.startswith(b" "):
            value = value[1:]
        if name == b"data":
            buf += value + b"\n"
        elif name == b"event":
            kind = value
        elif name == b"id" and b"\x00" not in value:
            last_id = value
    return events


sse_pieces = st.sampled_from([b"data:", b"data: ", b"data", b"event: ", b"id: ", b"retry: 10", b": c", b":",
                              b"\n", b"\r", b"\r\n", b"\n\n", b"x", b"\xc3\xa9", b" ", b"\x00", b"\xef\xbb\xbf",
                              b"other: y", b"{\"a\":1}"])


@BUDGET
@given(st.lists(sse_pieces, max_size=40), st.integers(1, 9))
def test_sse_decoder_agrees_with_the_format_in_any_chunking(testing, pieces, chunk):
    data = b"".join(pieces)
    events, _ = testing.sse_decode(data, chunk)
    assert [tuple(e) for e in events] == reference_sse(data)


@BUDGET
@given(st.binary(max_size=64), st.integers(1, 5))
def test_sse_decoder_limits_raise_cleanly(testing, data, chunk):
    try:
        testing.sse_decode(data * 8, chunk, max_line=16, max_event=16)
    except ValueError as e:
        assert "exceeds" in str(e)


@pytest.fixture(scope="module")
def archive_paths(tmp_path_factory):
    root = tmp_path_factory.mktemp("fuzz")
    return str(root / "archive"), str(root / "key")


@BUDGET
@given(st.data())
def test_archive_records_load_or_fail_cleanly(testing, archive_paths, data):
    directory, key_file = archive_paths
    if not Path(directory).exists():
        testing.provision_archive(directory, key_file, "tenant", "openai.chat", "demo", 1, t.NativeArchiveLimits())
    archive = testing.open_archive(directory, key_file, "tenant", "openai.chat", "demo", 1, t.NativeArchiveLimits())
    message = t.ProviderMessage(id="m", role=t.ProviderRole.User, parts=[t.Text(data.draw(st.text(max_size=8)))])
    ref = archive.save([message], "b")
    record = Path(directory) / "records" / ref
    body = record.read_bytes().split(b"\n", 1)[1]
    body = mangle(body, data.draw)
    key = bytes.fromhex(Path(key_file).read_text().strip())
    record.write_bytes(hmac.new(key, body, hashlib.sha256).hexdigest().encode() + b"\n" + body)
    result = archive.load(ref, "b")
    assert isinstance(result, (list, t.ProviderError))
    record.unlink()
