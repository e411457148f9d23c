import gc
import itertools
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _vorlit
from _vorlit import Graph, KernelError, KernelRunner, Packet

_names = itertools.count()


def register(cls):
    """Registers `cls` under a fresh name (registrations last for the process)."""
    name = f"PyKernelsTest{next(_names)}"
    _vorlit.register_kernel(name, cls)
    return name


def run_once(name, value=5, ts=1):
    """One process call on a new runner; returns the packets of output 0."""
    runner = KernelRunner(name)
    runner.add_input(0, value, ts)
    runner.process(ts)
    runner.close()
    return drain(runner)


def drain(runner, port=0):
    out = []
    while (packet := runner.try_next(port)) is not None:
        out.append(packet)
    return out


class OnlyProcess:
    def process(self, ctx):
        ctx.emit(0, ctx.input(0).as_int() + 1)


class NoMethods:
    pass


class ReturnsThree:
    def open(self, ctx):
        return 3

    def process(self, ctx):
        ctx.emit(0, 1)
        return 3

    def close(self, ctx):
        return -1


def make_only_process():
    return OnlyProcess()


class RaisingProcessProperty:
    @property
    def process(self):
        raise ValueError("looked up")


class ProcessFromGetattr:
    def __getattr__(self, name):
        if name == "process":
            return lambda ctx: ctx.emit(0, 7)
        raise AttributeError(name)


@pytest.mark.parametrize("cls, expected", [
    (OnlyProcess, [6]),
    (ReturnsThree, [1]),
    (make_only_process, [6]),  # any callable that returns a kernel object
    (RaisingProcessProperty, []),  # a lookup that raises counts as no method
    (ProcessFromGetattr, [7]),
])
def test_the_protocol_calls_only_the_methods_present_and_ignores_results(cls, expected):
    assert [p.as_int() for p in run_once(register(cls))] == expected


class Misspelt:
    def proces(self, ctx):
        ctx.emit(0, 1)


class ProcessNotCallable:
    process = 3


@pytest.mark.parametrize("cls", [NoMethods, Misspelt, ProcessNotCallable])
def test_a_class_without_a_callable_process_is_refused_at_registration(cls):
    name = f"refused_{cls.__name__}_{next(_names)}"
    with pytest.raises(TypeError, match=f"kernel class `{cls.__qualname__}` has no callable `process` method"):
        _vorlit.register_kernel(name, cls)
    with pytest.raises(RuntimeError, match="not registered"):
        KernelRunner(name)


def test_each_runner_gets_its_own_instance_and_methods_are_looked_up_per_call():
    made = []

    class Counting:
        def __init__(self):
            made.append(self)
            self.calls = 0

        def process(self, ctx):
            self.calls += 1
            # Replaces itself: the next call finds the new method.
            self.process = lambda ctx: ctx.emit(0, 100)
            ctx.emit(0, self.calls)

    name = register(Counting)
    first, second = KernelRunner(name), KernelRunner(name)
    assert len(made) == 2
    for at in (1, 2):
        first.add_input(0, 0, at)
        first.process(at)
    assert [p.as_int() for p in drain(first)] == [1, 100]
    assert made[1].calls == 0
    del first, second


def test_a_raising_process_fails_the_call_with_the_exception_text_and_traceback():
    class Raising:
        def process(self, ctx):
            raise ValueError("bad")

    runner = KernelRunner(register(Raising))
    runner.add_input(0, 1, 1)
    with pytest.raises(KernelError) as caught:
        runner.process(1)
    text = str(caught.value)
    head, _, traceback = text.partition("\n\nAt:\n")
    assert head == "KernelRunner.process failed (code=3): kernel failed: [kernel_runner] ValueError: bad"
    frames = traceback.splitlines()
    assert frames[0].startswith("  ") and frames[0].endswith("): process")
    assert __file__ in frames[0]


@pytest.mark.parametrize("method, op", [("open", "KernelRunner.start"), ("close", "KernelRunner.close")])
def test_a_raising_open_or_close_fails_that_call(method, op):
    def fail(self, ctx):
        raise KeyError("nope")

    runner = KernelRunner(register(type("Failing", (), {method: fail, "process": lambda self, ctx: None})))
    call = runner.start if method == "open" else runner.close
    if method == "close":
        runner.start()
    with pytest.raises(KernelError, match=f"^{op} failed \\(code=3\\): kernel failed: \\[kernel_runner\\] "
                                          "KeyError: 'nope'"):
        call()


def test_set_error_without_raising_leaves_the_call_successful():
    class Noted:
        def process(self, ctx):
            ctx.set_error("only a note")
            ctx.emit(0, 1)

    assert [p.as_int() for p in run_once(register(Noted))] == [1]


