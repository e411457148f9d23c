import copy
import pickle
import sys
import threading
import time

import numpy as np
import pytest

from _vorlit import Packet

from conftest import round_trip

UNSUPPORTED = ("unsupported numpy dtype; supported: "
               "uint8/int8/uint16/int16/int32/int64/float16/float32/float64")
VIEW_WRITE_ERROR = (ValueError, RuntimeError)


def address(array):
    return array.__array_interface__["data"][0]


def test_arrays_cross_both_ways_without_copying(pass_through):
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    out = round_trip(pass_through, array, ts=4)
    view = out.as_numpy()
    assert address(view) == address(array)
    assert view.base is out
    assert (view.shape, view.strides, view.dtype) == (array.shape, array.strides, array.dtype)
    assert view.tolist() == array.tolist()
    assert out.timestamp == 4
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1
    assert not array.flags.writeable
    del view, out
    assert array.flags.writeable


def test_strided_and_fortran_arrays_keep_their_strides():
    base = np.arange(24, dtype=np.int16).reshape(4, 6)
    for array in (base[::2, 1::2], np.asfortranarray(base), base[::-1]):
        view = Packet.from_numpy(array).as_numpy()
        assert view.strides == array.strides
        assert address(view) == address(array)
        assert view.tolist() == array.tolist()


def test_a_read_only_array_is_left_untouched():
    array = np.ones(3)
    array.setflags(write=False)
    packet = Packet.from_numpy(array)
    assert not array.flags.writeable
    del packet
    assert not array.flags.writeable


@pytest.mark.parametrize("shape", [(), (1,) * 9])
def test_dimension_counts_outside_one_to_eight_are_refused(shape):
    array = np.zeros(shape)
    with pytest.raises(ValueError, match=r"^ndim must be in 1\.\.=8$"):
        Packet.from_numpy(array)
    assert array.flags.writeable


@pytest.mark.parametrize("dtype", [
    np.uint8, np.int8, np.uint16, np.int16, np.int32, np.int64, np.float16, np.float32, np.float64,
    "<f2", "=f4", "<i8",
])
def test_supported_dtypes_round_trip(dtype):
    array = np.array([1.5, 2.0, 3.0]).astype(dtype)
    view = Packet.from_numpy(array).as_numpy()
    assert view.dtype == array.dtype
    assert view.tolist() == array.tolist()


@pytest.mark.parametrize("rebuild", [
    lambda a: pickle.loads(pickle.dumps(a)),
    copy.deepcopy,
])
def test_an_equal_dtype_that_is_not_numpys_own_object_is_accepted(rebuild):
    array = rebuild(np.array([1.5, 2.0], dtype=np.float32))
    view = Packet.from_numpy(array).as_numpy()
    assert view.dtype == np.float32 and view.tolist() == [1.5, 2.0]


@pytest.mark.parametrize("dtype", [
    np.bool_, np.uint32, np.uint64, np.longlong, np.complex64, ">i4", ">f2", ">f4", ">f8",
    [("a", "<i4")], "U3", object,
])
def test_unsupported_dtypes_are_refused(dtype):
    array = np.zeros(2, dtype=dtype)
    with pytest.raises(ValueError) as caught:
        Packet.from_numpy(array)
    assert str(caught.value) == UNSUPPORTED
    assert array.flags.writeable


def test_a_subclass_instance_keeps_its_own_flags():
    class Tagged(np.ndarray):
        pass

    tagged = np.arange(3.0).view(Tagged)
    packet = Packet.from_numpy(tagged)
    # The lock is on the base-class view made for the adoption.
    assert tagged.flags.writeable
    assert address(packet.as_numpy()) == address(tagged)


def test_make_mutable_copies_an_adopted_buffer_then_works_in_place():
    array = np.arange(4, dtype=np.float64)
    packet = Packet.from_numpy(array)
    first = packet.make_mutable()
    assert address(first) != address(array)
    assert first.flags.writeable and first.base is packet
    first[0] = 42
    assert array[0] == 0
    # The buffer is now this packet's own: in place, also with the array alive.
    second = packet.make_mutable()
    assert address(second) == address(first)
    assert second[0] == 42
    # The adopted memory went back when the copy replaced it.
    assert array.flags.writeable


