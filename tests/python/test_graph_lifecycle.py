"""Closing, replacing and finalizing graphs while other threads and callbacks
are inside them. Each case runs in its own interpreter with a timeout, since
getting these wrong hangs or crashes the process."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = '''
import gc, os, sys, threading, weakref
import numpy as np
import _vorlit

def build(yaml):
    g = _vorlit.Graph()
    g.init_from_yaml(yaml)
    return g

def register(name, cls):
    _vorlit.register_kernel(name, cls)
    return name

HOST_PASS = """
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: p, kernel: PassThroughKernel, executor: host, input_ports: [in], output_ports: [out]}
"""

# A Python kernel on the delegating executor: it runs on the thread that
# waits, pumps or polls.
def host_graph(kernel):
    return build(f"""
executors: [{{name: host, type: DelegatingExecutor}}]
input_ports: [in]
output_ports: [out]
nodes:
  - {{name: k, kernel: {kernel}, executor: host, input_ports: [in], output_ports: [out]}}
""")

# A C source feeding a Python kernel on a pool worker, for as long as the
# run lasts.
def pool_source_graph(kernel):
    return build(f"""
executors: [{{name: pool, num_threads: 2}}]
output_ports: [out]
nodes:
  - {{name: src, kernel: RangeSourceKernel, executor: pool, options: {{count: 1000000000}}, output_ports: [nums]}}
  - {{name: k, kernel: {kernel}, executor: pool, input_ports: [nums], output_ports: [out]}}
