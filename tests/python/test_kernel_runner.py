import types

import numpy as np
import pytest

import _vorlit
from _vorlit import KernelRunner, Packet

from conftest import round_trip

UNSENDABLE = ("can only send a Packet or a built-in type (int/float/bool/str/bytes/ndarray). Python kernels cannot "
              "put arbitrary Python objects into the dataflow; for structured data use an N\u00d7K ndarray or a "
              "JSON string")


class Int(int):
    pass


class Float(float):
    pass


class Str(str):
    pass


class Bytes(bytes):
    pass


def read(packet):
    return {
        1: packet.as_bytes, 2: packet.as_int, 3: packet.as_float, 4: packet.as_bool, 5: packet.as_str,
        6: lambda: packet.as_numpy().tolist(),
    }[packet.type_id]()


@pytest.mark.parametrize("value, type_id, expected", [
    (Packet.from_int(3), 2, 3),
    (True, 4, True),
    (False, 4, False),
    (7, 2, 7),
    (-2**63, 2, -2**63),
    (2**63 - 1, 2, 2**63 - 1),
    (Int(5), 2, 5),
    (1.5, 3, 1.5),
    (Float(-0.5), 3, -0.5),
    (np.float64(2.25), 3, 2.25),
    (b"a\0b", 1, b"a\0b"),
    (Bytes(b"xy"), 1, b"xy"),
    (np.bytes_(b"nb"), 1, b"nb"),
    ("t\u00e9xt", 5, "t\u00e9xt"),
    ("cut\0here", 5, "cut"),
    (Str("sub"), 5, "sub"),
    (np.str_("np"), 5, "np"),
    (np.array([1, 2], dtype=np.int32), 6, [1, 2]),
])
def test_to_packet_round_trips_every_accepted_type(pass_through, value, type_id, expected):
    out = round_trip(pass_through, value, ts=11)
    assert out.type_id == type_id
    assert out.timestamp == 11
    got = read(out)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value", [
    np.int64(1), np.int32(1), np.bool_(True), bytearray(b"x"), memoryview(b"x"), None, [1], {"a": 1}, object(),
])
def test_to_packet_refuses_other_values(pass_through, value):
    with pytest.raises(TypeError) as caught:
        pass_through.add_input(0, value)
    assert str(caught.value) == UNSENDABLE


INT_RANGE = "int out of range for a signed 64-bit integer (accepted: -9223372036854775808 to 9223372036854775807)"


@pytest.mark.parametrize("value", [2**63, -2**63 - 1, 2**200])
def test_to_packet_of_an_int_beyond_64_bits_raises_overflow_error_naming_the_argument(pass_through, value):
    with pytest.raises(OverflowError) as caught:
        pass_through.add_input(0, value)
    assert str(caught.value) == "value: " + INT_RANGE
    round_trip(pass_through, 2**63 - 1)  # nothing was staged


def test_to_packet_of_a_str_without_utf8_form_raises_unicode_encode_error(pass_through):
    with pytest.raises(UnicodeEncodeError):
        pass_through.add_input(0, "\ud800")
    round_trip(pass_through, "ok")


@pytest.mark.parametrize("side_packets, exception, text", [
    ({1: 2}, TypeError, "side_packets: keys must be str, not int"),
    ({b"key": 2}, TypeError, "side_packets: keys must be str, not bytes"),
    ({"big": 2**64}, OverflowError, "side_packets['big']: " + INT_RANGE),
])
def test_side_packets_refuse_other_keys_and_out_of_range_ints_by_name(side_packets, exception, text):
    with pytest.raises(exception) as caught:
        KernelRunner("PassThroughKernel", side_packets=side_packets)
    assert str(caught.value) == text


def test_an_unset_timestamp_takes_the_process_timestamp(pass_through):
    out = round_trip(pass_through, 1, at=42)
    assert out.timestamp == 42


def test_an_unknown_kernel_name():
    with pytest.raises(RuntimeError) as caught:
        KernelRunner("PassThroughKernal")
    text = str(caught.value)
    assert text.startswith("KernelRunner failed: not found: kernel `PassThroughKernal` not registered")
    assert "did you mean `PassThroughKernel`?" in text


def test_options_that_json_cannot_write_raise_its_type_error():
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        KernelRunner("PassThroughKernel", options={1, 2})


def test_a_failed_construction_frees_the_runner_and_what_it_held():
    array = np.zeros(2)
    with pytest.raises(TypeError):
        KernelRunner("PassThroughKernel", side_packets={"first": array, "second": object()})
    # The first side packet was handed to the runner; freeing the runner gave
    # the adopted array back.
    assert array.flags.writeable


def test_side_packets_may_be_any_mapping_but_nothing_else(log_lines):
    with pytest.raises(TypeError, match="^side_packets must be a mapping of names to values, not list$"):
        KernelRunner("PassThroughKernel", side_packets=[("a", 1)])
    runner = KernelRunner("NormalizeKernel", options={"scale": 0.5},
                          side_packets=types.MappingProxyType({"calibration": "c"}))
    runner.start()
    assert any("calib=yes" in text for _, text in log_lines)


@pytest.mark.parametrize("first", ["start", "process"])
def test_a_missing_required_side_packet(first):
    runner = KernelRunner("NormalizeKernel", options={"scale": 1.0})
    with pytest.raises(ValueError) as caught:
        runner.start() if first == "start" else runner.process(0)
    assert str(caught.value) == (f"KernelRunner.{first} failed (code=1): invalid argument or config: "
                                 "kernel runner missing required side packet `calibration`")


def test_options_and_side_packets_reach_the_kernel(log_lines):
    runner = KernelRunner("NormalizeKernel", options={"scale": 0.5, "mean": [1.0, 2.0], "roi": {"x": 10}},
                          side_packets={"calibration": Packet.from_str("c")})
    runner.start()
    assert (2, "[kernel_runner] scale=0.5 mean=2 std=0 roi=(10,0) calib=yes") in log_lines


def test_a_second_input_on_one_port_keeps_the_first(pass_through):
    pass_through.add_input(0, 1)
    with pytest.raises(RuntimeError, match="code=11"):
        pass_through.add_input(0, 2)
    pass_through.process(3)
    assert pass_through.try_next(0).as_int() == 1
    assert pass_through.try_next(0) is None


def test_try_next_on_a_port_out_of_range(pass_through):
    with pytest.raises(ValueError, match="KernelRunner.try_next failed \\(code=1\\)"):
        pass_through.try_next(1)


def test_start_twice_is_harmless_and_outputs_stay_after_close(pass_through):
    pass_through.start()
    pass_through.add_input(0, 5)
    pass_through.process(1)
    pass_through.close()
    pass_through.close()
    assert pass_through.try_next(0).as_int() == 5


def test_a_with_block_closes_the_runner_and_lets_its_exception_through(log_lines):
    runner = KernelRunner("SinkKernel", 1, 0)
    with pytest.raises(KeyError):
        with runner as entered:
            assert entered is runner
            runner.add_input(0, 1)
            runner.process(2)
            raise KeyError("inside")
    assert (2, "[kernel_runner] processed 1 packets in total") in log_lines


def test_entering_does_not_start(log_lines):
    with KernelRunner("NormalizeKernel", options={"scale": 1.0}, side_packets={"calibration": 1}):
        pass
    assert log_lines == []


def test_dropping_an_open_runner_closes_it(log_lines):
    runner = KernelRunner("SinkKernel", 1, 0)
    runner.start()
    del runner
    assert (2, "[kernel_runner] processed 0 packets in total") in log_lines
