import sys

import numpy as np
import pytest

import _vorlit
from _vorlit import Packet, TS_UNSET

from conftest import round_trip

HANDED_OVER = "packet was already handed to the engine"

READERS = ["as_int", "as_float", "as_bool", "as_str", "as_bytes"]


@pytest.mark.parametrize("make, type_id, type_name, ts, reads", [
    (lambda: Packet(), 0, "any/undeclared", TS_UNSET, {}),
    (lambda: Packet.from_int(5), 2, "I64", TS_UNSET, {"as_int": 5}),
    (lambda: Packet.from_int(-2**63, ts=7), 2, "I64", 7, {"as_int": -2**63}),
    (lambda: Packet.from_float(2.5, 3), 3, "F64", 3, {"as_float": 2.5}),
    (lambda: Packet.from_bool(True), 4, "Bool", TS_UNSET, {"as_bool": True}),
    (lambda: Packet.from_bool(False), 4, "Bool", TS_UNSET, {"as_bool": False}),
    (lambda: Packet.from_str("h\u00e9llo"), 5, "Str", TS_UNSET, {"as_str": "h\u00e9llo"}),
    (lambda: Packet.from_str("ab\0cd"), 5, "Str", TS_UNSET, {"as_str": "ab"}),
    (lambda: Packet.from_str(b"\xff"), 5, "Str", TS_UNSET, {"as_str": ""}),
    (lambda: Packet.from_bytes(b"a\0\xff"), 1, "Bytes", TS_UNSET, {"as_bytes": b"a\0\xff"}),
    (lambda: Packet.from_bytes(b""), 1, "Bytes", TS_UNSET, {"as_bytes": b""}),
])
def test_factories_and_readers(make, type_id, type_name, ts, reads):
    packet = make()
    assert packet.is_empty == (type_id == 0)
    assert packet.type_id == type_id
    assert packet.type_name == type_name
    assert packet.timestamp == ts
    for reader in READERS:
        assert getattr(packet, reader)() == reads.get(reader), reader
    # A bool packet never reads as an int, nor an int as a bool.
    value = reads.get("as_bool")
    if value is not None:
        assert type(value) is bool


def test_repr_renders_the_words():
    assert repr(Packet.from_int(7, 5)) == "Packet{type=type#2, ts=5}"
    assert repr(Packet()) == "Packet{type=Empty, ts=Unset}"


def test_from_int_out_of_range_fails_argument_conversion():
    with pytest.raises(TypeError):
        Packet.from_int(2**63)


def test_as_bytes_returns_a_new_object_each_call():
    packet = Packet.from_bytes(b"xyz")
    first, second = packet.as_bytes(), packet.as_bytes()
    assert first == second and first is not second


def test_timestamp_is_the_packets_own_word():
    packet = Packet.from_int(1, 2)
    packet.timestamp = 10
    assert packet.timestamp == 10
    assert repr(packet) == "Packet{type=type#2, ts=10}"


def test_metadata_keeps_types_and_sorts_keys():
    packet = Packet.from_int(1)
    for key, value in [("flag", True), ("one", 1), ("f", 1.5), ("s", "text"), ("b", -2**63)]:
        packet.set_metadata(key, value)
    assert packet.metadata_keys() == ["b", "f", "flag", "one", "s"]
    assert packet.metadata("flag") is True
    assert packet.metadata("one") == 1 and type(packet.metadata("one")) is int
    assert packet.metadata("f") == 1.5
    assert packet.metadata("s") == "text"
    assert packet.metadata("missing") is None
    assert packet.has_metadata("one") and not packet.has_metadata("missing")
    # A key takes the type of its latest value.
    packet.set_metadata("one", "now text")
    assert packet.metadata("one") == "now text"
    assert packet.remove_metadata("one") is True
    assert packet.remove_metadata("one") is False
    assert packet.metadata_keys() == ["b", "f", "flag", "s"]


@pytest.mark.parametrize("key, value, exception, text", [
    ("k", None, TypeError, "metadata value must be bool, int, float, or str"),
    ("k", b"bytes", TypeError, "metadata value must be bool, int, float, or str"),
    ("k", 2**63, OverflowError,
     "value: int out of range for a signed 64-bit integer (accepted: -9223372036854775808 to 9223372036854775807)"),
    ("", 1, RuntimeError, "invalid argument or config: metadata key must not be empty"),
])
def test_set_metadata_refusals(key, value, exception, text):
    packet = Packet.from_int(1)
    with pytest.raises(exception) as caught:
        packet.set_metadata(key, value)
    if text is not None:
        assert str(caught.value) == text
    assert packet.metadata_keys() == []


def test_metadata_on_the_empty_packet():
    packet = Packet()
    with pytest.raises(RuntimeError, match="metadata can only be set on an owned engine packet"):
        packet.set_metadata("k", 1)
    assert packet.remove_metadata("k") is False
    assert packet.metadata_keys() == []


def test_sending_a_packet_hands_it_over_and_keeps_its_words(pass_through):
    packet = Packet.from_int(3, 4)
    packet.set_metadata("k", "v")
    out = round_trip(pass_through, packet, ts=9)
    # The object shows the timestamp it was sent with, and still reads its words.
    assert packet.timestamp == 9
    assert packet.type_id == 2 and packet.type_name == "I64" and not packet.is_empty
    assert repr(packet) == "Packet{type=type#2, ts=9}"
    assert (out.as_int(), out.timestamp, out.metadata("k")) == (3, 9, "v")


@pytest.mark.parametrize("misuse", [
    lambda p, r: r.add_input(0, p),
    lambda p, r: p.as_int(),
    lambda p, r: p.as_numpy(),
    lambda p, r: p.make_mutable(),
    lambda p, r: p.metadata("k"),
    lambda p, r: p.has_metadata("k"),
    lambda p, r: p.metadata_keys(),
    lambda p, r: p.set_metadata("k", 1),
    lambda p, r: p.remove_metadata("k"),
    lambda p, r: _vorlit.KernelRunner("PassThroughKernel", side_packets={"s": p}),
])
def test_a_handed_over_packet_is_refused_and_released_exactly_once(pass_through, misuse):
    # The adopted array's writeability and reference count count the engine's
    # releases: restored once, when the last engine reference goes.
    array = np.arange(4, dtype=np.int64)
    references = sys.getrefcount(array)
    packet = Packet.from_numpy(array)
    pass_through.add_input(0, packet)
    with pytest.raises(RuntimeError, match=HANDED_OVER):
        misuse(packet, pass_through)
    del packet
    assert not array.flags.writeable
    pass_through.process(1)
    out = pass_through.try_next(0)
    assert not array.flags.writeable
    assert out.as_numpy().tolist() == [0, 1, 2, 3]
    del out
    assert array.flags.writeable
    assert sys.getrefcount(array) == references


def test_an_empty_packet_is_passed_as_it_is_every_time():
    runner = _vorlit.KernelRunner("SinkKernel", 1, 0)
    packet = Packet()
    for ts in (1, 2):
        runner.add_input(0, packet, ts)
        runner.process(ts)
    assert packet.is_empty and packet.timestamp == 2 and packet.metadata_keys() == []


def test_a_side_packet_leaves_its_packet_not_owning():
    array = np.zeros(2, dtype=np.uint8)
    packet = Packet.from_numpy(array)
    runner = _vorlit.KernelRunner("PassThroughKernel", side_packets={"s": packet})
    with pytest.raises(RuntimeError, match=HANDED_OVER):
        packet.as_numpy()
    del packet
    assert not array.flags.writeable
    del runner
    assert array.flags.writeable
