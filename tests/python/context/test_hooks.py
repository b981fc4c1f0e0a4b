"""Lifecycle hook definitions and the Python hook runtime."""
import asyncio
import gc
import time
import weakref

import pytest

from tarvello_engine import _tarvello as t

P = t.HookPhase


def definition(definition_id="audit", target_id="audit", phase=P.RunFailed, **fields):
    d = t.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = definition_id, target_id, phase
    for k, v in fields.items():
        setattr(d, k, v)
    return t.HookDefinition.create(d)


def predicate(kind, field=t.RuntimeEventField.Type, pointer="", value=None, children=()):
    p = t.HookPredicate()
    p.kind, p.field, p.pointer, p.value, p.children = kind, field, pointer, value, list(children)
    return p


K = t.HookPredicateKind
TRUE = getattr(K, "True")


@pytest.mark.parametrize("name, members", [
    ("HookPhase", ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                   "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed",
                   "RunCancelled"]),
    ("HookDelivery", ["BlockingMandatory", "DurableObservational"]),
    ("HookFailureMode", ["FailClosed", "Continue"]),
    ("HookIdempotency", ["Idempotent", "NonIdempotent"]),
    ("HookPredicateKind", ["True", "All", "Any", "Not", "Equals", "Exists"]),
    ("RuntimeEventField", ["Type", "OwnerScope", "RunId", "DataPointer"]),
    ("HookInputMapperKind", ["JsonPointer", "Template", "HostMapper"]),
    ("ToolEffectClass", ["Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"]),
])
def test_hook_enumerations(name, members):
    E = getattr(t, name)
    assert list(E.__members__) == members
    assert [int(E(i)) for i in range(len(members))] == list(range(len(members)))
    assert not hasattr(t, members[-1])


def test_record_defaults_and_views():
    d = t.HookDefinitionData()
    assert d.effect == t.ToolEffectClass.ReadOnly
    assert (d.phase, d.delivery, d.failure_mode, d.idempotency) == (P(0), t.HookDelivery(0), t.HookFailureMode(0),
                                                                    t.HookIdempotency(0))
    assert d.predicate.value is None and t.HookInputMapper().value_template is None
    assert d.predicate.kind == TRUE and d.priority == 0 and d.required_capabilities == set()
    d.predicate.kind = K.All
    assert d.predicate.kind == K.All
    d.required_capabilities = frozenset({"a", b"b"})
    caps = d.required_capabilities
    caps.add("c")
    assert d.required_capabilities == {"a", "b"} and type(caps) is set
    for bad in (["a"], "a"):
        with pytest.raises(TypeError):
            d.required_capabilities = bad
    for bad in (-1, 2 ** 32, 1.0):
        with pytest.raises(TypeError):
            d.priority = bad
    d.priority = 2 ** 32 - 1
    assert d.priority == 2 ** 32 - 1


def test_children_are_views_that_outlive_reassignment():
    parent = t.HookPredicate()
    child = predicate(K.Exists)
    parent.children = [child]
    child.kind = K.Equals  # the stored child is a copy
    assert parent.children[0].kind == K.Exists
    parent.children.append(t.HookPredicate())
    assert len(parent.children) == 1
    old = parent.children[0]
    old.kind = K.Not  # a view: changes the stored child
    assert parent.children[0].kind == K.Not
    parent.children = [t.HookPredicate(), t.HookPredicate()]
    gc.collect()
    old.pointer = "/still/usable"  # the replaced child lives on its own
    assert old.pointer == "/still/usable" and [c.kind for c in parent.children] == [TRUE, TRUE]
    with pytest.raises(TypeError):
        parent.children = [1]


@pytest.mark.parametrize("form", [str, str.encode, lambda s: bytearray(s.encode())], ids=["str", "bytes", "bytearray"])
def test_definition_round_trip(form):
    mapper = t.HookInputMapper()
    mapper.kind, mapper.value_template = t.HookInputMapperKind.Template, {"run": "{{run_id}}", "x": "{{/x}}"}
    h = definition(priority=7, effect=t.ToolEffectClass.ExternalRead, required_capabilities={"net", "fs"},
                   predicate=predicate(K.All, children=[predicate(K.Equals, t.RuntimeEventField.DataPointer, "/a",
                                                                  [1]), predicate(K.Exists, t.RuntimeEventField.RunId)]),
                   input_mapper=mapper)
    back = t.HookDefinition.parse(form(h.serialize_canonical()))
    assert back.serialize_canonical() == h.serialize_canonical() and back.id == h.id == "audit"
    assert back.data.predicate.children[0].value == [1] and back.data.required_capabilities == {"fs", "net"}
    view = h.data
    view.definition_id = "changed"
    assert h.id == h.data.definition_id == "audit"


