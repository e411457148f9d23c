import itertools
import json
import math
import time
import weakref
from contextlib import nullcontext

import numpy as np
import pytest

import _vorlit
from _vorlit import (CLOSE_CANCELLED, CLOSE_ERROR, CLOSE_NORMAL, INVALID_ID, TS_DONE, Context, Contract, Graph,
                     KernelError, KernelRunner, Packet)

_names = itertools.count()

OPTIONS = {"i": 3, "big": 2**64 - 1, "f": 2.5, "b": True, "s": "txt", "n": None, "roi": {"x": 4},
           "mixed": [1, "a", 2.5]}

YIELD_REFUSED = "delay_seconds must be finite, non-negative, and representable"
# 2^64 / 1000 rounded to a double: the largest delay accepted.
YIELD_BOUND = 18446744073709552.0


def register(cls):
    name = f"PyContextTest{next(_names)}"
    _vorlit.register_kernel(name, cls)
    return name


def drain(runner, port=0):
    out = []
    while (packet := runner.try_next(port)) is not None:
        out.append(packet)
    return out


def in_process(fn, *, options=None, side_packets=None, value=5, ts=7, outputs=1):
    """Runs fn(ctx) inside one process call of a fresh runner.

    Returns fn's result and the packets of output 0; an exception fn raised is
    raised again here.
    """
    box = {}

    class Probe:
        def process(self, ctx):
            try:
                box["result"] = fn(ctx)
            except Exception as e:
                box["error"] = e

    runner = KernelRunner(register(Probe), 1, outputs, options, side_packets or {})
    runner.add_input(0, value, ts)
    runner.process(ts)
    out = drain(runner)
    runner.close()
    if "error" in box:
        raise box.pop("error")
    return box.get("result"), out


