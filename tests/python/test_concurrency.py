"""Graphs driven from several Python threads at once, and a process that
exits while a graph still runs. Each scenario runs in its own interpreter with
a deadline, so a deadlock fails the test instead of hanging the suite."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

DEADLINE = 120


def run_script(source, expect="ok"):
    """Runs `source` in a fresh interpreter, which must exit cleanly after printing `expect`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env, capture_output=True,
                              text=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no progress within {DEADLINE} s (deadlock?)\nstdout:\n{e.stdout}\nstderr:\n{e.stderr}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expect
    return done


STRESS = """
    import gc
    import sys
    import threading

    import numpy as np

    import _vorlit
    from _vorlit import Graph

    STREAMS = 3
    PACKETS = 2000


    class Double:
        def process(self, ctx):
            packet = ctx.input(0)
            if packet.type_id == 2:
                ctx.emit(0, packet.as_int() * 2)
            else:
                ctx.forward(0, 0)
            ctx.counter_add("doubled")


    _vorlit.register_kernel("StressDouble", Double)
    log_lines = []
    _vorlit.set_log_callback(lambda level, text: log_lines.append(text))

    nodes = "".join(
        f"  - {{name: k{i}, kernel: StressDouble, executor: pool, max_in_flight: 2, "
        f"input_ports: [in{i}], output_ports: [out{i}]}}\\n" for i in range(STREAMS))
    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 4}]\\n"
        f"input_ports: [{', '.join(f'in{i}' for i in range(STREAMS))}]\\n"
        f"output_ports: [{', '.join(f'out{i}' for i in range(STREAMS))}]\\n"
        "stats: full\\nnodes:\\n" + nodes)
    pollers = [graph.add_poller(f"out{i}") for i in range(STREAMS)]
    observed = []
    graph.observe("out0", lambda p: observed.append(p.timestamp))
    graph.start()
    inputs = [graph.input(f"in{i}") for i in range(STREAMS)]

    arrays = [[np.arange(8, dtype=np.float32) + t for t in range(PACKETS)] for _ in range(STREAMS)]
    half_sent = threading.Barrier(STREAMS + 1)
    failures = []
    received = [0] * STREAMS


    def send(i):
        try:
            for t in range(PACKETS):
                value = arrays[i][t] if t % 2 else t
                try:
                    inputs[i].send(value, ts=t + 1)
                except RuntimeError:
                    break  # the graph was closed under us
                if t == PACKETS // 2:
                    half_sent.wait(timeout=60)
            inputs[i].close()
        except Exception as e:
            failures.append(f"sender {i}: {e!r}")


    def drain(i):
        last = None
        try:
            while (packet := pollers[i].next(timeout=30.0)) is not None:
                if last is not None and packet.timestamp <= last:
                    failures.append(f"poller {i}: {packet.timestamp} after {last}")
                last = packet.timestamp
                received[i] += 1
        except Exception as e:
            failures.append(f"poller {i}: {e!r}")


    stop_reading = threading.Event()


    def read():
        while not stop_reading.is_set():
            try:
                for view in (0, 1, 2):
                    graph.to_dot_view(view)
                graph.counter_value("doubled")
                graph.dropped_count("out0")
            except ValueError:
                pass  # closed: the views have nothing to draw


    threads = [threading.Thread(target=send, args=(i,)) for i in range(STREAMS)]
    threads += [threading.Thread(target=drain, args=(i,)) for i in range(STREAMS)]
    reader = threading.Thread(target=read)
    for t in threads + [reader]:
        t.start()
    half_sent.wait(timeout=60)
    closer = threading.Thread(target=graph.close)
    closer.start()
    closer.join(timeout=60)
    assert not closer.is_alive(), "close did not return"
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a sender or drainer is stuck"
    stop_reading.set()
    reader.join(timeout=60)
    assert not failures, failures
    assert all(r > 0 for r in received), received
    assert observed == sorted(set(observed)), "observer saw timestamps out of order"

    del pollers, inputs, graph
    gc.collect()
    sent = [a for stream in arrays for a in stream[1::2]]
    assert all(a.flags.writeable for a in sent), "an adopted array stayed read-only"
    # The engine gave back the reference it took, once: each array is held
    # by `arrays`, `sent`, the loop below and getrefcount's argument alone.
    counts = {sys.getrefcount(a) for a in sent}
    assert counts == {4}, f"an adopted array's reference was not given back once: {counts}"
    _vorlit.set_log_callback(None)
    print("ok")
"""


def test_threads_send_drain_observe_and_read_while_another_closes():
    run_script(STRESS)


