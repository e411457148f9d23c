import _vorlit


def test_abi_version_is_four():
    assert _vorlit.abi_version() == 4


def test_module_docstring():
    assert _vorlit.__doc__ == "Python bindings for the vorlit engine (pybind11)"
