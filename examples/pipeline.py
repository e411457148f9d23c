"""The Python host of examples/python_pipeline.yaml.

Registers a NumPy kernel, builds the graph, sends three float32 frames
(adopted from NumPy without copying), prints every result a poller takes and
waits for the run to end. Run it with the module on the path:
    PYTHONPATH=build/default .venv/bin/python examples/pipeline.py
"""
import pathlib
import sys

import numpy as np

import _vorlit
from _vorlit import Graph, Packet


class CumSum:
    """Emits the running sum of each input frame."""

    @staticmethod
    def get_contract(contract):
        buffer = 6  # the engine's type id of numeric buffers
        contract.input_set_type(0, buffer)
        contract.output_set_type(0, buffer)

    def process(self, ctx):
        frame = ctx.input(0).as_numpy()
        # The result goes straight into engine memory: no copy on emit.
        packet, out = ctx.new_buffer(list(frame.shape), frame.dtype)
        np.cumsum(frame, out=out)
        ctx.emit(0, packet)


def main():
    _vorlit.register_kernel("CumSumKernel", CumSum)
    graph = Graph()
    graph.init_from_yaml_file(str(pathlib.Path(__file__).with_name("python_pipeline.yaml")))
    sums = graph.add_poller("sums")
    graph.start()
    frames = graph.input("frames")
    for t in (1, 2, 3):
        frames.send(Packet.from_numpy(np.arange(4, dtype=np.float32) * t, ts=t))
    frames.close()
    while (packet := sums.next(timeout=10.0)) is not None:
        values = " ".join(f"{v:g}" for v in packet.as_numpy())
        print(f"sums  t={packet.timestamp}  {values}")
    graph.wait_done(timeout=10.0)
    graph.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
