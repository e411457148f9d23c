"""A Python pipeline against a thread pool doing the same NumPy work.

Frames of 1 MiB float32 go through three NumPy stages, and through a second
set of four (a blur by slicing adds, a normalisation, a threshold and a
histogram), over more frames. The same stages run as
a plain loop, mapped per frame on a ThreadPoolExecutor(4), and as a graph of
three Python kernels on an engine pool of 4 workers (max_in_flight 1 and 4).
A second table runs three built-in AffineKernel nodes on one worker against
the same arithmetic written as NumPy's a * x + b.

Every variant's results are checked equal to the plain loop's (bitwise: the
affine constants and frames are chosen so that every step is exact both in
float32 and through a double). Times are the best of REPEAT runs, printed as
ms per frame and as ratios to the reference row of the same run. The machine
may be shared: compare ratios within one run, and repeat the run.

Run against a built module, outside the test run:
    PYTHONPATH=build/bench .venv/bin/python bench/python_pipeline_bench.py
"""
import argparse
import concurrent.futures
import os
import time

# Nothing here uses BLAS; its idle threads would only take cores from the
# variants being compared.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _vorlit  # noqa: E402
from _vorlit import Graph  # noqa: E402

SHAPE = (512, 512)  # 1 MiB of float32
SCALE = 2.0
SHIFT = 0.5


# The three stages, each writing a new array: `out` is the stage's output.
def stage1(x, out):
    np.multiply(x, 1.5, out=out)
    np.add(out, 0.25, out=out)


def stage2(x, out):
    np.abs(x, out=out)
    np.sqrt(out, out=out)


def stage3(x, out):
    np.maximum(x, 0.5, out=out)
    np.multiply(out, out, out=out)


STAGES = (stage1, stage2, stage3)


def run_frame(x):
    for stage in STAGES:
        out = np.empty_like(x)
        stage(x, out)
        x = out
    return x


# The four stages of the second table, each writing into `out`; the last one
# gives a histogram of HISTOGRAM_BINS counts.
HISTOGRAM_BINS = 16


def blur(x, out):
    # A five-point blur by adding shifted slices; the border is kept.
    out[...] = x
    inner = out[1:-1, 1:-1]
    np.add(x[:-2, 1:-1], x[2:, 1:-1], out=inner)
    inner += x[1:-1, :-2]
    inner += x[1:-1, 2:]
    inner += x[1:-1, 1:-1]
    inner *= np.float32(0.2)


def normalise(x, out):
    np.subtract(x, np.float32(x.mean()), out=out)
    out *= np.float32(1.0 / (float(x.std()) + 1e-6))


def threshold(x, out):
    np.greater(x, np.float32(0.5), out=out, casting="unsafe")


def histogram(x, out):
    out[:] = np.histogram(x, bins=HISTOGRAM_BINS, range=(0.0, 1.0))[0]


STAGES4 = (blur, normalise, threshold, histogram)


def out_like(stage, x):
    if stage is histogram:
        return (HISTOGRAM_BINS,), np.int64
    return x.shape, x.dtype


def run_frame4(x):
    for stage in STAGES4:
        shape, dtype = out_like(stage, x)
        out = np.empty(shape, dtype)
        stage(x, out)
        x = out
    return x


class Stage4:
    def open(self, ctx):
        self.stage = STAGES4[ctx.option_int("stage")]

    def process(self, ctx):
        x = ctx.input(0).as_numpy()
        shape, dtype = out_like(self.stage, x)
        packet, out = ctx.new_buffer(shape, dtype)
        self.stage(x, out)
        ctx.emit(0, packet)


class Stage:
    def open(self, ctx):
        self.stage = STAGES[ctx.option_int("stage")]

    def process(self, ctx):
        x = ctx.input(0).as_numpy()
        packet, out = ctx.new_buffer(list(x.shape), np.float32)
        self.stage(x, out)
        ctx.emit(0, packet)


PIPELINE = """
executors: [{{name: pool, num_threads: {workers}}}]
input_ports: [frames]
output_ports: [out]
buffer_pool_max_bytes: {pool_bytes}
nodes:
  - {{name: s0, kernel: BenchStage, executor: pool, max_in_flight: {mif}, options: {{stage: 0}},
     input_ports: [frames], output_ports: [a]}}
  - {{name: s1, kernel: BenchStage, executor: pool, max_in_flight: {mif}, options: {{stage: 1}},
     input_ports: [a], output_ports: [b]}}
  - {{name: s2, kernel: BenchStage, executor: pool, max_in_flight: {mif}, options: {{stage: 2}},
     input_ports: [b], output_ports: [out]}}
"""