@pytest.mark.parametrize("cls", [Context, Contract])
def test_python_cannot_construct_lent_objects(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        cls()


@pytest.mark.parametrize("read, expected", [
    (lambda c: c.option_int("i"), 3),
    (lambda c: c.option_int("f"), 0),  # a float is not an int
    (lambda c: c.option_int("missing", 9), 9),
    (lambda c: c.option_int(key="missing", default=-4), -4),
    (lambda c: c.option_int("big"), -1),  # the unsigned pattern, read as signed
    (lambda c: c.option_int("roi.x"), 4),
    (lambda c: c.option_float("i"), 3.0),
    (lambda c: c.option_float("s", 1.5), 1.5),
    (lambda c: c.option_bool("b"), True),
    (lambda c: c.option_bool("s", True), True),
    (lambda c: c.option_bool("n"), False),
    (lambda c: c.option_str("s"), "txt"),
    (lambda c: c.option_str("i", "d"), "d"),
    (lambda c: c.option_str("missing"), ""),
    (lambda c: c.option_str("missing", "a\0b"), "a\0b"),  # the default comes back whole
    (lambda c: [c.has_option(k) for k in ("n", "roi", "roi.x", "roi.y", "roi.x.", "mixed.0")],
     [True, True, True, False, False, False]),
    (lambda c: c.option_int_array("mixed"), [1, 0, 0]),  # a float item is 0, not truncated
    (lambda c: c.option_float_array("mixed"), [1.0, 0.0, 2.5]),
    (lambda c: c.option_int_array("i"), []),
    (lambda c: c.option_float_array("missing"), []),
    (lambda c: c.require_option_int("i"), 3),
    (lambda c: c.require_option_float("i"), 3.0),
    (lambda c: c.require_option_str("s"), "txt"),
    (lambda c: json.loads(c.options_json()), OPTIONS),
])
def test_option_readers(read, expected):
    result, _ = in_process(read, options=OPTIONS)
    assert result == expected
    assert type(result) is type(expected)


def test_options_json_without_options_is_an_empty_object():
    assert in_process(lambda c: c.options_json())[0] == "{}"


@pytest.mark.parametrize("read, op, path", [
    (lambda c: c.require_option_int("s"), "require_option_int", "s"),
    (lambda c: c.require_option_int("f"), "require_option_int", "f"),
    (lambda c: c.require_option_float("missing"), "require_option_float", "missing"),
    (lambda c: c.require_option_str("i"), "require_option_str", "i"),
    (lambda c: c.require_option_str("roi.x."), "require_option_str", "roi.x."),
])
def test_require_option_raises_value_error_naming_node_and_path(read, op, path):
    with pytest.raises(ValueError) as caught:
        in_process(read, options=OPTIONS)
    assert str(caught.value) == (f"{op} failed (code=1): invalid argument or config: node `kernel_runner`: "
                                 f"required parameter options.{path} is missing or type mismatch")


@pytest.mark.parametrize("emit, expected", [
    (lambda c: c.emit(0, 5), [(5, 7)]),  # stamped with the input's timestamp
    (lambda c: c.emit(0, 5, 9), [(5, 9)]),
    (lambda c: c.emit(index=0, value=5, ts=None), [(5, 7)]),
    (lambda c: c.emit(0, Packet.from_int(6, 3)), [(6, 3)]),  # a Packet keeps its own
    (lambda c: c.emit(0, Packet.from_int(6, 3), 4), [(6, 4)]),
    (lambda c: c.emit(0, c.take_input(0)), [(5, 7)]),
    (lambda c: c.forward(0, 0), [(5, 7)]),
    # Every way of passing the arguments reaches the same member.
    (lambda c: c.forward(in_index=0, out_index=0), [(5, 7)]),
    (lambda c: c.forward(np.int64(0), np.uint8(0)), [(5, 7)]),
    (lambda c: c.emit(0, 5, None), [(5, 7)]),
    (lambda c: c.emit(0, 5, ts=9), [(5, 9)]),
    (lambda c: c.emit(np.int64(0), 5, np.int32(9)), [(5, 9)]),
    (lambda c: c.emit(0, 5, -2**63 + 3), [(5, -2**63 + 3)]),
    (lambda c: (c.emit(0, 1), c.emit(0, 2, 8)), [(1, 7), (2, 8)]),
    (lambda c: c.emit(1, 5), []),  # a bad port raises nothing and stages nothing
])
def test_emit_and_forward(emit, expected):
    _, out = in_process(emit)
    assert [(p.as_int(), p.timestamp) for p in out] == expected


def test_emit_hands_an_owned_packet_over_and_refuses_other_values():
    def fn(c):
        packet = Packet.from_int(1, 2)
        c.emit(0, packet)
        with pytest.raises(TypeError):
            c.emit(0, object())
        return packet

    packet, out = in_process(fn)
    assert [p.as_int() for p in out] == [1]
    with pytest.raises(RuntimeError, match="packet was already handed to the engine"):
        packet.as_int()


def test_new_buffer_emits_an_engine_buffer_written_in_place():
    def fn(c):
        packet, array = c.new_buffer([3], "float32")
        array[:] = [1, 2, 3]
        c.emit(0, packet)
        return array.__array_interface__["data"][0]

    address, (out,) = in_process(fn)
    view = out.as_numpy()
    assert view.dtype == np.float32 and view.tolist() == [1, 2, 3]
    assert view.__array_interface__["data"][0] == address


@pytest.mark.parametrize("read, expected", [
    (lambda c: (c.input(0).as_int(), c.input(0).timestamp, c.input_count(0)), (5, 7, 1)),
    (lambda c: (c.input_at(0, 0).as_int(), c.input_at(0, 1).is_empty, c.input(3).is_empty), (5, True, True)),
    (lambda c: (c.input_is_empty(0), c.input_is_empty(3), c.input_is_done(0)), (False, True, False)),
    (lambda c: (c.take_input(0).as_int(), c.input_is_empty(0), c.take_input(0).is_empty), (5, True, True)),
    (lambda c: (c.input_timestamp, c.num_inputs, c.num_outputs, c.close_reason), (7, 1, 2, CLOSE_NORMAL)),
    (lambda c: (c.node_name, c.input_name(0), c.output_name(1), c.input_name(5)),
     ("kernel_runner", "in0", "out1", "")),
    (lambda c: (c.input_index("in0"), c.input_index("x"), c.input_id("", 0), c.input_id("TAG"), c.output_id("", 1)),
     (0, INVALID_ID, 0, INVALID_ID, 1)),
    (lambda c: (c.side_packet("k").as_str(), c.has_side_packet("k"), c.has_side_packet("x"),
                c.side_packet("x").is_empty), ("v", True, False, True)),
])
def test_inputs_names_and_side_packets(read, expected):
    assert in_process(read, side_packets={"k": "v"}, outputs=2)[0] == expected


@pytest.mark.parametrize("call", [
    lambda c: c.input(-1),
    lambda c: c.input_name(-1),
    lambda c: c.emit(-1, 1),
    lambda c: c.forward(-1, 0),
    lambda c: c.forward(0, 2**64),
    lambda c: c.input(1.0),
    lambda c: c.forward(0),
    lambda c: c.forward(0, 0, 0),
    lambda c: c.emit(0, 1, 2**63),
    lambda c: c.emit(0, 1, 1.0),
    lambda c: c.emit(0),
])
def test_ports_and_timestamps_out_of_range_or_of_other_types_are_refused_by_conversion(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        in_process(call)


def test_log_and_kernel_name(log_lines):
    def fn(c):
        c.log(2, "hello")
        return c.kernel_name

    name, _ = in_process(fn)
    assert name.startswith("PyContextTest")
    assert (2, "[kernel_runner] hello") in log_lines


@pytest.mark.parametrize("delay", [-1.0, -1e-300, math.nan, math.inf, -math.inf, YIELD_BOUND + 4])
def test_source_yield_refuses_what_no_millisecond_count_holds(delay):
    with pytest.raises(ValueError, match=f"^{YIELD_REFUSED}$"):
        in_process(lambda c: c.source_yield(delay))


@pytest.mark.parametrize("yield_", [
    lambda c: c.source_yield(),
    lambda c: c.source_yield(-0.0),
    lambda c: c.source_yield(0.0005),
    lambda c: c.source_yield(delay_seconds=0.0015),
    lambda c: c.source_yield(1),
    lambda c: c.source_yield(YIELD_BOUND),
])
def test_source_yield_accepts_every_representable_delay(yield_):
    # A runner has no use for the delay; the call only must not refuse it.
    in_process(yield_)


KEPT_CONTEXT_USES = [
    lambda c: c.num_inputs,
    lambda c: c.node_name,
    lambda c: c.input(0),
    lambda c: c.take_input(0),
    lambda c: c.emit(0, 1),
    lambda c: c.forward(0, 0),
    lambda c: c.option_int("i"),
    lambda c: c.require_option_str("s"),
    lambda c: c.side_packet("k"),
    lambda c: c.new_buffer([1], "float32"),
    lambda c: c.source_yield(),
    lambda c: c.log(1, "late"),
    lambda c: c.set_error("late"),
]


@pytest.mark.parametrize("use", KEPT_CONTEXT_USES)
def test_a_kept_context_expires_with_its_call(use):
    kept, _ = in_process(lambda c: c)
    with pytest.raises(RuntimeError, match="^Context used after its kernel call returned$"):
        use(kept)


def test_a_kept_context_cannot_emit_into_a_later_call():
    kept = []
    refused = []

    class Keeps:
        def process(self, ctx):
            if kept:
                try:
                    kept[0].emit(0, 99)
                except RuntimeError as e:
                    refused.append(str(e))
            kept.append(ctx)
            ctx.forward(0, 0)

    runner = KernelRunner(register(Keeps))
    for ts in (1, 2):
        runner.add_input(0, ts * 10, ts)
        runner.process(ts)
    assert [(p.as_int(), p.timestamp) for p in drain(runner)] == [(10, 1), (20, 2)]
    assert refused == ["Context used after its kernel call returned"]


def test_each_call_sees_a_context_of_its_own_and_a_weakly_kept_one_is_gone_after_its_call():
    refs = []
    seen = []

    class Weak:
        def process(self, ctx):
            refs.append(weakref.ref(ctx))
            seen.append(ctx.input(0).as_int())
            ctx.forward(0, 0)

    runner = KernelRunner(register(Weak))
    for ts in (1, 2, 3):
        runner.add_input(0, ts * 10, ts)
        runner.process(ts)
    assert [ref() for ref in refs] == [None, None, None]
    assert seen == [10, 20, 30]
    assert [(p.as_int(), p.timestamp) for p in drain(runner)] == [(10, 1), (20, 2), (30, 3)]


@pytest.mark.parametrize("borrow", [lambda c: c.input(0), lambda c: c.input_at(0, 0), lambda c: c.side_packet("k")])
def test_a_kept_borrowed_packet_expires_with_its_call(borrow):
    packet, _ = in_process(borrow, side_packets={"k": "v"})
    for use in (lambda: packet.as_int(), lambda: packet.timestamp, lambda: packet.is_empty, lambda: repr(packet),
                lambda: packet.as_numpy(), lambda: packet.set_metadata("k", 1)):
        with pytest.raises(RuntimeError, match="^borrowed packet used after its call returned$"):
            use()


def test_a_kept_borrowed_packet_cannot_be_sent_later():
    kept = []
    refused = []

    class Keeps:
        def process(self, ctx):
            if kept:
                try:
                    ctx.emit(0, kept[0])
                except RuntimeError as e:
                    refused.append(str(e))
            kept.append(ctx.input(0))

    runner = KernelRunner(register(Keeps))
    for ts in (1, 2):
        runner.add_input(0, ts, ts)
        runner.process(ts)
    assert drain(runner) == []
    assert refused == ["borrowed packet used after its call returned"]


def test_a_taken_input_stays_the_kernels_after_the_call():
    packet, _ = in_process(lambda c: c.take_input(0))
    assert (packet.as_int(), packet.timestamp) == (5, 7)


# ---- in graphs ----

SOURCE = """
executors: [{{name: pool, num_threads: 1}}]
nodes:
  - {{name: src, kernel: {kernel}, executor: pool, output_ports: [out]}}
"""


def build(yaml):
    graph = Graph()
    graph.init_from_yaml(yaml)
    return graph


def yielding_source(first_call):
    """A source that runs first_call(ctx) once, then ends; returns the call times."""
    calls = []

    class Source:
        def process(self, ctx):
            calls.append(time.monotonic())
            if len(calls) == 1:
                first_call(ctx)
            else:
                ctx.source_done()

    return register(Source), calls


@pytest.mark.parametrize("yield_, at_least", [
    (lambda c: c.source_yield(), 0.0),
    (lambda c: c.source_yield(-0.0), 0.0),
    (lambda c: c.source_yield(0.0005), 0.0),
    (lambda c: c.source_yield(0.0015), 0.001),
    (lambda c: c.source_yield(0.25), 0.25),
])
def test_source_yield_delays_the_next_call(yield_, at_least):
    kernel, calls = yielding_source(yield_)
    graph = build(SOURCE.format(kernel=kernel))
    graph.start()
    graph.wait_done(30)
    graph.close()
    assert len(calls) == 2
    assert calls[1] - calls[0] >= at_least


def test_source_yield_at_the_bound_waits_until_cancelled():
    kernel, calls = yielding_source(lambda c: c.source_yield(YIELD_BOUND))
    graph = build(SOURCE.format(kernel=kernel))
    graph.start()
    with pytest.raises(TimeoutError):
        graph.wait_done(0.3)
    assert len(calls) == 1
    graph.cancel()
    graph.close()


def test_counters_add_up_per_graph():
    def count(c):
        c.counter_add("py.calls")
        c.counter_add("py.calls", 4)
        c.counter_add(name="py.down", delta=-2)

    kernel, _ = yielding_source(count)
    graph = build(SOURCE.format(kernel=kernel))
    graph.start()
    graph.wait_done(30)
    assert (graph.counter_value("py.calls"), graph.counter_value("py.down")) == (5, -2)
    graph.close()


def test_a_batch_is_read_with_input_count_and_input_at():
    seen = []

    class Batched:
        def process(self, ctx):
            n = ctx.input_count(0)
            seen.append((n, [ctx.input_at(0, k).as_int() for k in range(n)], ctx.input_at(0, n).is_empty,
                         ctx.input(0).as_int(), ctx.take_input(0).is_empty, ctx.input_timestamp))

    graph = build(f"""
executors: [{{name: host, type: DelegatingExecutor}}]
input_ports: [in]
nodes:
  - {{name: b, kernel: {register(Batched)}, executor: host, input_policy: {{type: batch, capacity: 3}},
     input_ports: [in]}}
""")
    graph.start()
    sender = graph.input("in")
    for ts in (1, 2, 3):
        sender.send(ts * 10, ts)
    sender.close()
    graph.wait_done(30)  # runs the delegated calls on this thread
    graph.close()
    # The whole batch in one call; take_input works on the single slot only.
    assert seen == [(3, [10, 20, 30], True, 10, True, 3)]


@pytest.mark.parametrize("end, reason", [("close inputs", CLOSE_NORMAL), ("cancel", CLOSE_CANCELLED),
                                         ("fail", CLOSE_ERROR)])
def test_close_sees_why_the_node_closes(end, reason):
    seen = []

    class Closing:
        def process(self, ctx):
            raise ValueError("failing on purpose")

        def close(self, ctx):
            seen.append((ctx.close_reason, ctx.input_timestamp))

    graph = build(f"""
input_ports: [in]
nodes:
  - {{name: c, kernel: {register(Closing)}, input_ports: [in]}}
""")
    graph.start()
    if end == "close inputs":
        graph.close_all_inputs()
    elif end == "cancel":
        graph.cancel()
    else:
        graph.input("in").send(1, 1)
    with pytest.raises((KernelError, RuntimeError)) if reason != CLOSE_NORMAL else nullcontext():
        graph.wait_done(30)
    graph.close()
    assert seen == [(reason, TS_DONE)]


def test_a_timestamp_bound_reaches_a_poller_that_observes_bounds():
    class Bounding:
        def process(self, ctx):
            ctx.set_next_timestamp_bound(0, ctx.input_timestamp + 10)

    graph = build(f"""
input_ports: [in]
output_ports: [out]
nodes:
  - {{name: b, kernel: {register(Bounding)}, input_ports: [in], output_ports: [out]}}
""")
    poller = graph.add_poller("out", observe_timestamp_bounds=True)
    graph.start()
    graph.input("in").send(1, 5)
    graph.close_all_inputs()
    bound = poller.next(30)
    assert bound.is_empty and bound.timestamp == 15
    graph.wait_done(30)
    graph.close()