EXIT_RUNNING = """
    import numpy as np

    import _vorlit
    from _vorlit import Graph


    class Ticker:
        def __init__(self):
            self.t = 0

        def process(self, ctx):
            self.t += 1
            ctx.emit(0, self.t, ts=self.t)
            ctx.source_yield(0.001)


    class Hold:
        def process(self, ctx):
            ctx.forward(0, 0)


    _vorlit.register_kernel("ExitTicker", Ticker)
    _vorlit.register_kernel("ExitHold", Hold)
    _vorlit.set_log_callback(lambda level, text: None)
    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 2}]\\n"
        "input_ports: [frames]\\noutput_ports: [ticks, held]\\nnodes:\\n"
        "  - {name: tick, kernel: ExitTicker, executor: pool, output_ports: [ticks]}\\n"
        "  - {name: hold, kernel: ExitHold, executor: pool, input_ports: [frames], output_ports: [held]}\\n")
    seen = []
    graph.observe("ticks", lambda p: seen.append(p.as_int()))
    held = graph.add_poller("held")  # never drained: the arrays stay in flight
    graph.start()
    frames = graph.input("frames")
    for t in range(1, 6):
        frames.send(np.zeros(1024, dtype=np.float32), ts=t)
    print("exiting", flush=True)
"""


def test_exit_with_a_running_graph_python_kernels_observer_and_arrays_in_flight():
    done = run_script(EXIT_RUNNING, expect="exiting")
    assert "Traceback" not in done.stderr, done.stderr


NEW_BUFFERS = """
    import numpy as np

    import _vorlit
    from _vorlit import Graph, KernelRunner

    FRAMES = 400


    def request(ts):
        # Mostly one shape, so that calls find a buffer made ahead of them;
        # now and then another shape or dtype, which such a buffer must not
        # be handed out for.
        if ts % 5 == 4:
            return [96, 200], np.float32
        if ts % 7 == 6:
            return [64, 256], np.float64
        return [128, 256], np.float32


    class Inner:
        def process(self, ctx):
            packet, out = ctx.new_buffer([128, 256], np.float32)
            assert out.shape == (128, 256) and not out.any()
            out[...] = -1
            ctx.emit(0, packet)


    class Fill:
        def process(self, ctx):
            ts = ctx.input(0).timestamp
            if ts % 11 == 10:
                # A kernel call of its own on this thread, in the middle of
                # this one: what it allocates is not this call's.
                with KernelRunner("NewBufferInner") as runner:
                    runner.add_input(0, 0, ts)
                    runner.process(ts)
                    inner = runner.try_next(0).as_numpy()
                    assert (inner == -1).all()
            shape, dtype = request(ts)
            if ts % 3 == 0:
                # Two buffers of one shape in one call: each is new.
                _, scratch = ctx.new_buffer(shape, dtype)
                assert not scratch.any()
                scratch[...] = -2
            packet, out = ctx.new_buffer(shape, dtype)
            assert out.shape == tuple(shape) and out.dtype == dtype, (ts, out.shape, out.dtype)
            assert not out.any(), f"frame {ts}: a new buffer was not all zero"
            out[...] = ts
            ctx.emit(0, packet)


    _vorlit.register_kernel("NewBufferInner", Inner)
    _vorlit.register_kernel("NewBufferFill", Fill)
    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 4}]\\n"
        "input_ports: [in]\\noutput_ports: [out]\\nnodes:\\n"
        "  - {name: a, kernel: NewBufferFill, executor: pool, max_in_flight: 4, "
        "input_ports: [in], output_ports: [mid]}\\n"
        "  - {name: b, kernel: NewBufferFill, executor: pool, max_in_flight: 4, "
        "input_ports: [mid], output_ports: [out]}\\n")
    poller = graph.add_poller("out")
    graph.start()
    for ts in range(FRAMES):
        graph.input("in").send(ts, ts=ts)
    graph.input("in").close()
    seen = 0
    while (packet := poller.next()) is not None:
        ts = packet.timestamp
        shape, dtype = request(ts)
        out = packet.as_numpy()
        assert out.shape == tuple(shape) and out.dtype == dtype, (ts, out.shape, out.dtype)
        assert (out == ts).all(), f"frame {ts}: its buffer was written by another call too"
        seen += 1
    graph.wait_done()
    graph.close()
    assert seen == FRAMES, seen
    print("ok")
"""


def test_new_buffers_of_concurrent_calls_are_zero_and_their_own_whatever_shapes_the_calls_ask():
    run_script(NEW_BUFFERS)