PIPELINE4 = """
executors: [{{name: pool, num_threads: {workers}}}]
input_ports: [frames]
output_ports: [out]
nodes:
  - {{name: blur, kernel: BenchStage4, executor: pool, max_in_flight: {mif}, options: {{stage: 0}},
     input_ports: [frames], output_ports: [a]}}
  - {{name: normalise, kernel: BenchStage4, executor: pool, max_in_flight: {mif}, options: {{stage: 1}},
     input_ports: [a], output_ports: [b]}}
  - {{name: threshold, kernel: BenchStage4, executor: pool, max_in_flight: {mif}, options: {{stage: 2}},
     input_ports: [b], output_ports: [c]}}
  - {{name: histogram, kernel: BenchStage4, executor: pool, max_in_flight: {mif}, options: {{stage: 3}},
     input_ports: [c], output_ports: [out]}}
"""

AFFINE_CHAIN = """
executors: [{{name: pool, num_threads: 1}}]
input_ports: [frames]
output_ports: [out]
buffer_pool_max_bytes: {pool_bytes}
nodes:
  - {{name: a0, kernel: AffineKernel, executor: pool, options: {{scale: {scale}, shift: {shift}}},
     input_ports: [frames], output_ports: [a]}}
  - {{name: a1, kernel: AffineKernel, executor: pool, options: {{scale: {scale}, shift: {shift}}},
     input_ports: [a], output_ports: [b]}}
  - {{name: a2, kernel: AffineKernel, executor: pool, options: {{scale: {scale}, shift: {shift}}},
     input_ports: [b], output_ports: [out]}}
"""


def run_graph(yaml, frames, keep):
    """Sends every frame, takes every result; returns (seconds, results)."""
    graph = Graph()
    graph.init_from_yaml(yaml)
    poller = graph.add_poller("out")
    results = []

    def take(packet):
        if keep:
            results.append(packet.as_numpy())

    began = time.perf_counter()
    graph.start()
    frames_in = graph.input("frames")
    for ts, frame in enumerate(frames):
        frames_in.send(frame, ts=ts)
        while (packet := poller.try_next()) is not None:
            take(packet)
    frames_in.close()
    while (packet := poller.next()) is not None:
        take(packet)
    graph.wait_done()
    elapsed = time.perf_counter() - began
    graph.close()
    return elapsed, results


def plain_loop(frames, keep):
    began = time.perf_counter()
    results = []
    for x in frames:
        y = run_frame(x)
        if keep:
            results.append(y)
    return time.perf_counter() - began, results


def thread_pool(frames, keep):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        began = time.perf_counter()
        results = []
        for y in pool.map(run_frame, frames):
            if keep:
                results.append(y)
        return time.perf_counter() - began, results


def thread_pool4(frames, keep):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        began = time.perf_counter()
        results = []
        for y in pool.map(run_frame4, frames):
            if keep:
                results.append(y)
        return time.perf_counter() - began, results


def plain_loop4(frames, keep):
    began = time.perf_counter()
    results = []
    for x in frames:
        y = run_frame4(x)
        if keep:
            results.append(y)
    return time.perf_counter() - began, results


def pipeline4(mif):
    yaml = PIPELINE4.format(workers=4, mif=mif)
    return lambda frames, keep: run_graph(yaml, frames, keep)


def numpy_affine(frames, keep):
    began = time.perf_counter()
    results = []
    for x in frames:
        for _ in range(3):
            x = SCALE * x + SHIFT
        if keep:
            results.append(x)
    return time.perf_counter() - began, results


def pipeline(mif, pool_bytes=0):
    yaml = PIPELINE.format(workers=4, mif=mif, pool_bytes=pool_bytes)
    return lambda frames, keep: run_graph(yaml, frames, keep)


def affine_chain(pool_bytes=0):
    yaml = AFFINE_CHAIN.format(scale=SCALE, shift=SHIFT, pool_bytes=pool_bytes)
    return lambda frames, keep: run_graph(yaml, frames, keep)


def check(name, results, expected):
    assert len(results) == len(expected), f"{name}: {len(results)} results for {len(expected)} frames"
    for i, (got, want) in enumerate(zip(results, expected)):
        if got.dtype != want.dtype or not np.array_equal(got, want):
            raise AssertionError(f"{name}: frame {i} differs from the reference")


