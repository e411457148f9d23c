import asyncio
import math
import threading

import numpy as np
import pytest

import _vorlit

POOL_PASS = """
executors: [{name: pool, num_threads: 2}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: p, kernel: PassThroughKernel, executor: pool, input_ports: [in], output_ports: [out]}
"""

HOST_PASS = """
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: p, kernel: PassThroughKernel, executor: host, input_ports: [in], output_ports: [out]}
"""

# Nobody pumps the delegating executor, so the first packet stays queued.
HOST_WATERMARK = "max_queued_packets: 1\n" + HOST_PASS

SCALE = """
input_ports: [in]
output_ports: [out]
nodes:
  - {name: scale, kernel: ScaleKernel, options: {factor: 3}, input_ports: [in], output_ports: [out]}
"""

# A source that keeps a pool worker busy for long; `total` only gets its one
# packet when the source ends.
BUSY = """
executors: [{name: pool, num_threads: 1}]
output_ports: [total]
nodes:
  - {name: src, kernel: RangeSourceKernel, executor: pool, options: {count: 1000000000}, output_ports: [nums]}
  - {name: sum, kernel: SumKernel, executor: pool, input_ports: [nums], output_ports: [total]}
"""


def build(yaml):
    g = _vorlit.Graph()
    g.init_from_yaml(yaml)
    return g


@pytest.fixture
def graph():
    """A fresh, uninitialised graph, closed after the test."""
    g = _vorlit.Graph()
    yield g
    g.close()


def test_values_and_arrays_flow_through_a_pool_graph_to_poller_and_observer(graph):
    graph.init_from_yaml(POOL_PASS)
    poller = graph.add_poller("out")
    seen = []
    graph.observe("out", lambda p: seen.append((p.timestamp, p.type_name)))
    graph.start()
    assert graph.state == 2
    inp = graph.input("in")
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    inp.send(array, ts=1)
    inp.send(7, ts=2)
    inp.send(_vorlit.Packet.from_str("x", ts=5))  # a Packet keeps its own timestamp
    inp.close()
    first = poller.next(timeout=5)
    out = first.as_numpy()
    # The engine passed the adopted memory along: same address, no copy.
    assert out.__array_interface__["data"][0] == array.__array_interface__["data"][0]
    np.testing.assert_array_equal(out, array)
    assert [poller.next().as_int(), poller.next().as_str()] == [7, "x"]
    assert poller.next() is None
    graph.wait_done(timeout=5)
    assert graph.state == 4
    assert [ts for ts, _ in seen] == [1, 2, 5]


def test_start_before_init_names_the_missing_graph(graph):
    with pytest.raises(RuntimeError, match="graph not yet initialized"):
        graph.start()


@pytest.mark.parametrize(
    "sends, message",
    [
        ([(5, None)], "UNSET is invalid"),
        ([(5, 1), (6, 1)], "timestamps must be strictly increasing: previous 1, this one 1"),
    ],
)
def test_send_refuses_missing_and_repeated_timestamps(graph, sends, message):
    graph.init_from_yaml(POOL_PASS)
    graph.start()
    inp = graph.input("in")
    *ok, (value, ts) = sends
    for v, t in ok:
        inp.send(v, ts=t)
    with pytest.raises(ValueError, match=message):
        inp.send(value, ts=ts)
    graph.cancel()


def test_send_of_an_unconvertible_value_raises_type_error_and_sends_nothing(graph):
    graph.init_from_yaml(POOL_PASS)
    poller = graph.add_poller("out")
    graph.start()
    inp = graph.input("in")
    with pytest.raises(TypeError):
        inp.send(object(), ts=1)
    inp.send(1, ts=1)  # ts 1 is still free
    inp.close()
    assert poller.next(timeout=5).as_int() == 1


