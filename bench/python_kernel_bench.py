"""Cost of a Python kernel call on a pool worker.

Runs a range source, a pass-through and a sink on a thread pool, once with the
built-in pass-through and once with a Python one, while the host waits in
wait_done; the difference per packet is what a Python call adds over a C one.

Run against a built module, outside the test run:
    PYTHONPATH=build/bench .venv/bin/python bench/python_kernel_bench.py
"""
import time

import _vorlit
from _vorlit import Graph

PACKETS = 100_000
REPEAT = 3

CHAIN = """
executors: [{{name: pool, num_threads: {workers}}}]
nodes:
  - {{name: range, kernel: RangeSourceKernel, executor: pool, options: {{count: {packets}}}, output_ports: [values]}}
  - {{name: pass, kernel: {kernel}, executor: pool, input_ports: [values], output_ports: [passed]}}
  - {{name: sink, kernel: SinkKernel, executor: pool, input_ports: [passed]}}
"""


class PythonPassThrough:
    def process(self, ctx):
        ctx.forward(0, 0)


def run_chain(kernel, workers):
    """Best wall time of one run of the chain, in seconds."""
    best = float("inf")
    for _ in range(REPEAT):
        graph = Graph()
        graph.init_from_yaml(CHAIN.format(workers=workers, packets=PACKETS, kernel=kernel))
        began = time.perf_counter()
        graph.start()
        graph.wait_done()
        best = min(best, time.perf_counter() - began)
        assert graph.counter_value("sink.packets") == PACKETS
        graph.close()
    return best


def main():
    _vorlit.register_kernel("PythonPassThroughBench", PythonPassThrough)
    print(f"{PACKETS} packets: range source -> pass-through -> sink")
    print(f"{'workers':>7} {'C chain ns/pkt':>15} {'Python chain ns/pkt':>20} {'Python call adds ns':>20}")
    for workers in (1, 4):
        c_ns = run_chain("PassThroughKernel", workers) / PACKETS * 1e9
        py_ns = run_chain("PythonPassThroughBench", workers) / PACKETS * 1e9
        print(f"{workers:>7} {c_ns:>15.0f} {py_ns:>20.0f} {py_ns - c_ns:>20.0f}")


if __name__ == "__main__":
    main()
