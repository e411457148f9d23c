"""A producer thread and a consumer thread with the watermark set: blocking
sends wait for the consumer instead of failing, receives wait for the next
packet instead of reporting the end early."""

import threading
import time

import pytest

from _vorlit import Graph

CHAIN = """
max_queued_packets: {watermark}
executors: [{{name: pool, num_threads: {workers}}}]
input_ports: [in]
output_ports: [out]
nodes:
  - {{name: a, kernel: PassThroughKernel, executor: pool, input_queues: {{packets: 64}}, input_ports: [in], output_ports: [m]}}
  - {{name: b, kernel: ScaleKernel, executor: pool, options: {{factor: 2}}, input_ports: [m], output_ports: [out]}}
"""


def build(workers, watermark):
    g = Graph()
    g.init_from_yaml(CHAIN.format(workers=workers, watermark=watermark))
    return g


@pytest.mark.parametrize("workers,watermark,consumer_first", [(1, 16, True), (4, 64, False), (8, 704, True)])
def test_a_producer_and_a_consumer_thread_lose_nothing(workers, watermark, consumer_first):
    g = build(workers, watermark)
    out = g.add_poller("out")
    g.start()
    inp = g.input("in")
    n = 3000
    received, early_ends, errors = [], [], []
    closed = threading.Event()

    def consume():
        try:
            while True:
                packet = out.next(timeout=30)
                if packet is not None:
                    received.append(packet.as_int())
                elif closed.is_set():
                    return
                else:
                    early_ends.append(1)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    consumer = threading.Thread(target=consume)
    if consumer_first:
        consumer.start()
    for t in range(1, n + 1):
        inp.send(t, ts=t)  # never raises while the consumer lives
        if t == 1 and not consumer_first:
            consumer.start()
    closed.set()
    inp.close()
    consumer.join(60)
    assert not consumer.is_alive()
    assert errors == []
    assert early_ends == []
    assert received == [2 * t for t in range(1, n + 1)]
    g.wait_done(timeout=10)
    g.close()


def test_sends_wait_for_a_slow_consumer():
    g = build(2, 8)
    out = g.add_poller("out")
    g.start()
    inp = g.input("in")
    got = []

    def consume():
        while (packet := out.next(timeout=30)) is not None:
            got.append(packet.as_int())
            time.sleep(0.001)

    consumer = threading.Thread(target=consume)
    consumer.start()
    for t in range(1, 101):
        inp.send(t, ts=t)
    inp.close()
    consumer.join(60)
    assert len(got) == 100
    g.wait_done(timeout=10)
    g.close()


def test_one_thread_filling_a_poller_it_does_not_drain_is_refused_and_then_told_the_end():
    g = build(2, 4)
    out = g.add_poller("out")
    g.start()
    inp = g.input("in")
    start = time.monotonic()
    sent = 0
    with pytest.raises(RuntimeError, match=r"code=5.*held at the watermark"):
        for t in range(1, 20):
            inp.send(t, ts=t)
            sent += 1
    assert time.monotonic() - start < 5
    for _ in range(sent):
        assert out.next(timeout=10) is not None
    begin = time.monotonic()
    assert out.next(timeout=10) is None  # this thread sent: the end, not a wait
    assert time.monotonic() - begin < 5
    g.close()


def test_the_state_is_terminated_once_the_last_node_closes():
    g = build(2, 0)
    out = g.add_poller("out")
    g.start()
    inp = g.input("in")
    for t in range(1, 4):
        inp.send(t, ts=t)
    inp.close()
    while out.next(timeout=10) is not None:
        pass
    deadline = time.monotonic() + 10
    while g.state != 4 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert g.state == 4
    g.close()
