import sys

import pytest

import _vorlit

LOG_RAISED = "vorlit: log callback raised an exception"
SINK_LINE = (3, "[kernel_runner] received packet @ ts=5")


def sink_packet(ts=5):
    runner = _vorlit.KernelRunner("SinkKernel", 1, 0)
    runner.add_input(0, 1)
    runner.process(ts)
    return runner


def test_type_id_is_stable_and_cut_at_nul():
    assert _vorlit.type_id("my.Type") == 11378714432303370975
    assert _vorlit.type_id("my.Type\0ignored") == 11378714432303370975
    assert _vorlit.type_id(b"my.Type") == 11378714432303370975
    assert _vorlit.type_id("other") >= 16


@pytest.mark.parametrize("name", ["", "\0after"])
def test_type_id_of_an_empty_name_raises(name):
    with pytest.raises(ValueError) as caught:
        _vorlit.type_id(name)
    assert str(caught.value) == "type_id failed (code=1): type name must not be empty"


@pytest.mark.parametrize("type_id, name", [
    (2, "I64"),
    (6, "Buffer"),
    (12, "type#12"),
    (2**64 - 1, "type#18446744073709551615"),
])
def test_type_name(type_id, name):
    assert _vorlit.type_name(type_id) == name


@pytest.mark.parametrize("call", [
    lambda: _vorlit.type_name(-1),
    lambda: _vorlit.type_name(2**64),
    lambda: _vorlit.type_name(type_id=2),
])
def test_type_name_refuses_what_is_not_an_unsigned_positional_int(call):
    with pytest.raises(TypeError):
        call()


def test_log_lines_reach_the_callable(log_lines):
    sink_packet()
    assert SINK_LINE in log_lines


def test_none_silences_the_log():
    lines = []
    _vorlit.set_log_callback(lambda level, text: lines.append(text))
    assert _vorlit.set_log_callback(None) is None
    sink_packet()
    assert lines == []


def test_a_raising_callable_is_reported_once_per_line(unraisable):
    calls = []

    def failing(level, text):
        calls.append(text)
        raise ValueError("boom")

    _vorlit.set_log_callback(failing)
    try:
        sink_packet(5)
        sink_packet(6)
    finally:
        _vorlit.set_log_callback(None)
    assert calls == ["[kernel_runner] received packet @ ts=5", "[kernel_runner] received packet @ ts=6"]
    assert [u.object for u in unraisable] == [LOG_RAISED, LOG_RAISED]
    assert all(isinstance(u.exc_value, ValueError) for u in unraisable)


def test_the_same_callable_twice_keeps_one_reference(log_lines):
    def callback(level, text):
        pass

    before = sys.getrefcount(callback)
    _vorlit.set_log_callback(callback)
    assert sys.getrefcount(callback) == before + 1
    _vorlit.set_log_callback(callback)
    assert sys.getrefcount(callback) == before + 1
    _vorlit.set_log_callback(None)
    assert sys.getrefcount(callback) == before


def test_a_callable_replaced_from_inside_the_log_keeps_running(log_lines):
    seen = []

    def replacing(level, text):
        _vorlit.set_log_callback(None)
        seen.append(text)

    _vorlit.set_log_callback(replacing)
    del replacing
    sink_packet()
    assert seen == ["[kernel_runner] received packet @ ts=5"]