# The calls of a Python node that may run several at once wait for each
# other in groups of four, while a C++ node on the same pool passes packets
# through: the pool starts only two such Python calls at once while they are
# short, so the other two of each group run only after the pool's bound on
# that wait. Every group meets, and the outputs keep their order.
MEETING_CALLS = """
    import threading

    import _vorlit
    from _vorlit import Graph

    GROUPS = 5
    meetings = [threading.Barrier(4, timeout=60) for _ in range(GROUPS)]


    class Meet:
        def process(self, ctx):
            ts = ctx.input(0).timestamp
            meetings[ts // 4].wait()
            ctx.emit(0, ts * 10)


    _vorlit.register_kernel("MeetingCalls", Meet)
    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 4}]\\n"
        "input_ports: [in]\\noutput_ports: [out]\\nnodes:\\n"
        "  - {name: meet, kernel: MeetingCalls, executor: pool, max_in_flight: 4, "
        "input_ports: [in], output_ports: [mid]}\\n"
        "  - {name: pass, kernel: PassThroughKernel, executor: pool, input_ports: [mid], output_ports: [out]}\\n")
    poller = graph.add_poller("out")
    graph.start()
    for ts in range(4 * GROUPS):
        graph.input("in").send(ts, ts=ts)
    graph.input("in").close()
    got = []
    while (packet := poller.next()) is not None:
        got.append((packet.timestamp, packet.as_int()))
    graph.wait_done()
    graph.close()
    assert got == [(ts, ts * 10) for ts in range(4 * GROUPS)], got
    print("ok")
"""


def test_calls_of_a_python_node_that_wait_for_each_other_all_run_in_order():
    run_script(MEETING_CALLS)


MEETING_NODES = """
    import threading

    import _vorlit
    from _vorlit import Graph

    QUICK = 300  # calls that return at once, before the ones that meet
    meeting = threading.Barrier(3, timeout=60)


    class MeetOnce:
        def process(self, ctx):
            ts = ctx.input(0).timestamp
            if ts == QUICK:
                meeting.wait()
            ctx.forward(0, 0)


    _vorlit.register_kernel("MeetOnce", MeetOnce)
    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 4}]\\n"
        "input_ports: [in]\\noutput_ports: [a, b, c]\\nnodes:\\n"
        + "".join(f"  - {{name: {n}, kernel: MeetOnce, executor: pool, input_ports: [in], output_ports: [{n}]}}\\n"
                  for n in "abc"))
    pollers = {n: graph.add_poller(n) for n in "abc"}
    graph.start()
    for ts in range(QUICK + 10):
        graph.input("in").send(ts, ts=ts)
    graph.input("in").close()
    for n, poller in pollers.items():
        got = []
        while (packet := poller.next()) is not None:
            got.append(packet.timestamp)
        assert got == list(range(QUICK + 10)), (n, got)
    graph.wait_done()
    graph.close()
    print("ok")
"""


def test_quick_one_slot_python_nodes_whose_calls_then_wait_for_each_other_all_run():
    # Quick calls of Python nodes run one at a time on a pool; a call that
    # then waits for calls of the other nodes must not hold them up for good.
    run_script(MEETING_NODES)


# A capture loop cycling through three arrays: the workers release their
# adoptions (mostly not the last one, which they count down without the
# interpreter lock) while the host adopts the same arrays again, and every
# few frames the host waits for the frames in flight, so that last releases
# and new adoptions of one array meet. A scribbler thread overwrites any
# array it finds writable and puts it back, under a lock the host's sends
# also take: an array made writable while a packet still held it would reach
# a kernel with the scribbled values.
RECYCLED_ARRAYS = """
    import threading

    import numpy as np

    from _vorlit import Graph

    ARRAYS = 3
    FRAMES = 3000
    arrays = [np.full(4096, float(i), np.float32) for i in range(ARRAYS)]
    sending = threading.Lock()
    done = threading.Event()


    def scribble():
        while not done.is_set():
            for i, array in enumerate(arrays):
                with sending:
                    if array.flags.writeable:
                        array[:] = -1.0
                        array[:] = float(i)


    graph = Graph()
    graph.init_from_yaml(
        "executors: [{name: pool, num_threads: 4}]\\n"
        "input_ports: [in]\\noutput_ports: [out]\\nnodes:\\n"
        "  - {name: copy, kernel: AffineKernel, executor: pool, max_in_flight: 4, "
        "options: {scale: 1.0, shift: 0.0}, input_ports: [in], output_ports: [out]}\\n")
    poller = graph.add_poller("out")
    graph.start()
    scribbler = threading.Thread(target=scribble)
    scribbler.start()
    frames = graph.input("in")
    got = 0


    def take(packet):
        global got
        values = packet.as_numpy()
        assert (values == packet.timestamp % ARRAYS).all(), (packet.timestamp, values.min(), values.max())
        got += 1


    for ts in range(FRAMES):
        array = arrays[ts % ARRAYS]
        with sending:
            frames.send(array, ts=ts)
        if ts % 7 == 6:
            while got <= ts:
                take(poller.next(timeout=60))
        while (packet := poller.try_next()) is not None:
            take(packet)
    frames.close()
    while (packet := poller.next()) is not None:
        take(packet)
    graph.wait_done()
    done.set()
    scribbler.join()
    graph.close()
    assert got == FRAMES, got
    assert all(array.flags.writeable for array in arrays)
    print("ok")
"""


def test_arrays_recycled_by_a_capture_loop_are_writable_only_once_their_last_adoption_is_released():
    run_script(RECYCLED_ARRAYS)