@pytest.mark.parametrize("fields, message", [
    (dict(definition_id=""), "definition_id is required"),
    (dict(target_id=""), "target_id is required"),
    (dict(phase=P(9)), "HookPhase value 9 is out of range"),
    (dict(effect=t.ToolEffectClass(5)), "out of range"),
    (dict(predicate=predicate(K.All)), "All predicate needs at least one child"),
    (dict(predicate=predicate(K.Any)), "Any predicate needs at least one child"),
    (dict(predicate=predicate(K.Not, children=[predicate(TRUE), predicate(TRUE)])), "exactly one child"),
    (dict(predicate=predicate(TRUE, children=[predicate(TRUE)])), "True predicate has no children"),
    (dict(predicate=predicate(K.Equals, pointer="a/b")), "is not a JSON pointer"),
    (dict(predicate=predicate(K.Exists, pointer="/a~2")), "is not a JSON pointer"),
    (dict(predicate=predicate(K.All, children=[predicate(K.Equals, pointer="x")])), "is not a JSON pointer"),
    (dict(target_id=b"\xff"), "not valid UTF-8"),
    (dict(predicate=predicate(K.Equals, pointer=b"/\xff")), "not valid UTF-8"),
])
def test_definition_validation(fields, message):
    with pytest.raises(ValueError, match=message):
        definition(**fields)


def test_mapper_validation():
    m = t.HookInputMapper()
    m.json_pointer = "nope"
    with pytest.raises(ValueError, match="is not a JSON pointer"):
        definition(input_mapper=m)
    m.kind, m.json_pointer = t.HookInputMapperKind.HostMapper, ""
    with pytest.raises(ValueError, match="needs its host_mapper_id"):
        definition(input_mapper=m)
    m.host_mapper_id = "host"
    with pytest.raises(ValueError, match="Hook host mapper is not registered: host"):
        t.create_hook_runtime([definition(input_mapper=m)], {"audit": print})


# --- the runtime --------------------------------------------------------------

@pytest.mark.parametrize("args, error, message", [
    (([], {}, 0), ValueError, "^Hook timeout_ms must be positive$"),
    (([definition()], {}, 10), ValueError, "^Missing Python Hook callback for target: audit$"),
    (([definition()], {"other": print}), ValueError, "Missing Python Hook callback for target: audit"),
    (([], {}, -1), TypeError, None),
    (([], {}, 1.5), TypeError, None),
    (([], {}, 2 ** 63), ValueError, "larger than the largest timeout"),
    (([], [], 10), TypeError, None),
    (([definition(), definition()], {"audit": print}), ValueError, "already admitted: audit"),
])
def test_create_hook_runtime_errors(args, error, message):
    with pytest.raises(error, match=message):
        t.create_hook_runtime(*args)


def test_targets_merge_capabilities_and_effects(testing):
    a = definition("a", "shared", required_capabilities={"a"}, effect=t.ToolEffectClass.ReadOnly)
    b = definition("b", "shared", required_capabilities={"b"}, effect=t.ToolEffectClass.ExternalWrite)
    c = definition("c", "alone")
    rt = t.create_hook_runtime(definitions=[a, b, c], callbacks={"shared": print, "alone": print, "extra": print},
                               timeout_ms=1)
    assert testing.hook_contract(rt, "shared") == ("shared", {"a", "b"}, t.ToolEffectClass.ExternalWrite,
                                                   "Python lifecycle Hook target", {"type": "object"})
    assert testing.hook_contract(rt, "alone")[1:3] == (set(), t.ToolEffectClass.ReadOnly)
    assert testing.hook_contract(rt, "extra") is None
    assert testing.hook_runtime_timeout_ms(t.create_hook_runtime([], {}, 1)) == 1
    with pytest.raises(TypeError):
        t.HookRuntime()


