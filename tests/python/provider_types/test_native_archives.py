import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from tarvello_engine import _tarvello as t

Kind = t.ProviderErrorKind
from support import PACKAGE_DIR


def user_message(text):
    return t.ProviderMessage(id="m-" + text, role=t.ProviderRole.User, parts=[t.Text(text)])


@pytest.fixture
def paths(tmp_path):
    return str(tmp_path / "archive"), str(tmp_path / "archive.key")


@pytest.fixture
def provision(testing, paths):
    """Provisions through the module when it has the validated descriptor,
    else straight through the SDK."""
    def make(scope="tenant", limits=None, open_=False):
        limits = limits or t.NativeArchiveLimits()
        if hasattr(t.NativeArchive, "provision"):
            d = testing.make_validated_descriptor("openai.chat", "demo", 1)
            entry = t.NativeArchive.open if open_ else t.NativeArchive.provision
            return entry(*paths, scope, d, limits)
        entry = testing.open_archive if open_ else testing.provision_archive
        return entry(*paths, scope, "openai.chat", "demo", 1, limits)

    return make


@pytest.fixture
def archive(provision):
    a = provision()
    assert isinstance(a, t.NativeArchive)
    return a


def test_limits_are_plain_unsigned_fields():
    limits = t.NativeArchiveLimits()
    names = ["max_bytes", "max_messages", "max_parts", "max_json_depth", "max_records", "max_store_bytes"]
    assert [getattr(limits, n) for n in names] == [0] * 6
    limits.max_bytes = 2 ** 64 - 1
    assert limits.max_bytes == 2 ** 64 - 1
    for bad in (-1, 1.5, "1"):
        with pytest.raises(TypeError):
            limits.max_records = bad
    with pytest.raises(TypeError):
        t.NativeArchive()


def test_save_and_load_round_trip(archive):
    first = user_message("hello")
    ref = archive.save((first, user_message("second")), bytearray(b"thread-1"))
    assert isinstance(ref, str)
    first.parts = [t.Text("changed after save")]
    loaded = archive.load(ref, "thread-1")
    assert [m.parts[0].value for m in loaded] == ["hello", "second"]
    assert loaded[0].role == t.ProviderRole.User
    assert archive.owner_scope == "tenant"
    assert isinstance(archive.save([], ""), str)
    with pytest.raises(TypeError):
        archive.save("not messages")
    with pytest.raises(TypeError):
        archive.save([user_message("x"), "not a message"])


def test_failures_are_returned_never_raised(archive, provision):
    again = provision()
    assert isinstance(again, t.ProviderError) and again.kind == Kind.InvalidRequest
    wrong_scope = provision(scope="other", open_=True)
    assert isinstance(wrong_scope, t.ProviderError) and wrong_scope.kind == Kind.Permission
    ref = archive.save([user_message("x")], "a")
    other_binding = archive.load(ref, "b")
    assert isinstance(other_binding, t.ProviderError) and other_binding.kind == Kind.Permission
    missing = archive.load("0" * 32)
    assert isinstance(missing, t.ProviderError) and missing.kind == Kind.NotFound


def test_limits_reach_the_archive(provision):
    limits = t.NativeArchiveLimits()
    limits.max_messages = 1
    archive = provision(limits=limits)
    refused = archive.save([user_message("a"), user_message("b")])
    assert isinstance(refused, t.ProviderError) and refused.kind == Kind.ResourceLimit


def test_a_changed_byte_is_detected(archive, paths):
    ref = archive.save([user_message("keep me")])
    record = Path(paths[0]) / "records" / ref
    original = record.read_bytes()
    for i in (0, 70, len(original) // 2, len(original) - 2):
        changed = bytearray(original)
        changed[i] ^= 0x20
        record.write_bytes(bytes(changed))
        result = archive.load(ref)
        assert isinstance(result, t.ProviderError), i
        assert result.kind == Kind.ProtocolCorrupt
    record.write_bytes(original)
    assert archive.load(ref)[0].parts[0].value == "keep me"


def test_references_never_leave_the_root(archive, provision, paths, tmp_path):
    # A genuine record of a second archive with the same key, outside the root.
    ref = archive.save([user_message("outside")])
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / ref).write_bytes((Path(paths[0]) / "records" / ref).read_bytes())
    os.remove(Path(paths[0]) / "records" / ref)

    for bad in ("../outside/" + ref, "../../outside/" + ref, str(outside / ref), "..", "",
                "records/" + ref, ref.upper(), ref + "/", "./" + ref):
        result = archive.load(bad)
        assert isinstance(result, t.ProviderError), bad
        assert result.kind == Kind.InvalidRequest
    # A link planted inside the records folder is not followed.
    (Path(paths[0]) / "records" / ref).symlink_to(outside / ref)
    result = archive.load(ref)
    assert isinstance(result, t.ProviderError) and result.kind == Kind.Permission