""")

def wait_for(predicate, seconds=10):
    """Waits on a condition with a deadline (no fixed sleeps)."""
    done = threading.Event()
    deadline = threading.Timer(seconds, done.set)
    deadline.start()
    try:
        while not predicate():
            if done.wait(0.005):
                raise AssertionError("condition not met in time")
    finally:
        deadline.cancel()
'''


def run_script(body, timeout=60):
    """Runs `body` after the prelude in a fresh interpreter; returns stdout."""
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# A Python kernel that tells when a call began and then holds the call until
# released: a thread is then provably inside a call on the graph.
GATED = '''
entered = threading.Event()
go = threading.Event()

class Gated:
    def process(self, ctx):
        entered.set()
        assert go.wait(20)
        ctx.forward(0, 0)

gated = register("Gated", Gated)
'''


def test_close_waits_for_a_thread_inside_the_graph_then_frees_it():
    out = run_script(GATED + '''
g = host_graph(gated)
g.start()
inp = g.input("in")
inp.send(1, ts=1)
inp.send(2, ts=2)
steps = []
# Runs the gated kernel on this thread, then keeps stepping on the graph.
a = threading.Thread(target=lambda: steps.append(g.pump_steps(1000)))
a.start()
assert entered.wait(20)
closer = threading.Thread(target=g.close)
closer.start()
closer.join(0.3)
assert closer.is_alive()        # still waiting for the thread inside
assert g.state == 0             # but new calls already see a closed graph
go.set()
closer.join(20); a.join(20)
assert not closer.is_alive() and not a.is_alive()
assert steps and steps[0] >= 1
try:
    inp.send(3, ts=3)
    raise AssertionError("sent into a closed graph")
except RuntimeError as e:
    assert "code=8" in str(e)   # the run ended with the graph
print("ok")
''')
    assert out.strip() == "ok"


def test_observers_live_until_the_last_input_or_poller_of_the_graph_goes():
    run_script('''
g = build(HOST_PASS)
poller = g.add_poller("out")
class Observer:
    def __call__(self, packet):
        pass
observer = Observer()
alive = weakref.ref(observer)
g.observe("out", observer)
del observer
inp = g.input("in")
g.close()
assert alive() is not None      # the engine may still call it through inp and poller
del inp
assert alive() is not None
del poller
assert alive() is None
''')


# Closing or dropping a graph inside one of its own callbacks on a thread
# that is inside a call on it: waiting there for the run to end would wait
# for this very callback. The close returns at once and a helper finishes it.
CLOSE_IN_CALLBACK = {
    "observer": '''
g = build(HOST_PASS)
g.observe("out", lambda packet: g.close())
g.start()
inp = g.input("in")
inp.send(1, ts=1)
inp.close()
try:
    g.wait_done(20)              # the observer runs here
except RuntimeError:
    pass                         # closed under the wait: cancelled or closed
''',
    "wakeup": '''
g = build(HOST_PASS)
g.set_wakeup_callback(lambda: g.close())
g.start()
inp = g.input("in")
try:
    inp.send(1, ts=1)            # queues delegated work: the wake-up fires here
except RuntimeError:
    pass
''',
    "kernel dropping the last reference": '''
holder = []

class Dropper:
    def process(self, ctx):
        holder.clear()           # deallocates the Graph inside its own kernel
        ctx.forward(0, 0)

g = host_graph(register("Dropper", Dropper))
poller = g.add_poller("out")
g.start()
inp = g.input("in")
inp.send(1, ts=1)
holder.append(g)
del g
try:
    poller.next(20)              # the kernel runs here
except RuntimeError:
    pass
''',
    "kernel on a pool worker": '''
class Closer:
    def process(self, ctx):
        g.close()

g = pool_source_graph(register("Closer", Closer))
g.start()
wait_for(lambda: g.state == 0)
''',
}


@pytest.mark.parametrize("body", CLOSE_IN_CALLBACK.values(), ids=CLOSE_IN_CALLBACK.keys())
def test_closing_a_graph_inside_its_own_callback_returns_at_once(body):
    run_script(body + '''
print("ok")
''')


def test_init_from_yaml_file_waits_for_threads_inside_and_releases_the_lock(tmp_path):
    # The replaced graph runs a Python kernel on pool workers: retiring it
    # waits for calls that need the interpreter lock.
    path = tmp_path / "next.yaml"
    path.write_text("input_ports: [in]\noutput_ports: [out]\nnodes:\n"
                    "  - {name: p, kernel: PassThroughKernel, input_ports: [in], output_ports: [out]}\n")
    out = run_script(GATED + f'''
class Busy:
    def process(self, ctx):
        ctx.forward(0, 0)

g = pool_source_graph(register("Busy", Busy))
g.start()
g.init_from_yaml_file({str(path)!r})
assert g.state == 1

# A thread inside a call on the graph holds off the next replacement.
g = host_graph(gated)
g.start()
g.input("in").send(1, ts=1)
a = threading.Thread(target=lambda: g.pump_step())
a.start()
assert entered.wait(20)
replacer = threading.Thread(target=g.init_from_yaml_file, args=({str(path)!r},))
replacer.start()
replacer.join(0.3)
assert replacer.is_alive()
go.set()
replacer.join(20); a.join(20)
assert not replacer.is_alive() and not a.is_alive()
assert g.state == 1
g.close()
print("ok")
''')
    assert out.strip() == "ok"


@pytest.mark.parametrize("make", ["host_graph", "pool_source_graph"])
def test_init_from_yaml_file_inside_a_kernel_of_the_graph_raises(tmp_path, make):
    # On the host executor the kernel runs inside the main thread's pump; on
    # a pool worker the main thread waits for the run the kernel belongs to.
    path = tmp_path / "next.yaml"
    path.write_text("input_ports: [in]\noutput_ports: [out]\nnodes:\n"
                    "  - {name: p, kernel: PassThroughKernel, input_ports: [in], output_ports: [out]}\n")
    run_script(f'''
errors = []

class Replacer:
    def process(self, ctx):
        if not errors:
            try:
                g.init_from_yaml_file({str(path)!r})
                errors.append("replaced")
            except RuntimeError as e:
                errors.append(str(e))

g = {make}(register("Replacer", Replacer))
g.start()
if {make!r} == "host_graph":
    g.input("in").send(1, ts=1)
def wait():
    try:
        g.wait_until_idle(30) if {make!r} == "host_graph" else g.wait_done(30)
    except RuntimeError:
        pass                     # the close below cancels the endless run

waiter = threading.Thread(target=wait)
waiter.start()
wait_for(lambda: errors)
assert "cannot replace a graph from inside a kernel" in errors[0], errors
g.close()
waiter.join(20)
assert not waiter.is_alive()
''')


# Calls that would take the wake-up lock again or wait for the event loop
# that the wake-up runs on: each raises inside the graph's own wake-up.
IN_OWN_WAKEUP = [
    "g.pump_step()",
    "g.pump_steps(4)",
    "g.wait_done(1)",
    "g.wait_until_idle()",
    "g.cancel()",
    "g.set_wakeup_callback(None)",
    "g.close_all_inputs()",
    "inp.send(2, ts=2)",
    "poller.next()",
]


@pytest.mark.parametrize("call", IN_OWN_WAKEUP)
def test_graph_calls_inside_its_own_wakeup_raise_instead_of_deadlocking(call):
    out = run_script(f'''
g = build(HOST_PASS)
poller = g.add_poller("out")
inp = g.input("in")
seen = []
other = build(HOST_PASS)     # another graph stays usable from the wake-up

def wakeup():
    try:
        {call}
    except RuntimeError as e:
        seen.append(str(e))
    other.pump_step()

g.set_wakeup_callback(wakeup)
g.start()
inp.send(1, ts=1)
assert seen and "own wake-up callback" in seen[0], seen
g.set_wakeup_callback(None)
inp.close()
g.wait_done(20)
assert poller.next().as_int() == 1
print("ok")
''')
    assert out.strip() == "ok"


def test_exit_with_running_graphs_callbacks_and_arrays_in_flight_is_clean():
    out = run_script('''
_vorlit.set_log_callback(lambda level, text: None)
seen = []
busy = build("""
executors: [{name: pool, num_threads: 2}]
output_ports: [nums]
stats: full
nodes:
  - {name: src, kernel: RangeSourceKernel, executor: pool, options: {count: 1000000000}, output_ports: [nums]}
  - {name: sink, kernel: SinkKernel, executor: pool, input_ports: [nums]}