def test_try_send_at_the_watermark_returns_false(graph):
    graph.init_from_yaml(HOST_WATERMARK)
    graph.start()
    inp = graph.input("in")
    # With nothing pumping, a few sends fill the limit (a packet taken into a
    # scheduled call no longer counts as queued).
    results = [inp.try_send(ts, ts=ts) for ts in range(1, 8)]
    assert results[0] is True and results[-1] is False
    graph.cancel()


def test_poller_next_times_out_on_a_busy_graph_and_returns_none_on_an_idle_one():
    busy = build(BUSY)
    poller = busy.add_poller("total")
    busy.start()
    try:
        with pytest.raises(TimeoutError, match=r"poller.next failed \(code=6\): .*timeout"):
            poller.next(timeout=0.01)
    finally:
        busy.close()
    # On an idle graph the end comes only to a thread that sent into it this
    # run; one that sent nothing waits for a sender, here until its timeout.
    idle = build(POOL_PASS)
    poller = idle.add_poller("out")
    idle.start()
    with pytest.raises(TimeoutError):
        poller.next(timeout=0.01)
    idle.input("in").send(1, ts=1)
    assert poller.next(timeout=5).as_int() == 1
    assert poller.next(timeout=5) is None
    idle.close()


def test_try_next_is_none_when_empty_and_raises_after_a_kernel_failed(graph):
    graph.init_from_yaml(SCALE)
    poller = graph.add_poller("out")
    graph.start()
    assert poller.try_next() is None
    inp = graph.input("in")
    inp.send("not an int", ts=1)
    with pytest.raises(_vorlit.KernelError):
        graph.wait_until_idle(timeout=5)
    with pytest.raises(_vorlit.KernelError, match=r"poller.try_next failed \(code=3\)"):
        poller.try_next()
    assert "scale" in graph.last_error()


def test_add_poller_after_start_and_unknown_ports_raise_key_error(graph):
    graph.init_from_yaml(POOL_PASS)
    with pytest.raises(KeyError, match="add_poller failed: .*does not exist"):
        graph.add_poller("nope")
    with pytest.raises(KeyError, match="graph.input failed: graph input port `nope` does not exist"):
        graph.input("nope")
    graph.start()
    with pytest.raises(KeyError, match="add_poller failed: .*add_poller must be called before start"):
        graph.add_poller("out")
    graph.cancel()


@pytest.mark.parametrize("view", [3, -1])
def test_to_dot_view_refuses_unknown_views(graph, view):
    graph.init_from_yaml(POOL_PASS)
    with pytest.raises(ValueError, match=rf"to_dot_view failed \(code=1\): invalid DOT view {view};"):
        graph.to_dot_view(view)


def test_texts_and_counters_read_the_running_graph(graph):
    graph.init_from_yaml(POOL_PASS)
    assert graph.to_dot_view(0).startswith("digraph")
    assert '"traceEvents"' in graph.to_chrome_trace()
    assert graph.last_error() == ""
    assert graph.dropped_count("out") == 0
    assert graph.counter_value("no.such.counter") == 0


def test_observer_sees_bounds_and_a_poller_gets_them_as_empty_packets(graph):
    graph.init_from_yaml(POOL_PASS)
    poller = graph.add_poller("out", observe_timestamp_bounds=True)
    bounds = []
    graph.observe("out", lambda p: bounds.append(p.timestamp) if p.is_empty else None, observe_timestamp_bounds=True)
    graph.start()
    inp = graph.input("in")
    inp.send(1, ts=10)
    inp.close()
    got = []
    while (p := poller.next(timeout=5)) is not None:
        got.append((p.is_empty, p.timestamp))
    assert (False, 10) in got
    assert (True, _vorlit.TS_DONE) in got
    assert _vorlit.TS_DONE in bounds


def test_a_raising_observer_is_reported_and_the_run_goes_on(graph, unraisable):
    graph.init_from_yaml(POOL_PASS)
    poller = graph.add_poller("out")

    def bad(packet):
        raise ValueError("observer boom")

    graph.observe("out", bad)
    graph.start()
    inp = graph.input("in")
    inp.send(1, ts=1)
    inp.send(2, ts=2)
    inp.close()
    assert [poller.next(timeout=5).as_int(), poller.next(timeout=5).as_int()] == [1, 2]
    graph.wait_done(timeout=5)
    assert [u.object for u in unraisable] == ["vorlit: observer callback raised an exception"] * 2
    assert all(isinstance(u.exc_value, ValueError) for u in unraisable)


