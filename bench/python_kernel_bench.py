"""Cost of a Python kernel call on a pool worker.

Runs a range source, a pass-through and a sink on a thread pool, once with the
built-in pass-through and once with a Python one; the difference per packet is
what a Python call adds over a C one. The host either waits in wait_done, which
the engine wakes as the run progresses, or sleeps and checks the sink's counter
every 2 ms, which leaves the workers alone and so shows the call's own cost.

Run against a built module, outside the test run:
    PYTHONPATH=build/bench .venv/bin/python bench/python_kernel_bench.py
"""
import time

import _vorlit
from _vorlit import Graph

PACKETS = 100_000
REPEAT = 5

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


def run_chain(kernel, workers, host):
    """Best wall time of one run of the chain, in seconds."""
    best = float("inf")
    for _ in range(REPEAT):
        graph = Graph()
        graph.init_from_yaml(CHAIN.format(workers=workers, packets=PACKETS, kernel=kernel))
        began = time.perf_counter()
        graph.start()
        if host == "wait_done":
            graph.wait_done()
        else:
            while graph.counter_value("sink.packets") < PACKETS:
                time.sleep(0.002)
        best = min(best, time.perf_counter() - began)
        graph.wait_done()
        assert graph.counter_value("sink.packets") == PACKETS
        graph.close()
    return best


def main():
    _vorlit.register_kernel("PythonPassThroughBench", PythonPassThrough)
    print(f"{PACKETS} packets: range source -> pass-through -> sink, best of {REPEAT}")
    print(f"{'host':>9} {'workers':>7} {'C chain ns/pkt':>15} {'Python chain ns/pkt':>20} {'Python call adds ns':>20}")
    for host in ("wait_done", "sleeping"):
        for workers in (1, 4):
            c_ns = run_chain("PassThroughKernel", workers, host) / PACKETS * 1e9
            py_ns = run_chain("PythonPassThroughBench", workers, host) / PACKETS * 1e9
            print(f"{host:>9} {workers:>7} {c_ns:>15.0f} {py_ns:>20.0f} {py_ns - c_ns:>20.0f}")


if __name__ == "__main__":
    main()