""")
busy.observe("nums", lambda p: seen.append(1))
busy.start()
# An adopted array queued where nobody pumps: the engine holds it at exit.
held = build(HOST_PASS)
held.start()
array = np.ones(1024, dtype=np.float32)
held.input("in").send(array, ts=1)
assert not array.flags.writeable
# A graph whose teardown is still on a helper thread at exit.
closing = build(HOST_PASS)
closing.observe("out", lambda p: closing.close())
closing.start()
closing.input("in").send(1, ts=1)
closing.pump_step()
wait_for(lambda: len(seen) > 100)
print("exiting", flush=True)
''')
    assert out.strip() == "exiting"



# Each blocking call waits for a Python kernel on a pool worker, which needs
# the interpreter lock: the call must release it while it waits. The sends run
# without a poller, whose queue would count against the graph's one-packet
# limit for good: each send beyond the first then waits until the kernel has
# taken the packet before it, and never finds the graph unable to drain.
BLOCKING_CALLS = {
    "Poller.next": "assert poller.next(20).as_int() == 2",
    "Graph.wait_until_idle": "g.wait_until_idle(20); assert poller.try_next().as_int() == 2",
    "Graph.wait_done": "inp.close(); g.wait_done(20); assert poller.try_next().as_int() == 2",
    "Input.send at the watermark": """
del poller
for ts in range(2, 12):
    inp.send(ts, ts=ts)
inp.close()
g.wait_done(20)
assert doubled == [2 * ts for ts in range(1, 12)], doubled
""",
}


@pytest.mark.parametrize("call", BLOCKING_CALLS.values(), ids=BLOCKING_CALLS.keys())
def test_blocking_calls_let_python_kernels_on_pool_workers_run(call):
    out = run_script(f'''
doubled = []

class Double:
    def process(self, ctx):
        doubled.append(ctx.input(0).as_int() * 2)
        ctx.emit(0, doubled[-1])

double = register("Double", Double)
g = build(f"""
max_queued_packets: 1
executors: [{{{{name: pool, num_threads: 2}}}}]
input_ports: [in]
output_ports: [out]
nodes:
  - {{{{name: d, kernel: {{double}}, executor: pool, input_ports: [in], output_ports: [out]}}}}
