import sys

import pytest

import _vorlit

LOG_RAISED = "vorlit: log callback raised an exception"
SINK_LINE = (3, "[kernel_runner] received packet @ ts=5")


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