def test_make_mutable_on_a_shared_buffer_copies(pass_through):
    packet = Packet.from_numpy(np.arange(3, dtype=np.int32))
    mine = packet.make_mutable()
    mine[:] = 7
    out = round_trip(pass_through, packet)
    # The array was alive at the hand-over: the packet kept its own reference,
    # so the engine's packet shares the buffer and gets a copy.
    theirs = out.make_mutable()
    assert address(theirs) != address(mine)
    theirs[:] = 1
    assert mine.tolist() == [7, 7, 7]


def test_make_mutable_refuses_a_packet_that_is_not_a_buffer():
    with pytest.raises(ValueError, match="make_mutable failed \\(code=1\\).*this packet is not an VorlitBuffer"):
        Packet.from_int(1).make_mutable()
    with pytest.raises(ValueError, match="this packet is not an VorlitBuffer \\(construct it with new_buffer"):
        Packet.from_int(1).as_numpy()


def test_arrays_outlive_the_hand_over_of_their_packet(pass_through):
    array = np.arange(5, dtype=np.uint16)
    packet = Packet.from_numpy(array)
    view = packet.as_numpy()
    out = round_trip(pass_through, packet)
    del packet, out
    # The engine dropped its references; the view still reads the adopted
    # memory, which stays lent (and locked) while the view lives.
    assert view.tolist() == [0, 1, 2, 3, 4]
    assert not array.flags.writeable
    del view
    assert array.flags.writeable


def test_writable_arrays_turn_read_only_when_their_packet_is_sent(pass_through):
    packet = Packet.from_numpy(np.zeros(3, dtype=np.float32))
    mine = packet.make_mutable()
    mine[:] = 5
    pass_through.add_input(0, packet)
    assert not mine.flags.writeable
    with pytest.raises(ValueError):
        mine[0] = 1
    pass_through.process(1)
    out = pass_through.try_next(0)
    assert address(out.as_numpy()) == address(mine)
    assert out.as_numpy().tolist() == [5, 5, 5]


def test_nothing_is_kept_without_a_live_array(pass_through):
    array = np.arange(3, dtype=np.int8)
    packet = Packet.from_numpy(array)
    packet.as_numpy()  # made and dropped at once
    out = round_trip(pass_through, packet)
    del out
    # Only the handed-over object remains, and it holds nothing.
    assert array.flags.writeable
    del packet


def test_a_copy_on_write_keeps_the_old_buffer_for_live_views():
    array = np.arange(4, dtype=np.int64)
    references = sys.getrefcount(array)
    packet = Packet.from_numpy(array)
    old = packet.as_numpy()
    new = packet.make_mutable()
    new[:] = -1
    assert address(new) != address(old)
    assert old.tolist() == [0, 1, 2, 3]
    assert not array.flags.writeable
    del packet, new
    assert not array.flags.writeable
    del old
    assert array.flags.writeable
    assert sys.getrefcount(array) == references


def test_views_numpy_cannot_set_writeable_again_are_writeable_again_after_release(unraisable):
    # as_strided's result has a base that is no ndarray: NumPy's setflags
    # refuses write=True on it although the memory is writeable.
    owner = np.zeros(8)
    views = {
        "as_strided": np.lib.stride_tricks.as_strided(owner, shape=(4,), strides=(16,)),
        "over a bytearray": np.frombuffer(bytearray(16), dtype=np.int32),
    }
    for name, view in views.items():
        assert view.flags.writeable, name
        packet = Packet.from_numpy(view)
        assert not view.flags.writeable, name
        del packet
        assert view.flags.writeable, name
        view[0] = 7
    assert owner[0] == 7
    assert unraisable == []


