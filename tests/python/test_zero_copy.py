"""Buffers that cross a graph without being copied."""
import numpy as np

from _vorlit import Graph

INVERT = """
input_ports: [in]
output_ports: [out]
nodes:
  - {name: invert, kernel: InvertKernel, input_ports: [in], output_ports: [out]}
"""


def data_pointer(array):
    return array.__array_interface__["data"][0]


def test_a_new_buffer_goes_through_an_in_place_kernel_in_place_once_the_host_dropped_its_array():
    graph = Graph()
    graph.init_from_yaml(INVERT)
    poller = graph.add_poller("out")
    graph.start()
    packet, array = graph.new_buffer([4, 4], np.uint8)
    array[:] = np.arange(16, dtype=np.uint8).reshape(4, 4)
    before = data_pointer(array)
    del array  # the packet's reference is now the only one
    graph.input("in").send(packet, ts=1)
    out = poller.next(timeout=10.0).as_numpy()
    assert data_pointer(out) == before
    assert out.tolist() == (255 - np.arange(16).reshape(4, 4)).tolist()
    graph.close_all_inputs()
    graph.wait_done(timeout=10.0)
    graph.close()


def test_a_buffer_whose_host_array_is_alive_is_copied_and_the_array_keeps_its_values():
    graph = Graph()
    graph.init_from_yaml(INVERT)
    poller = graph.add_poller("out")
    graph.start()
    packet, array = graph.new_buffer([2, 2], np.uint8)
    array[:] = 7
    graph.input("in").send(packet, ts=1)
    out = poller.next(timeout=10.0).as_numpy()
    assert data_pointer(out) != data_pointer(array)
    assert out.tolist() == [[248, 248], [248, 248]]
    assert array.tolist() == [[7, 7], [7, 7]] and not array.flags.writeable
    graph.close()