def test_phase_calls_selected_hooks_in_order_with_mapped_input(testing):
    calls = []

    def recorder(name):
        return lambda input, event_type, data: calls.append((name, input, event_type, data))

    tmpl = t.HookInputMapper()
    tmpl.kind, tmpl.value_template = t.HookInputMapperKind.Template, {"run": "{{run_id}}", "tool": "{{/tool}}"}
    ptr = t.HookInputMapper()
    ptr.json_pointer = "/args"
    is_search = predicate(K.Equals, t.RuntimeEventField.DataPointer, "/tool", "search")
    hooks = [
        definition("z-late", "t1", P.BeforeToolExecution, priority=5, input_mapper=ptr),
        definition("b-first", "t2", P.BeforeToolExecution, priority=1, input_mapper=tmpl),
        definition("a-first", "t1", P.BeforeToolExecution, priority=1, predicate=is_search),
        definition("skipped", "t2", P.BeforeToolExecution, predicate=predicate(K.Not, children=[is_search])),
        definition("other-phase", "t2", P.AfterToolExecution),
    ]
    callbacks = {"t1": recorder("t1"), "t2": recorder("t2")}
    rt = t.create_hook_runtime(hooks, callbacks)
    callbacks["t2"] = recorder("t2-replaced")  # looked up at every execution
    data = {"tool": "search", "args": {"q": "x"}}
    testing.fire_hook(rt, P.BeforeToolExecution, "tool.before", run_id="run-9", data=data)
    assert calls == [
        ("t1", data, "tool.before", data),
        ("t2-replaced", {"run": "run-9", "tool": "search"}, "tool.before", data),
        ("t1", {"q": "x"}, "tool.before", data),
    ]
    journal = testing.hook_journal(rt)
    assert [(r["status"], r["status_code"], r["attempt"], r["success"], r["message"]) for r in journal] == \
        [("Succeeded", 3, 1, True, "python hook completed")] * 3
    # Invocation ids follow the definition and the event, so a replay repeats them.
    testing.fire_hook(rt, P.BeforeToolExecution, "tool.before", run_id="run-9", data=data)
    again = testing.hook_journal(rt)[3:]
    assert [r["invocation_id"] for r in again] == [r["invocation_id"] for r in journal]
    assert len({r["invocation_id"] for r in journal}) == 3


def fails_with(error):
    def callback(input, event_type, data):
        raise error
    return callback


@pytest.mark.parametrize("fields, blocks, attempts", [
    (dict(), True, 3),
    (dict(idempotency=t.HookIdempotency.NonIdempotent), True, 1),
    (dict(failure_mode=t.HookFailureMode.Continue), False, 3),
    (dict(delivery=t.HookDelivery.DurableObservational), False, 3),
])
def test_failing_hooks(testing, fields, blocks, attempts):
    rt = t.create_hook_runtime([definition(**fields)], {"audit": fails_with(ValueError("no audit today"))})
    if blocks:
        with pytest.raises(t.HookBoundaryBlocked) as blocked:
            testing.fire_hook(rt, P.RunFailed, "run.failed")
        assert str(blocked.value).startswith("Hook audit blocked phase RunFailed: ValueError: no audit today")
        assert isinstance(blocked.value, Exception) and not isinstance(blocked.value, RuntimeError)
    else:
        testing.fire_hook(rt, P.RunFailed, "run.failed")
    journal = testing.hook_journal(rt)
    assert [r["attempt"] for r in journal] == list(range(1, attempts + 1))
    for r in journal:
        assert (r["status"], r["status_code"], r["success"], r["completed"]) == ("Failed", 4, False, True)
        assert r["message"] == r["error"] and r["message"].startswith("ValueError: no audit today")


class OwnStop(BaseException):
    """A user's exception outside Exception: a stop, as everywhere else."""


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit, asyncio.CancelledError, GeneratorExit, OwnStop],
                         ids=["ctrl_c", "sys_exit", "cancelled", "generator_exit", "own_base_exception"])
@pytest.mark.parametrize("mode", [t.HookFailureMode.FailClosed, t.HookFailureMode.Continue])
def test_ctrl_c_and_sys_exit_in_a_hook_reach_the_caller(testing, stop, mode):
    # Not a failure of the hook: no receipt, no retry, no block, no carrying on.
    # Whatever lies outside Exception is a stop, in a hook as in a node.
    raised = stop(3)
    rt = t.create_hook_runtime([definition(failure_mode=mode)], {"audit": fails_with(raised)})
    with pytest.raises(stop) as caught:
        testing.fire_hook(rt, P.RunFailed, "run.failed")
    assert caught.value is raised
    assert testing.hook_journal(rt) == []


