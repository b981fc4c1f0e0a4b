import pytest

from tarvello_engine import _tarvello as t

from support import GIF, JPEG, PNG, WEBP, b64


def test_defaults():
    call = t.ProviderToolCall()
    assert (call.id, call.name, call.kind, call.input, call.wire_type, call.wire_metadata) == (
        "", "", t.ProviderToolCallKind.ClientExecuted, None, "", None)
    invalid = t.InvalidToolCall()
    assert invalid.kind == t.ProviderToolCallKind.ClientExecuted
    assert invalid.reason == t.InvalidToolCallReason.Other
    assert t.Thinking("why").signature is None
    assert t.Thinking("why", "sig").signature == "sig"
    result = t.ProviderToolResult("call-1", "42")
    assert (result.tool_use_id, result.content, result.is_error, result.host) == ("call-1", "42", False, None)
    reasoning = t.Reasoning()
    assert (reasoning.summary, reasoning.encrypted_content, reasoning.status, reasoning.content) == ([], None, None, [])
    assert t.Opaque().wire_metadata is None and t.ServerToolResult().content is None
    with pytest.raises(TypeError):
        t.Refusal("no")
    with pytest.raises(TypeError):
        t.Text(text="x")


def test_fields_read_write_and_strings_accept_bytes():
    refusal = t.Refusal()
    refusal.text = b"caf\xc3\xa9"
    refusal.raw_code = bytearray(b"R1")
    assert (refusal.text, refusal.raw_code) == ("café", "R1")
    refusal.text = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        refusal.text
    thought = t.Thought()
    thought.signature = "s"
    thought.signature = None
    assert thought.signature is None
    with pytest.raises(TypeError):
        thought.summary = ["a", 1]
    call = t.ProviderToolCall()
    with pytest.raises(TypeError):
        call.kind = 1
    call.kind = t.ProviderToolCallKind.ServerExecuted
    kind = call.kind
    call.kind = t.ProviderToolCallKind.ApprovalRequest
    assert kind == t.ProviderToolCallKind.ServerExecuted


def test_list_fields_are_copies():
    reasoning = t.Reasoning()
    reasoning.summary.append("lost")
    assert reasoning.summary == []
    reasoning.summary = ["kept"]
    assert reasoning.summary == ["kept"]


def test_host_is_copied_both_ways():
    result = t.ProviderToolResult()
    host = t.ToolResultHostMetadata()
    host.name = "search"
    result.host = host
    host.name = "changed"
    first, second = result.host, result.host
    assert first is not second and first.name == "search"
    first.status = "failed"
    assert result.host.status == ""
    with pytest.raises(TypeError):
        result.host = "search"
    assert result.host.name == "search"
    result.host = None
    assert result.host is None


@pytest.mark.parametrize("cls,attr", [(t.ProviderToolCall, "input"), (t.ProviderToolCall, "wire_metadata"),
                                      (t.InvalidToolCall, "wire_metadata"), (t.ServerToolResult, "content"),
                                      (t.Opaque, "wire_metadata")])
def test_json_attributes(cls, attr):
    part = cls()
    value = {"city": "Zürich", "n": [1, 2.5, None, True]}
    setattr(part, attr, value)
    first = getattr(part, attr)
    assert first == value
    first["extra"] = 1
    assert getattr(part, attr) == value
    setattr(part, attr, (1, 2))
    assert getattr(part, attr) == [1, 2]
    with pytest.raises(ValueError, match="^Invalid or oversized SDK JSON data$"):
        setattr(part, attr, _nested(65))
    assert getattr(part, attr) == [1, 2]
    setattr(part, attr, None)
    assert getattr(part, attr) is None


def _nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("mime,data", [("image/png", PNG), ("image/jpeg", JPEG), ("image/gif", GIF),
                                       ("image/webp", WEBP), ("IMAGE/PNG", PNG), ("image/png;charset=x", PNG)])
def test_admitted_images(mime, data):
    image = t.ProviderImage(mime, b64(data))
    assert (image.mime, image.data, image.detail) == (mime, b64(data), t.ProviderImageDetail.Auto)
    assert t.ProviderImage(mime, b64(data), t.ProviderImageDetail.High).detail == t.ProviderImageDetail.High
    for attr in ("mime", "data", "detail"):
        with pytest.raises(AttributeError):
            setattr(image, attr, getattr(image, attr))


@pytest.mark.parametrize("mime,data", [
    ("image/png", b64(JPEG)),            # bytes do not match the declared type
    ("image/svg+xml", b64(b"<svg/>")),   # not an admitted type
    ("", b64(PNG)),
    ("image/png", ""),
    ("image/png", b64(PNG)[:-1]),        # not a multiple of four
    ("image/png", b64(PNG)[:4] + " " + b64(PNG)[5:]),
    ("image/png", b64(PNG).replace("A", "-", 1)),
    ("image/png", b64(PNG + b"x")[:-2] + "B="),  # non-canonical padding bits
    ("image/png", "https://example.invalid/a.png"),
])
def test_refused_images(mime, data):
    with pytest.raises(ValueError, match="^Invalid inline provider image$"):
        t.ProviderImage(mime, data)


def test_image_size_limit_applies_to_decoded_bytes():
    limit = 5242880
    assert t.ProviderImage("image/png", b64(PNG + b"\x00" * (limit - len(PNG)))).data
    with pytest.raises(ValueError, match="^Invalid inline provider image$"):
        t.ProviderImage("image/png", b64(PNG + b"\x00" * (limit - len(PNG) + 1)))