""")
poller = g.add_poller("out")
g.start()
inp = g.input("in")
inp.send(1, ts=1)
{call}
g.close()
print("ok")
''')
    assert out.strip() == "ok"


# Daemon threads inside each call that releases the interpreter lock while the
# main thread ends: the interpreter must not end them on their way back into
# Python (which aborts the process). Each case runs a few interpreters at once,
# each with two such threads; the race is lost in most runs when it is there.
POOL_SOURCE = '''
executors: [{name: pool, num_threads: 2}]
output_ports: [out]
nodes:
  - {name: src, kernel: RangeSourceKernel, executor: pool, options: {count: 1000000000}, output_ports: [nums]}
  - {name: p, kernel: PassThroughKernel, executor: pool, input_ports: [nums], output_ports: [out]}
'''
RELEASED_CALLS = {
    "Poller.next": ("POOL_SOURCE", "poller.next()"),
    "Poller.try_next": ("POOL_SOURCE", "poller.try_next()"),
    "Graph.pump_step": ("HOST_PASS", "g.pump_step()"),
    "Graph.wait_done with a timeout": ("POOL_SOURCE", "g.wait_done(0.01)"),
    "Graph.wait_done": ("POOL_SOURCE", "g.wait_done()"),
    "Input.send": ("HOST_PASS", "inp.send(next(stamps), ts=next(stamps))"),
}
EXIT_RUNS = 4


@pytest.mark.parametrize("yaml, call", RELEASED_CALLS.values(), ids=RELEASED_CALLS.keys())
def test_exit_with_daemon_threads_inside_released_calls_exits_cleanly(yaml, call):
    code = PRELUDE + f'''
import itertools
POOL_SOURCE = {POOL_SOURCE!r}
entered = threading.Semaphore(0)

def loop(g, poller, inp, stamps):
    entered.release()
    while True:
        try:
            {call}
        except RuntimeError:
            pass

for _ in range(2):
    g = build({yaml})
    poller = g.add_poller("out")
    g.start()
    inp = g.input("in") if {yaml!r} == "HOST_PASS" else None
    threading.Thread(target=loop, args=(g, poller, inp, itertools.count(1)), daemon=True).start()
    entered.acquire()
print("exiting", flush=True)
'''
    runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(EXIT_RUNS)]
    failures = []
    for proc in runs:
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failures.append(f"hung\n{err}")
            continue
        if proc.returncode != 0 or out.strip() != "exiting":
            failures.append(f"exit {proc.returncode}\n{err}")
    assert not failures, "\n".join(failures)


# Every call that passes the graph handle to the engine, made over and over
# while another thread rebuilds the graph from a file: none may reach the
# graph the rebuild is freeing.
READ_WHILE_REBUILT = [
    'g.input("in")',
    'g.add_poller("out")',
    'g.observe("out", lambda p: None)',
    'g.to_dot_view(0)',
    'g.to_chrome_trace()',
    'g.state',
    'g.last_error()',
    'g.dropped_count("in")',
    'g.counter_value("c")',
]


def test_calls_on_a_graph_never_overlap_its_rebuild(tmp_path):
    path = tmp_path / "pool.yaml"
    path.write_text("executors: [{name: pool, num_threads: 2}]\ninput_ports: [in]\noutput_ports: [out]\n"
                    "nodes:\n  - {name: p, kernel: PassThroughKernel, executor: pool, input_ports: [in], "
                    "output_ports: [out]}\n")
    out = run_script(f'''
sys.setswitchinterval(1e-5)  # hand the lock on often: the rebuilds wait for it
calls = [{", ".join(f"lambda: {c}" for c in READ_WHILE_REBUILT)}]
g = _vorlit.Graph()
g.init_from_yaml_file({str(path)!r})
stop = threading.Event()
made = [0] * len(calls)

def read(k):
    while not stop.is_set():
        try:
            calls[k]()
        except (KeyError, ValueError, RuntimeError):
            pass                 # refused in the state the graph is in
        made[k] += 1

readers = [threading.Thread(target=read, args=(k,)) for k in range(len(calls))]
for r in readers:
    r.start()
wait_for(lambda: min(made) > 0)
for _ in range(300):
    g.init_from_yaml_file({str(path)!r})
    g.start()
stop.set()
for r in readers:
    r.join(20)
g.close()
print("ok")
''')
    assert out.strip() == "ok"


def test_init_from_yaml_waits_for_threads_inside_the_graph():
    out = run_script(GATED + '''
g = host_graph(gated)
g.start()
g.input("in").send(1, ts=1)
a = threading.Thread(target=lambda: g.pump_step())
a.start()
assert entered.wait(20)
errors = []
def init():
    try:
        g.init_from_yaml(HOST_PASS)
    except RuntimeError as e:
        errors.append(str(e))
initer = threading.Thread(target=init)
initer.start()
initer.join(0.3)
assert initer.is_alive() and not errors  # holds off until the call inside returns
go.set()
initer.join(20); a.join(20)
assert not initer.is_alive() and not a.is_alive()
assert "graph already initialized" in errors[0], errors
g.close()
print("ok")
''')
    assert out.strip() == "ok"


# A kernel or observer of a graph that waits for that same graph waits for
# itself: it is refused, on the host's thread and on a pool worker alike, and
# the graph still runs to its end and closes.
WAITS_ON_OWN_GRAPH = ["g.wait_done()", "g.wait_until_idle()", "poller.next()"]


@pytest.mark.parametrize("executor", ["host", "pool"])
@pytest.mark.parametrize("callback", ["kernel", "observer"])
@pytest.mark.parametrize("call", WAITS_ON_OWN_GRAPH)
def test_a_wait_on_its_own_graph_from_a_kernel_or_observer_raises(executor, callback, call):
    out = run_script(f'''
errors = []

def attempt():
    if not errors:
        try:
            {call}
            errors.append("returned")
        except RuntimeError as e:
            errors.append(str(e))

class Waiter:
    def process(self, ctx):
        if {callback!r} == "kernel":
            attempt()
        ctx.forward(0, 0)

kind = "type: DelegatingExecutor" if {executor!r} == "host" else "num_threads: 2"
g = build(f"""
executors: [{{{{name: ex, {{kind}}}}}}]
input_ports: [in]
output_ports: [out]
nodes:
  - {{{{name: k, kernel: {{register("Waiter", Waiter)}}, executor: ex, input_ports: [in], output_ports: [out]}}}}