_CHILD = textwrap.dedent("""
    import sys
    sys.path[:0] = [{testing!r}, {python!r}]
    import _tarvello_testing as testing
    from tarvello_engine import _tarvello as t
    limits = t.NativeArchiveLimits()
    if sys.argv[1] == "write":
        a = testing.provision_archive(sys.argv[2], sys.argv[3], "tenant", "openai.chat", "demo", 1, limits)
        m = t.ProviderMessage(id="c", role=t.ProviderRole.Assistant, parts=[t.Text("from the child")])
        print(a.save([m], "child"))
    else:
        a = testing.open_archive(sys.argv[2], sys.argv[3], "tenant", "openai.chat", "demo", 1, limits)
        print(a.load(sys.argv[4], "parent")[0].parts[0].value)
""")


def test_written_in_one_process_read_in_another(testing, provision, paths, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(_CHILD.format(testing=str(Path(testing.__file__).parent), python=PACKAGE_DIR))
    ref = subprocess.run([sys.executable, str(script), "write", *paths], check=True, capture_output=True,
                         text=True, timeout=60).stdout.strip()
    archive = provision(open_=True)
    assert archive.load(ref, "child")[0].parts[0].value == "from the child"
    ref = archive.save([user_message("from the parent")], "parent")
    out = subprocess.run([sys.executable, str(script), "read", *paths, ref], check=True, capture_output=True,
                         text=True, timeout=60).stdout.strip()
    assert out == "from the parent"


def test_concurrent_saves_and_loads_from_eight_threads(archive, paths):
    errors = []
    barrier = threading.Barrier(8)

    def worker(n):
        barrier.wait()
        for i in range(25):
            text = "%d:%d" % (n, i)
            ref = archive.save([user_message(text)], str(n))
            back = archive.load(ref, str(n))
            if not isinstance(back, list) or back[0].parts[0].value != text:
                errors.append((text, ref, back))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not errors
    assert len(os.listdir(os.path.join(paths[0], "records"))) == 200


def test_descriptor_arguments(archive, testing, paths):
    same = testing.make_validated_descriptor("openai.chat", "demo", 1)
    assert archive.matches_descriptor(same)
    assert not archive.matches_descriptor(testing.make_validated_descriptor("openai.chat", "demo", 2))
    with pytest.raises(TypeError):
        archive.matches_descriptor(descriptor=same)
    with pytest.raises(TypeError):
        t.NativeArchive.provision(*paths, "tenant", None)
    with pytest.raises(TypeError):
        t.NativeArchive.open(*paths, "tenant", same, None)


def _seal(key_file, body):
    import hashlib
    import hmac
    key = bytes.fromhex(Path(key_file).read_text().strip())
    return (hmac.new(key, body, hashlib.sha256).hexdigest() + "\n").encode() + body


def test_a_record_of_another_archive_sharing_the_key_is_refused(testing, archive, paths, tmp_path):
    other_dir = str(tmp_path / "second")
    if hasattr(t.NativeArchive, "provision"):
        d = testing.make_validated_descriptor("openai.chat", "demo", 1)
        other = t.NativeArchive.provision(other_dir, paths[1], "tenant", d, t.NativeArchiveLimits())
    else:
        other = testing.provision_archive(other_dir, paths[1], "tenant", "openai.chat", "demo", 1,
                                          t.NativeArchiveLimits())
    ref = other.save([user_message("elsewhere")], "b")
    copied = Path(paths[0]) / "records" / ref
    copied.write_bytes((Path(other_dir) / "records" / ref).read_bytes())
    result = archive.load(ref, "b")
    assert isinstance(result, t.ProviderError) and result.kind == Kind.ProtocolCorrupt
    assert other.load(ref, "b")[0].parts[0].value == "elsewhere"


@pytest.mark.parametrize("which", ["manifest", "key"])
def test_a_fifo_in_place_of_a_file_is_refused_without_blocking(archive, provision, paths, which):
    target = Path(paths[0]) / "archive.json" if which == "manifest" else Path(paths[1])
    target.unlink()
    os.mkfifo(target)
    result = provision(open_=True)
    assert isinstance(result, t.ProviderError)


def test_huge_limits_do_not_wrap_and_deep_records_stay_bounded(provision, paths):
    limits = t.NativeArchiveLimits()
    limits.max_bytes = 2 ** 64 - 1
    limits.max_json_depth = 2 ** 64 - 1
    archive = provision(limits=limits)
    ref = archive.save([user_message("big limits")], "x")
    assert archive.load(ref, "x")[0].parts[0].value == "big limits"
    # A correctly sealed record nested far deeper than any record could be.
    deep = b'{"format":1,"reference":"%s","binding":"x","messages":' % ref.encode()
    deep += b"[" * 100000 + b"]" * 100000 + b"}"
    (Path(paths[0]) / "records" / ref).write_bytes(_seal(paths[1], deep))
    result = archive.load(ref, "x")
    assert isinstance(result, t.ProviderError) and result.kind == Kind.ProtocolCorrupt