def test_observe_needs_a_callable_and_an_existing_port(graph):
    graph.init_from_yaml(POOL_PASS)
    with pytest.raises(TypeError):
        graph.observe("out", 5)
    with pytest.raises(KeyError, match="observe failed \\(code=2\\)"):
        graph.observe("nope", print)


def test_a_kept_observer_packet_expires_when_the_observer_returns(graph):
    graph.init_from_yaml(POOL_PASS)
    kept = []
    graph.observe("out", kept.append)
    graph.start()
    inp = graph.input("in")
    inp.send(4, ts=1)
    inp.close()
    graph.wait_done(timeout=5)
    with pytest.raises(RuntimeError, match="borrowed packet used after its call returned"):
        kept[0].as_int()


def test_side_packet_and_new_buffer(graph):
    graph.init_from_yaml(POOL_PASS)
    graph.set_side_packet("anything", 3)
    packet, array = graph.new_buffer([2, 2], np.int32)
    assert array.flags.writeable and array.shape == (2, 2)
    array[:] = 7
    graph.start()
    with pytest.raises(RuntimeError, match="side packets must be injected before start"):
        graph.set_side_packet("late", 1)
    inp = graph.input("in")
    inp.send(packet, ts=1)
    assert not array.flags.writeable  # sent on: the host's view turns read-only
    graph.cancel()


def test_input_and_poller_have_no_python_constructor():
    for cls in (_vorlit.Input, _vorlit.Poller):
        with pytest.raises(TypeError):
            cls()


def test_abi_version_matches_the_module():
    assert _vorlit.abi_version() == _vorlit.ABI_VERSION == 4


# Each method of a closed graph answers as its C function does for a null
# handle: (call, exception or None, expected result or message pattern).
CLOSED_GRAPH = [
    (lambda g: g.start(), RuntimeError, r"start failed \(code=11\)"),
    (lambda g: g.reset(), RuntimeError, r"reset failed \(code=11\)"),
    (lambda g: g.close_input("in"), RuntimeError, r"close_input failed \(code=11\)"),
    (lambda g: g.wait_done(), RuntimeError, r"wait_done failed \(code=11\)"),
    (lambda g: g.wait_until_idle(0.1), RuntimeError, r"wait_until_idle failed \(code=11\)"),
    (lambda g: g.set_side_packet("x", 1), RuntimeError, r"set_side_packet failed \(code=11\)"),
    (lambda g: g.set_wakeup_callback(print), RuntimeError, r"set_wakeup_callback failed \(code=11\)"),
    (lambda g: g.set_wakeup_callback(None), RuntimeError, r"set_wakeup_callback failed \(code=11\)"),
    (lambda g: g.observe("out", print), RuntimeError, r"observe failed \(code=11\)"),
    (lambda g: g.init_from_yaml(POOL_PASS), ValueError, r"init_from_yaml failed \(code=1\): .*graph handle is null"),
    (lambda g: g.init_from_yaml_file("x.yaml"), ValueError, r"init_from_yaml_file failed \(code=1\)"),
    (lambda g: g.input("in"), KeyError, "graph.input failed: graph handle is null"),
    (lambda g: g.add_poller("out"), KeyError, "add_poller failed: graph handle is null"),
    (lambda g: g.cancel(), None, None),
    (lambda g: g.pause(), None, None),
    (lambda g: g.resume(), None, None),
    (lambda g: g.close_all_inputs(), None, None),
    (lambda g: g.close(), None, None),
    (lambda g: g.pump_step(), None, False),
    (lambda g: g.pump_steps(10), None, 0),
    (lambda g: g.state, None, 0),
    (lambda g: g.last_error(), None, ""),
    (lambda g: g.counter_value("c"), None, 0),
    (lambda g: g.dropped_count("out"), None, 0),
    (lambda g: g.to_dot_view(1), None, "digraph vorlit {\n}\n"),
    (lambda g: g.to_chrome_trace(), None, '{"traceEvents":[],"displayTimeUnit":"ms"}'),
]