def test_a_static_get_contract_declares_the_ports():
    class Typed:
        @staticmethod
        def get_contract(c):
            c.input_set_type(0, 2)  # int
            c.output_set_type(0, 2)

        def process(self, ctx):
            ctx.forward(0, 0)

    name = register(Typed)
    assert [p.as_int() for p in run_once(name, value=4)] == [4]
    runner = KernelRunner(name)
    runner.add_input(0, "text", 1)
    with pytest.raises(ValueError, match="kernel runner input 0 type mismatch: expected 2, got 5$"):
        runner.process(1)


@pytest.mark.parametrize("get_contract, text", [
    # An ordinary instance method receives the contract as self.
    (lambda self, c: None, "TypeError: "),
    (staticmethod(lambda c: (_ for _ in ()).throw(ValueError("no contract"))), "ValueError: no contract"),
    # The contract keeps its first error: the recorded one wins over the raise.
    (staticmethod(lambda c: (c.input_set_type(9, 2), 1 / 0)),
     "input port index 9 is out of range (num_inputs=1)"),
])
def test_a_failing_get_contract_refuses_the_kernel(get_contract, text):
    name = register(type("Contracted", (), {"get_contract": get_contract, "process": lambda self, ctx: None}))
    with pytest.raises(RuntimeError) as caught:
        KernelRunner(name)
    message = str(caught.value)
    assert message.startswith("KernelRunner failed: invalid argument or config: kernel runner contract: ")
    assert text in message


def test_a_raising_constructor_is_reported_once_and_fails_every_call(unraisable):
    class Broken:
        def __init__(self):
            raise RuntimeError("cannot build")

        def process(self, ctx):
            pass

    runner = KernelRunner(register(Broken))
    assert [u.object for u in unraisable] == ["vorlit: Python kernel construction failed"]
    assert str(unraisable[0].exc_value) == "cannot build"
    with pytest.raises(KernelError, match=r"^KernelRunner.start failed \(code=3\): kernel failed: "
                                          r"\[kernel_runner\] returned status code 3$"):
        runner.start()
    del runner  # destroy with no instance does nothing
    assert len(unraisable) == 1


def test_dropping_the_runner_destroys_the_instance():
    finalised = []

    class Finalised:
        def process(self, ctx):
            pass

        def __del__(self):
            finalised.append(threading.get_ident())

    runner = KernelRunner(register(Finalised))
    runner.start()
    assert finalised == []
    del runner
    gc.collect()
    assert finalised == [threading.get_ident()]


@pytest.mark.parametrize("name", ["PassThroughKernel", "duplicate"])
def test_a_taken_name_is_refused_and_the_first_registration_stays(name):
    if name == "duplicate":
        name = register(OnlyProcess)
    with pytest.raises(ValueError, match=f"^register_kernel failed \\(code=1\\): invalid argument or config: "
                                         f"kernel `{name}` already registered$"):
        _vorlit.register_kernel(name, ReturnsThree)
    runner = KernelRunner(name)
    runner.add_input(0, 5, 1)
    runner.process(1)
    assert runner.try_next(0).as_int() in (5, 6)  # pass-through or OnlyProcess, never ReturnsThree


@pytest.mark.parametrize("args, error", [
    ((1, OnlyProcess), TypeError),
    ((None, OnlyProcess), TypeError),
    (("", OnlyProcess), ValueError),
    ((b"\xff", OnlyProcess), ValueError),  # bytes pass as text, but not as UTF-8
])
def test_register_kernel_refuses_bad_names(args, error):
    with pytest.raises(error):
        _vorlit.register_kernel(*args)


def test_a_runner_called_from_its_own_kernel_is_busy():
    class Reentrant:
        target = None

        def process(self, ctx):
            if Reentrant.target is not None:
                Reentrant.target.process(2)
            ctx.forward(0, 0)

    runner = Reentrant.target = KernelRunner(register(Reentrant))
    runner.add_input(0, 1, 1)
    with pytest.raises(KernelError, match="RuntimeError: KernelRunner is busy"):
        runner.process(1)
    Reentrant.target = None
    # Not left busy: the runner serves the next call.
    runner.add_input(0, 2, 2)
    runner.process(2)
    assert [p.as_int() for p in drain(runner)] == [2]