def table(title, variants, frames, repeat):
    """Checks each variant against the first, then times each; prints the table."""
    reference = None
    for name, run in variants:
        _, results = run(frames, True)
        if reference is None:
            reference = results
        else:
            check(name, results, reference)
        del results
    best = {}
    for _ in range(repeat):
        # Interleaved, so a noisy moment on a shared machine hits every row.
        for name, run in variants:
            seconds, _ = run(frames, False)
            best[name] = min(best.get(name, float("inf")), seconds)
    base = best[variants[0][0]]
    print(title)
    print(f"  {'variant':<52} {'ms/frame':>9} {'ratio':>7}")
    for name, _ in variants:
        ms = best[name] / len(frames) * 1e3
        print(f"  {name:<52} {ms:>9.3f} {best[name] / base:>7.2f}")
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--frames4", type=int, default=2000,
                        help="frames of the four-stage table (cycling through 64 distinct ones)")
    args = parser.parse_args()

    _vorlit.register_kernel("BenchStage", Stage)
    _vorlit.register_kernel("BenchStage4", Stage4)
    rng = np.random.default_rng(7)
    frames = [rng.standard_normal(SHAPE, dtype=np.float32) for _ in range(args.frames)]
    print(f"{args.frames} frames of {SHAPE[0]}x{SHAPE[1]} float32 (1 MiB), best of {args.repeat}; "
          "results checked equal; ratio = time / first row's time")
    best = table(
        "Three NumPy stages per frame",
        [
            ("plain Python loop", plain_loop),
            ("ThreadPoolExecutor(4), three stages per frame", thread_pool),
            ("pipeline, 3 Python kernels, pool of 4, max_in_flight 1", pipeline(1)),
            ("pipeline, 3 Python kernels, pool of 4, max_in_flight 4", pipeline(4)),
            ("  the same with buffer_pool_max_bytes 64 MiB", pipeline(4, 64 << 20)),
        ],
        frames,
        args.repeat,
    )
    tpe = best["ThreadPoolExecutor(4), three stages per frame"]
    mif4 = best["pipeline, 3 Python kernels, pool of 4, max_in_flight 4"]
    pooled = best["  the same with buffer_pool_max_bytes 64 MiB"]
    print(f"  pipeline max_in_flight 4 / ThreadPoolExecutor(4): {mif4 / tpe:.2f}, with the buffer pool "
          f"{pooled / tpe:.2f} (target: at most 1.00)")
    print()

    # The same frame objects come round again and again: a frame is adopted
    # by several sends at once, as a capture loop that refills its buffers does.
    distinct = frames[:64] if len(frames) >= 64 else [
        rng.standard_normal(SHAPE, dtype=np.float32) for _ in range(64)]
    frames4 = [distinct[i % len(distinct)] for i in range(args.frames4)]
    best = table(
        f"Four NumPy stages per frame (blur, normalise, threshold, histogram), {args.frames4} frames",
        [
            ("plain Python loop", plain_loop4),
            ("ThreadPoolExecutor(4), four stages per frame", thread_pool4),
            ("pipeline, 4 Python kernels, pool of 4, max_in_flight 4", pipeline4(4)),
        ],
        frames4,
        args.repeat,
    )
    tpe = best["ThreadPoolExecutor(4), four stages per frame"]
    mif4 = best["pipeline, 4 Python kernels, pool of 4, max_in_flight 4"]
    print(f"  pipeline max_in_flight 4 / ThreadPoolExecutor(4): {mif4 / tpe:.2f} (target: at most 1.00)")
    print()

    # Multiples of 1/256 in [-256, 256): every product and sum below is exact.
    steps = [(rng.integers(-(1 << 16), 1 << 16, SHAPE) / 256.0).astype(np.float32) for _ in range(args.frames)]
    best = table(
        f"y = {SCALE} * x + {SHIFT}, three times per frame, one thread",
        [
            ("NumPy a * x + b, x3", numpy_affine),
            ("AffineKernel x3, pool of 1", affine_chain()),
            ("  the same with buffer_pool_max_bytes 64 MiB", affine_chain(64 << 20)),
        ],
        steps,
        args.repeat,
    )
    numpy_time = best["NumPy a * x + b, x3"]
    ratio = best["AffineKernel x3, pool of 1"] / numpy_time
    pooled = best["  the same with buffer_pool_max_bytes 64 MiB"] / numpy_time
    print(f"  AffineKernel / NumPy: {ratio:.2f}, with the buffer pool {pooled:.2f} (target: at most 1.20)")


if __name__ == "__main__":
    main()