@pytest.mark.parametrize("call, error, expected", CLOSED_GRAPH)
def test_a_closed_graph_answers_as_a_null_handle(call, error, expected):
    g = build(POOL_PASS)
    g.start()
    g.close()
    if error is None:
        assert call(g) == expected
    else:
        with pytest.raises(error, match=expected):
            call(g)


def test_inputs_and_pollers_outlive_their_closed_graph():
    g = build(POOL_PASS)
    poller = g.add_poller("out")
    g.start()
    inp = g.input("in")
    inp.send(1, ts=1)
    g.wait_until_idle(timeout=5)
    g.close()
    with pytest.raises(RuntimeError, match=r"send failed \(code=8\)"):
        inp.send(2, ts=2)
    assert poller.next(timeout=5).as_int() == 1
    assert poller.next(timeout=5) is None
    inp.close()


def test_set_wakeup_callback_none_without_one_installed_succeeds(graph):
    graph.init_from_yaml(HOST_PASS)
    graph.set_wakeup_callback(None)


@pytest.mark.parametrize(
    "timeout, returns_at_once",
    [
        (0.0005, True),  # below one millisecond: 0 ms
        (float("nan"), True),
        (-1.0, True),
        (-math.inf, True),
        (math.inf, False),  # no deadline, like None
        (1e300, False),
        (None, False),
    ],
)
def test_timeouts_wait_as_their_value_says(timeout, returns_at_once):
    # A busy graph: a wait without deadline only ends when the run is
    # cancelled, one with a due deadline gives up at once.
    g = build(BUSY)
    g.start()
    outcome = []

    def wait():
        try:
            g.wait_done(timeout)
        except Exception as e:  # noqa: BLE001 - the outcome is the test's subject
            outcome.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    try:
        if returns_at_once:
            waiter.join(timeout=10)
            assert isinstance(outcome[0], TimeoutError)
        else:
            waiter.join(timeout=0.3)
            assert waiter.is_alive() and not outcome
            g.cancel()
            waiter.join(timeout=10)
            assert "code=7" in str(outcome[0])
    finally:
        g.close()
        waiter.join(timeout=10)


def test_an_event_loop_pumps_a_delegated_graph_from_the_wakeup_until_it_ends():
    g = build(HOST_PASS)
    poller = g.add_poller("out")
    received = []

    async def main():
        loop = asyncio.get_running_loop()
        ended = loop.create_future()

        def pump():
            # A pump step that finds nothing to do re-arms the wake-up; until
            # then the loop comes back by itself.
            if g.pump_steps(16) == 16:
                loop.call_soon(pump)
            while (p := poller.try_next()) is not None:
                received.append(p.as_int())
            if g.state == 4 and not ended.done():
                ended.set_result(None)

        g.set_wakeup_callback(lambda: loop.call_soon_threadsafe(pump))
        g.start()
        inp = g.input("in")
        for ts in range(1, 51):
            inp.try_send(ts * 2, ts=ts)
        inp.close()
        await asyncio.wait_for(ended, timeout=10)

    asyncio.run(main())
    g.close()
    assert received == [ts * 2 for ts in range(1, 51)]


def test_a_raising_wakeup_is_reported(unraisable):
    g = build(HOST_PASS)

    def bad():
        raise RuntimeError("wake boom")

    g.set_wakeup_callback(bad)
    g.start()
    g.input("in").send(1, ts=1)  # queues delegated work: fires the wake-up
    g.close()
    assert [u.object for u in unraisable][:1] == ["vorlit: wakeup callback raised an exception"]
