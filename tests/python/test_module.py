import os
import subprocess
import sys

import pytest

import _vorlit

# Every public attribute of the module, in the order the module body adds them.
TABLE_ORDER = [
    "KernelError", "ABI_VERSION", "TS_UNSET", "TS_PRE_STREAM", "TS_POST_STREAM", "TS_DONE", "INVALID_ID",
    "CLOSE_NORMAL", "CLOSE_ERROR", "CLOSE_CANCELLED", "abi_version", "register_kernel", "set_log_callback",
    "type_id", "type_name", "Packet", "Contract", "Context", "Input", "Poller", "KernelRunner", "Graph",
]


def test_module_docstring():
    assert _vorlit.__doc__ == "Python bindings for the vorlit engine (pybind11)"


def test_the_module_carries_exactly_its_attributes_in_order():
    public = [name for name in vars(_vorlit) if not name.startswith("_")]
    assert public == TABLE_ORDER


@pytest.mark.parametrize("name, value", [
    ("ABI_VERSION", 4),
    ("TS_UNSET", -2**63),
    ("TS_PRE_STREAM", -2**63 + 2),
    ("TS_POST_STREAM", 2**63 - 3),
    ("TS_DONE", 2**63 - 1),
    ("INVALID_ID", 2**64 - 1),
    ("CLOSE_NORMAL", 0),
    ("CLOSE_ERROR", 1),
    ("CLOSE_CANCELLED", 2),
])
def test_constants_are_plain_ints(name, value):
    constant = getattr(_vorlit, name)
    assert type(constant) is int
    assert constant == value


def test_kernel_error_is_a_runtime_error_of_the_module():
    assert issubclass(_vorlit.KernelError, RuntimeError)
    assert _vorlit.KernelError.__module__ == "_vorlit"
    assert _vorlit.KernelError.__name__ == "KernelError"


def test_abi_version_matches_the_module_constant():
    assert _vorlit.abi_version() == _vorlit.ABI_VERSION == 4


def test_import_does_not_load_numpy():
    code = "import sys, _vorlit; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("make, exception, text", [
    # Status 1: an input port out of range.
    (lambda r: r.add_input(5, 1), ValueError,
     "KernelRunner.add_input failed (code=1): invalid argument or config: input port index 5 is out of range"),
    # Status 11: a second input on one port before process.
    (lambda r: (r.add_input(0, 1), r.add_input(0, 2)), RuntimeError,
     "KernelRunner.add_input failed (code=11): operation not allowed in current state: "
     "kernel runner input port 0 already has a packet for the next process call"),
])
def test_status_codes_raise_their_exception_with_the_operation_and_last_error(make, exception, text):
    runner = _vorlit.KernelRunner("PassThroughKernel")
    with pytest.raises(exception) as caught:
        make(runner)
    assert type(caught.value) is exception
    assert str(caught.value) == text


def test_a_kernel_failure_raises_kernel_error():
    runner = _vorlit.KernelRunner("NormalizeKernel", options={"mean": [1.0]},
                                  side_packets={"calibration": 1})
    with pytest.raises(_vorlit.KernelError) as caught:
        runner.start()
    assert str(caught.value).startswith("KernelRunner.start failed (code=3): kernel failed: [kernel_runner] ")
    assert "options.scale missing or type mismatch (required option)" in str(caught.value)