def test_a_runner_called_from_another_thread_while_its_kernel_runs_is_busy():
    seen = {}

    class LetsOthersIn:
        runner = None

        def process(self, ctx):
            def other():
                for name, call in [("add_input", lambda: LetsOthersIn.runner.add_input(0, 2, 2)),
                                   ("try_next", lambda: LetsOthersIn.runner.try_next(0)),
                                   ("close", LetsOthersIn.runner.close)]:
                    try:
                        call()
                        seen[name] = None
                    except RuntimeError as e:
                        seen[name] = str(e)

            thread = threading.Thread(target=other)
            thread.start()
            thread.join(timeout=30)  # releases the interpreter lock while the kernel waits
            ctx.forward(0, 0)

    runner = LetsOthersIn.runner = KernelRunner(register(LetsOthersIn))
    runner.add_input(0, 1, 1)
    runner.process(1)
    LetsOthersIn.runner = None
    assert seen == {"add_input": "KernelRunner is busy", "try_next": "KernelRunner is busy",
                    "close": "KernelRunner is busy"}
    assert [p.as_int() for p in drain(runner)] == [1]


def test_a_kept_contract_expires_with_its_call():
    kept = []

    class Keeps:
        @staticmethod
        def get_contract(c):
            kept.append(c)
            c.input_set_any(0)

        def process(self, ctx):
            pass

    KernelRunner(register(Keeps))
    (contract,) = kept
    for use in (lambda: contract.num_inputs, lambda: contract.input_set_any(0), lambda: contract.input_id("x")):
        with pytest.raises(RuntimeError, match="^Contract used after its kernel call returned$"):
            use()


def test_an_array_over_an_emitted_input_is_released_once_after_the_call():
    views = []

    class EmitsItsInput:
        def process(self, ctx):
            packet = ctx.input(0)
            views.append(packet.as_numpy())
            ctx.emit(0, packet)  # sends a reference of its own; the borrowed one stays the engine's

    array = np.arange(4, dtype=np.float32)
    runner = KernelRunner(register(EmitsItsInput))
    runner.add_input(0, array, 1)
    runner.process(1)
    (out,) = drain(runner)
    assert out.as_numpy().tolist() == [0, 1, 2, 3]
    assert out.as_numpy().__array_interface__["data"][0] == array.__array_interface__["data"][0]
    runner.close()
    del runner, out
    # The view made during the call outlived it on a reference of its own.
    assert not array.flags.writeable
    assert views[0].tolist() == [0, 1, 2, 3]
    views.clear()
    assert array.flags.writeable


# ---- in graphs ----

ONE_NODE = """
input_ports: [in]
output_ports: [out]
nodes:
  - {{name: py, kernel: {kernel}, input_ports: [in], output_ports: [out]}}
"""


def build(yaml):
    graph = Graph()
    graph.init_from_yaml(yaml)
    return graph


def test_a_raising_process_fails_the_run_with_node_exception_and_traceback():
    class Raising:
        def process(self, ctx):
            raise ValueError("bad")

    graph = build(ONE_NODE.format(kernel=register(Raising)))
    graph.start()
    graph.input("in").send(1, 1)
    graph.close_all_inputs()
    with pytest.raises(KernelError) as caught:
        graph.wait_done(30)
    head, _, traceback = str(caught.value).partition("\n\nAt:\n")
    assert head == "wait_done failed (code=3): kernel failed: [py] ValueError: bad"
    frames = traceback.splitlines()
    assert __file__ in frames[0] and frames[0].endswith("): process")
    graph.close()


def test_get_contract_is_called_on_the_class_with_the_node_contract():
    seen = []

    class Static:
        @staticmethod
        def get_contract(c):
            seen.append((c.num_inputs, c.num_outputs, c.input_name(0), c.output_name(0), c.input_id("", 0)))
            c.output_set_type(0, 2)

        def process(self, ctx):
            ctx.emit(0, "not an int")

    class Instance:
        def get_contract(self, c):
            pass

        def process(self, ctx):
            pass

    graph = build(ONE_NODE.format(kernel=register(Static)))
    assert seen == [(1, 1, "in", "out", 0)]
    graph.close()
    with pytest.raises(ValueError) as caught:
        build(ONE_NODE.format(kernel=register(Instance)))
    assert str(caught.value) == (
        "init_from_yaml failed (code=1): invalid argument or config: nodes[0].kernel (node `py`): GetContract "
        "failed: TypeError: test_get_contract_is_called_on_the_class_with_the_node_contract.<locals>.Instance."
        "get_contract() missing 1 required positional argument: 'c'")


def test_a_raising_constructor_in_a_graph_is_reported_once_and_fails_the_start(unraisable):
    class Broken:
        def __init__(self):
            raise RuntimeError("cannot build")

        def process(self, ctx):
            pass

    graph = build(ONE_NODE.format(kernel=register(Broken)))
    assert [u.object for u in unraisable] == ["vorlit: Python kernel construction failed"]
    with pytest.raises(KernelError, match=r"^start failed \(code=3\): kernel failed: \[py\] returned status code 3$"):
        graph.start()
    graph.close()
    assert len(unraisable) == 1


