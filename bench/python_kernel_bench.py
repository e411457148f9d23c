"""Cost of a Python kernel call on a pool worker.

Runs a range source, a chain of STAGES pass-throughs and a sink on a thread
pool, once with the built-in pass-through and once with a Python one; the
difference per packet, divided by STAGES, is what one Python call adds over a C
one mid-chain. The two chains run alternately and the best of REPEAT runs of
each counts, so a busy moment on a shared machine hits both alike. The host
either waits in wait_done, which the engine wakes as the run progresses, or
sleeps and checks the sink's counter every 2 ms, which leaves the workers alone
and so shows the call's own cost.

Run against a built module, outside the test run:
    PYTHONPATH=build/bench .venv/bin/python bench/python_kernel_bench.py
"""
import time

import _vorlit
from _vorlit import Graph

PACKETS = 100_000
REPEAT = 7
STAGES = 4

CHAIN_HEAD = """
executors: [{{name: pool, num_threads: {workers}}}]
nodes:
  - {{name: range, kernel: RangeSourceKernel, executor: pool, options: {{count: {packets}}}, output_ports: [s0]}}
"""
STAGE = """  - {{name: pass{i}, kernel: {kernel}, executor: pool, input_ports: [s{i}], output_ports: [s{next}]}}
"""
CHAIN_TAIL = """  - {{name: sink, kernel: SinkKernel, executor: pool, input_ports: [s{last}]}}
"""


def chain(kernel, workers):
    return (CHAIN_HEAD.format(workers=workers, packets=PACKETS)
            + "".join(STAGE.format(i=i, next=i + 1, kernel=kernel) for i in range(STAGES))
            + CHAIN_TAIL.format(last=STAGES))


class PythonPassThrough:
    def process(self, ctx):
        ctx.forward(0, 0)


def run_chain(kernel, workers, host):
    """Wall time of one run of the chain, in seconds."""
    graph = Graph()
    graph.init_from_yaml(chain(kernel, workers))
    began = time.perf_counter()
    graph.start()
    if host == "wait_done":
        graph.wait_done()
    else:
        while graph.counter_value("sink.packets") < PACKETS:
            time.sleep(0.002)
    elapsed = time.perf_counter() - began
    graph.wait_done()
    assert graph.counter_value("sink.packets") == PACKETS
    graph.close()
    return elapsed


def best_pair(workers, host):
    """Best times of the C and the Python chain, run alternately."""
    best_c = best_py = float("inf")
    for _ in range(REPEAT):
        best_c = min(best_c, run_chain("PassThroughKernel", workers, host))
        best_py = min(best_py, run_chain("PythonPassThroughBench", workers, host))
    return best_c, best_py


def main():
    _vorlit.register_kernel("PythonPassThroughBench", PythonPassThrough)
    print(f"{PACKETS} packets: range source -> {STAGES} pass-throughs -> sink, best of {REPEAT}")
    print(f"{'host':>9} {'workers':>7} {'C chain ns/pkt':>15} {'Python chain ns/pkt':>20} "
          f"{'one Python call adds ns':>24}")
    for host in ("wait_done", "sleeping"):
        for workers in (1, 4):
            c_s, py_s = best_pair(workers, host)
            c_ns = c_s / PACKETS * 1e9
            py_ns = py_s / PACKETS * 1e9
            print(f"{host:>9} {workers:>7} {c_ns:>15.0f} {py_ns:>20.0f} {(py_ns - c_ns) / STAGES:>24.0f}")


if __name__ == "__main__":
    main()