def test_removed_callback_fails_with_key_error(testing):
    callbacks = {"audit": print}
    rt = t.create_hook_runtime([definition(failure_mode=t.HookFailureMode.Continue)], callbacks)
    del callbacks["audit"]
    testing.fire_hook(rt, P.RunFailed, "run.failed")
    assert testing.hook_journal(rt)[0]["error"].startswith("KeyError: ")


def test_timeout_is_enforced_when_the_callback_returns(testing):
    rt = t.create_hook_runtime([definition(idempotency=t.HookIdempotency.NonIdempotent)],
                               {"audit": lambda *args: time.sleep(0.05)}, timeout_ms=1)
    with pytest.raises(t.HookBoundaryBlocked, match="timed out"):
        testing.fire_hook(rt, P.RunFailed, "run.failed")
    (receipt,) = testing.hook_journal(rt)
    assert (receipt["status"], receipt["completed"], receipt["success"]) == ("TimedOut", True, False)
    assert "not interrupted" in receipt["message"]


def test_last_reference_dropped_on_a_foreign_thread_releases_the_callbacks(testing):
    class Callback:
        def __call__(self, *args):
            pass

    callback = Callback()
    alive = weakref.ref(callback)
    rt = t.create_hook_runtime([definition()], {"audit": callback})
    keeper = testing.HookRuntimeKeeper(rt)
    del rt, callback
    gc.collect()
    assert alive() is not None
    keeper.release_on_thread()
    gc.collect()
    assert alive() is None


def pinned_definition():
    mapper = t.HookInputMapper()
    mapper.kind, mapper.value_template = t.HookInputMapperKind.Template, {"run": "{{run_id}}", "x": "{{/x}}"}
    return definition(priority=7, effect=t.ToolEffectClass.ExternalRead, required_capabilities={"net", "fs"},
                      predicate=predicate(K.All, children=[predicate(K.Equals, t.RuntimeEventField.DataPointer, "/a",
                                                                     [1]), predicate(K.Exists, t.RuntimeEventField.RunId)]),
                      input_mapper=mapper)


# Stored definitions are read back from this text: a change to how any member
# is written shows here first.
PINNED_DEFINITION = (
    '{"definition_id":"audit","delivery":"BlockingMandatory","effect":"ExternalRead","failure_mode":"FailClosed",'
    '"idempotency":"Idempotent","input_mapper":{"host_mapper_id":"","json_pointer":"","kind":"Template",'
    '"value_template":{"run":"{{run_id}}","x":"{{/x}}"}},"phase":"RunFailed","predicate":{"children":[{"children":[],'
    '"field":"DataPointer","kind":"Equals","pointer":"/a","value":[1]},{"children":[],"field":"RunId","kind":"Exists",'
    '"pointer":"","value":null}],"field":"Type","kind":"All","pointer":"","value":null},"priority":7,'
    '"record":"hook_definition","required_capabilities":["fs","net"],"target_id":"audit","version":1}')


def test_definition_text_stays_as_stored():
    assert pinned_definition().serialize_canonical() == PINNED_DEFINITION


@pytest.mark.parametrize("change, message", [
    (lambda o: o.__setitem__("priority", 2 ** 32), "hook_definition: priority must fit 32 bits"),
    (lambda o: o.pop("target_id"), "hook_definition member 'target_id' is missing"),
    (lambda o: o.__setitem__("zz", 1), "hook_definition member 'zz' is not a member of this record"),
    (lambda o: o["input_mapper"].__setitem__("zz", 1),
     "hook_definition input_mapper member 'zz' is not a member of this record"),
    (lambda o: o.__setitem__("input_mapper", []), "hook_definition input_mapper is not a JSON object"),
    (lambda o: o.__setitem__("required_capabilities", "fs"),
     "hook_definition member 'required_capabilities' must be a list of strings"),
    (lambda o: o["predicate"].pop("value"),
     "hook_definition: hook_definition: a predicate has exactly kind, field, pointer, value and children"),
])
def test_definition_parse_refusals_stay_worded(change, message):
    import json
    body = json.loads(PINNED_DEFINITION)
    change(body)
    with pytest.raises(ValueError) as refused:
        t.HookDefinition.parse(json.dumps(body, sort_keys=True, separators=(",", ":")))
    assert str(refused.value) == message