def test_python_kernels_on_four_workers_lose_nothing_and_keep_stream_order():
    class Doubling:
        def process(self, ctx):
            ctx.emit(0, ctx.input(0).as_int() * 2)

    graph = build(f"""
executors: [{{name: pool, num_threads: 4}}]
output_ports: [out]
nodes:
  - {{name: range, kernel: RangeSourceKernel, executor: pool, options: {{count: 2000}}, output_ports: [values]}}
  - {{name: py, kernel: {register(Doubling)}, executor: pool, max_in_flight: 4, input_ports: [values],
     output_ports: [out]}}
""")
    poller = graph.add_poller("out")
    graph.start()
    packets = []
    while (packet := poller.next(30)) is not None:
        packets.append((packet.timestamp, packet.as_int()))
    graph.wait_done(30)
    graph.close()
    stamps = [ts for ts, _ in packets]
    assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
    assert sorted(v for _, v in packets) == [2 * i for i in range(2000)]


def test_releasing_the_graph_finalises_the_instance_on_the_releasing_thread():
    finalised = []

    class Finalised:
        def process(self, ctx):
            pass

        def __del__(self):
            finalised.append(threading.get_ident())

    graph = build(ONE_NODE.format(kernel=register(Finalised)))
    graph.start()
    closer = threading.Thread(target=graph.close)
    closer.start()
    closer.join(30)
    assert finalised == [closer.ident]


def test_kernel_calls_during_interpreter_finalization_skip_python():
    # The graph is started by an exit hook that runs after the module's own,
    # which closed every graph open by then and Python to other threads: the
    # source's calls on its pool worker fail without entering Python, while
    # the exiting thread itself still opened the kernel. The graph is kept
    # alive into the interpreter's teardown.
    script = textwrap.dedent("""
        import atexit, os, sys, threading, time, types

        def late():
            import _vorlit
            first = threading.Event()

            class Source:
                def process(self, ctx):
                    ctx.source_yield(0.3)

            class Opened:
                def open(self, ctx):
                    first.set()

                def process(self, ctx):
                    pass

            _vorlit.register_kernel("LateSource", Source)
            _vorlit.register_kernel("LateOpened", Opened)
            graph = _vorlit.Graph()
            graph.init_from_yaml(
                "executors: [{name: pool, num_threads: 1}]\\n"
                "nodes: [{name: src, kernel: LateSource, executor: pool, output_ports: [o]},\\n"
                "        {name: opened, kernel: LateOpened, executor: pool, input_ports: [o]}]\\n")
            graph.start()
            assert first.wait(30)

            class Watch:
                # Released while the interpreter tears the modules down.
                def __init__(self):
                    self.graph, self.sleep, self.now, self.write = graph, time.sleep, time.monotonic, os.write

                def __del__(self):
                    deadline = self.now() + 30
                    while "finalizing" not in self.graph.last_error() and self.now() < deadline:
                        self.sleep(0.01)
                    self.write(1, self.graph.last_error().encode())

            # In a module of its own: the registered class keeps this script's
            # globals alive for good, so nothing kept there is ever released.
            holder = types.ModuleType("watch_holder")
            holder.watch = Watch()
            sys.modules["watch_holder"] = holder

        atexit.register(late)  # before the import: runs after the module's own hook
        import _vorlit
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "kernel failed: [src] Python interpreter is finalizing"


def test_a_kernel_error_carries_the_kernels_exception_as_its_cause_and_a_bounded_message():
    class Raising:
        def process(self, ctx):
            raise ValueError("bad")

    class Recursing:
        def process(self, ctx):
            def deeper(n):
                return deeper(n + 1)
            deeper(0)

    runner = KernelRunner(register(Raising))
    runner.add_input(0, 1, 1)
    with pytest.raises(KernelError) as caught:
        runner.process(1)
    assert type(caught.value.__cause__) is ValueError and str(caught.value.__cause__) == "bad"

    graph = build(ONE_NODE.format(kernel=register(Recursing)))
    graph.start()
    graph.input("in").send(1, 1)
    graph.close_all_inputs()
    with pytest.raises(KernelError) as caught:
        graph.wait_done(30)
    text = str(caught.value)
    assert type(caught.value.__cause__) is RecursionError
    assert text.startswith("wait_done failed (code=3): kernel failed: [py] RecursionError: ")
    assert len(text) < 8000 and " frames omitted ..." in text
    head, _, traceback = text.partition("\n\nAt:\n")
    frames = traceback.splitlines()
    assert frames[0].endswith("): deeper") and frames[-1].endswith("): process")
    graph.close()