""")
poller = g.add_poller("out")
if {callback!r} == "observer":
    g.observe("out", lambda packet: attempt())
g.start()
inp = g.input("in")
inp.send(1, ts=1)
inp.close()
g.wait_done(30)
assert errors and "inside a kernel or observer of the same graph" in errors[0], errors
assert poller.next(10).as_int() == 1
g.close()
print("ok")
''', timeout=60)
    assert out.strip() == "ok"


def test_a_rebuild_does_not_wait_for_a_kernel_that_reads_the_graph(tmp_path):
    # The kernel runs on a pool worker of the run the rebuild ends; a read of
    # the graph meanwhile must not wait for the rebuild, which waits for it.
    path = tmp_path / "next.yaml"
    path.write_text("input_ports: [in]\noutput_ports: [out]\nnodes:\n"
                    "  - {name: p, kernel: PassThroughKernel, input_ports: [in], output_ports: [out]}\n")
    out = run_script(f'''
sys.setswitchinterval(1e-5)
reads = []

class Reader:
    def process(self, ctx):
        try:
            reads.append(g.state)
        except RuntimeError as e:
            reads.append(str(e))
        ctx.forward(0, 0)

g = pool_source_graph(register("Reader", Reader))
g.start()
wait_for(lambda: len(reads) > 10)
g.init_from_yaml_file({str(path)!r})
assert g.state == 1
refused = [r for r in reads if isinstance(r, str)]
assert all("another thread is rebuilding" in r for r in refused), refused
g.close()
print("ok")
''')
    assert out.strip() == "ok"


# Ctrl-C while the main thread waits without a deadline on a run that never
# ends: the wait ends with KeyboardInterrupt and the graph is left running.
ENDLESS_WITH_AN_IDLE_OUTPUT = '''
executors: [{name: pool, num_threads: 2}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: src, kernel: RangeSourceKernel, executor: pool, options: {count: 1000000000}, output_ports: [nums]}
  - {name: sink, kernel: SinkKernel, executor: pool, input_ports: [nums]}
  - {name: p, kernel: PassThroughKernel, executor: pool, input_ports: [in], output_ports: [out]}
'''


@pytest.mark.parametrize("call", ["g.wait_done()", "g.wait_until_idle()", "poller.next()",
                                  "g.wait_done(timeout=60)", "g.wait_until_idle(timeout=60)",
                                  "poller.next(timeout=60)"])
def test_ctrl_c_ends_a_wait_with_or_without_deadline(call):
    out = run_script(f'''
import signal
g = build({ENDLESS_WITH_AN_IDLE_OUTPUT!r})
poller = g.add_poller("out")
g.start()
waiting = threading.Event()
interrupted = threading.Event()

def on_ctrl_c(signum, frame):
    if not interrupted.is_set():  # later presses find the wait over
        interrupted.set()
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_ctrl_c)

def press_ctrl_c():
    assert waiting.wait(20)
    # Again and again until the wait gave in: the first may come before the
    # main thread is inside the call.
    while not interrupted.wait(0.05):
        os.kill(os.getpid(), signal.SIGINT)

presser = threading.Thread(target=press_ctrl_c)
presser.start()
try:
    waiting.set()
    {call}
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
presser.join(20)
assert g.state == 2              # still running, as it was
g.close()
''', timeout=30)
    assert out.strip() == "interrupted"


# The sanitized module's run preloads AddressSanitizer's runtime, whose
# allocator this compiler's version does not hold across fork: a child forked
# while a worker is inside it hangs in its first allocation, which tests only
# the sanitizer. The plain run keeps the case.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# os.fork while a graph runs: the child has none of the graph's workers. It
# must refuse every call on the parent's graph, inputs and pollers, run a
# graph of its own and exit (its exit hook must not wait for the dead run).
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator may be left locked in a forked child")
@pytest.mark.parametrize("kernel", ["python", "builtin"])
def test_a_child_made_by_fork_refuses_the_parents_graph_runs_its_own_and_exits(kernel):
    out = run_script(f'''
import time
calls = []
called = threading.Event()

class Busy:
    def process(self, ctx):
        calls.append(1)
        if len(calls) > 100:
            called.set()
        ctx.forward(0, 0)

g = pool_source_graph(register("Busy", Busy) if {kernel!r} == "python" else "PassThroughKernel")
poller = g.add_poller("out", observe_timestamp_bounds=False)
side = build(HOST_PASS)           # built and never started: also the parent's
side_in = side.input("in")
g.start()
if {kernel!r} == "python":
    assert called.wait(20)
pid = os.fork()
if pid == 0:
    refused = []
    for call in (lambda: g.state, g.start, g.cancel, lambda: g.wait_done(timeout=1), g.pump_step,
                 lambda: g.init_from_yaml(HOST_PASS), lambda: poller.next(timeout=1), poller.try_next,
                 lambda: side_in.send(1, ts=1), side_in.close, side.start, g.close,
                 lambda: g.last_error()):
        try:
            call()
        except RuntimeError as e:
            refused.append("belongs to the parent process" in str(e))
    own = build(HOST_PASS)
    own_out = own.add_poller("out")
    own.start()
    own.input("in").send(7, ts=1)
    own.close_all_inputs()
    taken = own_out.next(timeout=10).as_int()
    own.wait_done(timeout=10)
    sys.exit(0 if refused == [True] * 13 and taken == 7 else 3)
deadline = time.monotonic() + 20
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise AssertionError("the child did not exit")
    time.sleep(0.01)
assert os.waitstatus_to_exitcode(status) == 0, status
assert g.state == 2               # the parent's run goes on
g.close()
print("ok")
''', timeout=60)
    assert out.strip() == "ok"


# Ctrl-C presses the main thread receives while it waits for something that
# takes long: each case ends with KeyboardInterrupt, never with a kernel
# failure, well before the wait could end by itself.
CTRL_C = '''
import signal, time
release = threading.Event()
inside = threading.Event()

class Held:
    # Holds its call until released (a kernel that takes long).
    def process(self, ctx):
        inside.set()
        assert release.wait(60)
        ctx.forward(0, 0)

class Sleeper:
    # Sleeps in Python: Ctrl-C raises KeyboardInterrupt inside the call.
    def process(self, ctx):
        inside.set()
        time.sleep(60)

held = register("Held", Held)
sleeper = register("Sleeper", Sleeper)

def graph_of(kernel, executor, limit=0):
    return build(f"""