def test_a_failed_restore_is_reported_and_the_array_still_released(unraisable):
    owner = np.zeros(4)
    view = owner[1:]
    references = sys.getrefcount(view)
    packet = Packet.from_numpy(view)
    owner.setflags(write=False)  # now the view cannot be made writeable again
    del packet
    assert len(unraisable) == 1
    assert unraisable[0].object == "vorlit: failed to restore adopted numpy array writability"
    assert isinstance(unraisable[0].exc_value, ValueError)
    assert sys.getrefcount(view) == references


def test_a_large_new_buffer_is_allocated_and_zeroed_without_the_interpreter_lock():
    # With the switch interval out of reach, the other thread runs its Python
    # only while this one has released the interpreter lock: it waits at the
    # gate until the allocation is under way, then needs the lock, which
    # making a large buffer releases while its pages are allocated and
    # zeroed. A release the other thread misses (on a busy machine, or when
    # fresh pages need no clearing) is retried until a deadline; without any
    # release it cannot run before the join.
    from _vorlit import Graph
    graph = Graph()
    gate = threading.Lock()
    gate.acquire()
    ran = []

    def other():
        with gate:
            ran.append(True)

    thread = threading.Thread(target=other)
    thread.start()
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        gate.release()
        deadline = time.monotonic() + 30
        while True:
            packet, array = graph.new_buffer([16, 1 << 20], np.uint8)
            seen = bool(ran)
            if seen or time.monotonic() > deadline:
                break
            del packet, array
    finally:
        sys.setswitchinterval(saved)
        thread.join(30)
        graph.close()
    assert seen
    assert array.shape == (16, 1 << 20) and not array.any()


DELEGATED_PASS_THROUGH = """
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [frames]
output_ports: [out]
nodes:
  - {name: forward, kernel: PassThroughKernel, executor: host, input_ports: [frames], output_ports: [out]}
"""


def test_an_array_adopted_twice_stays_read_only_until_its_last_adoption_is_released():
    # Packets made one after the other from the same array.
    frame = np.ones(1000, np.float32)
    first, second = Packet.from_numpy(frame), Packet.from_numpy(frame)
    del first
    assert not frame.flags.writeable
    with pytest.raises(ValueError):
        frame[:] = 3.0
    del second
    assert frame.flags.writeable

    # The capture loop: one array sent twice, the first send taken and
    # dropped while the second is still queued.
    from _vorlit import Graph
    graph = Graph()
    graph.init_from_yaml(DELEGATED_PASS_THROUGH)
    poller = graph.add_poller("out")
    graph.start()
    frames = graph.input("frames")
    frames.send(frame, ts=1)
    frames.send(frame, ts=2)
    assert graph.pump_step()
    taken = poller.try_next()
    assert taken.timestamp == 1
    del taken
    assert not frame.flags.writeable
    with pytest.raises(ValueError):
        frame[:] = 3.0
    assert graph.pump_step()
    taken = poller.try_next()
    assert taken.timestamp == 2 and taken.as_numpy().sum() == 1000.0
    del taken
    assert frame.flags.writeable
    graph.close()


def test_releasing_an_adoption_on_a_thread_holding_the_interpreter_lock_does_not_wait():
    # The release runs on this thread, which holds the interpreter lock: it
    # must not watch the lock for other holders first. Best of several
    # batches, so a busy machine does not fail it; a watch costs about
    # 100 us per release on any machine.
    array = np.ones(16)
    best = float("inf")
    for _ in range(5):
        began = time.perf_counter()
        for _ in range(300):
            packet = Packet.from_numpy(array)
            del packet
        best = min(best, (time.perf_counter() - began) / 300)
    assert best < 40e-6, f"{best * 1e6:.1f} us per adoption and release"


def test_new_buffer_takes_any_sequence_of_ints_as_its_shape():
    from _vorlit import Graph
    graph = Graph()
    frame = np.zeros((2, 3), np.float32)
    for shape in (frame.shape, [2, 3], range(2, 4)):
        packet, array = graph.new_buffer(shape, np.float32)
        assert array.shape == tuple(shape) and array.flags.writeable
    graph.close()
