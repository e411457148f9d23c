"""Costs of the Python module's value paths, per operation.

Run against a built module, outside the test run:
    PYTHONPATH=build/bench .venv/bin/python bench/python_values_bench.py
"""
import timeit

import numpy as np

import _vorlit
from _vorlit import KernelRunner, Packet


def per_call(label, stmt, number):
    best = min(timeit.repeat(stmt, number=number, repeat=5))
    print(f"{label:<44} {best / number * 1e9:10.0f} ns")


def main():
    small = np.zeros(16, dtype=np.float32)
    packet = Packet.from_numpy(np.zeros(16, dtype=np.float32))
    mib = np.zeros(1 << 18, dtype=np.float32)  # 1 MiB
    runner = KernelRunner("PassThroughKernel")
    runner.start()

    def round_trip():
        runner.add_input(0, mib, 1)
        runner.process(1)
        return runner.try_next(0).as_numpy()

    # The engine's packet is a view over the caller's memory: nothing copied.
    assert round_trip().__array_interface__["data"][0] == mib.__array_interface__["data"][0]

    def int_to_packet():
        runner.add_input(0, 7, 1)
        runner.process(1)
        runner.try_next(0)

    per_call("Packet.from_numpy + drop (16 floats)", lambda: Packet.from_numpy(small), 20000)
    per_call("Packet.as_numpy (16 floats)", packet.as_numpy, 20000)
    per_call("1 MiB array through the pass-through runner", round_trip, 5000)  # adopt, run, view, release
    per_call("int through the pass-through runner", int_to_packet, 20000)
    per_call("Packet.from_int + drop", lambda: Packet.from_int(7), 50000)
    print(f"engine ABI {_vorlit.abi_version()}")


if __name__ == "__main__":
    main()