executors: [{{name: pool, num_threads: 2}}, {{name: host, type: DelegatingExecutor}}]
input_ports: [in]
output_ports: [out]
max_queued_packets: {limit}
nodes:
  - {{name: k, kernel: {kernel}, executor: {executor}, input_ports: [in], output_ports: [out]}}
""")

interrupted = threading.Event()

def on_ctrl_c(signum, frame):
    if not interrupted.is_set():
        interrupted.set()
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_ctrl_c)

def press_ctrl_c(ready):
    assert ready.wait(20)
    while not interrupted.wait(0.05):
        os.kill(os.getpid(), signal.SIGINT)

def interrupt(ready, call):
    presser = threading.Thread(target=press_ctrl_c, args=(ready,))
    presser.start()
    began = time.monotonic()
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    presser.join(20)
    assert time.monotonic() - began < 20
    return outcome
'''


@pytest.mark.parametrize("case", [
    # A send held at the watermark while a pool kernel holds the graph busy.
    '''
g = graph_of(held, "pool", limit=1)
g.start()
inp = g.input("in")
inp.send(1, ts=1)
assert inside.wait(20)
inp.send(2, ts=2)                  # queued: the watermark is reached
ready = threading.Event()
def send():
    ready.set()
    inp.send(3, ts=3)
print(interrupt(ready, send))
release.set()
g.close()
''',
    # A close waiting for a pool kernel that does not return.
    '''
g = graph_of(held, "pool")
g.start()
g.input("in").send(1, ts=1)
assert inside.wait(20)
print(interrupt(inside, g.close))
release.set()
''',
    # Kernels on the delegating executor, run by the waiting thread itself.
    '''
g = graph_of(sleeper, "host")
poller = g.add_poller("out")
g.start()
g.input("in").send(1, ts=1)
print(interrupt(inside, lambda: poller.next(timeout=60)))
g.close()
''',
    '''
g = graph_of(sleeper, "host")
g.start()
inp = g.input("in")
inp.send(1, ts=1)
inp.close()
print(interrupt(inside, lambda: g.wait_done(timeout=60)))
g.close()
''',
    '''
g = graph_of(sleeper, "host")
g.start()
g.input("in").send(1, ts=1)
def pump():
    while g.pump_step():
        pass
print(interrupt(inside, pump))
g.close()
''',
    '''
runner = _vorlit.KernelRunner(sleeper)
runner.add_input(0, 1, 1)
print(interrupt(inside, lambda: runner.process(1)))
''',
], ids=["send-at-watermark", "close", "poller-next-delegated", "wait-done-delegated", "pump-step-loop",
        "kernel-runner-process"])
def test_ctrl_c_interrupts_long_calls_with_keyboard_interrupt(case):
    out = run_script(CTRL_C + case, timeout=60)
    assert out.strip() == "interrupted"
