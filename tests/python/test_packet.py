import sys

import numpy as np
import pytest

import _vorlit
from _vorlit import Packet, TS_UNSET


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
    ("k", 2**63, RuntimeError, None),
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

