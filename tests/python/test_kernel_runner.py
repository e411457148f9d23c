import pytest

from _vorlit import KernelRunner


def test_an_unknown_kernel_name():
    with pytest.raises(RuntimeError) as caught:
        KernelRunner("PassThroughKernal")
    assert str(caught.value).startswith("KernelRunner failed: not found: kernel `PassThroughKernal` not registered")


def test_side_packets_must_be_a_dict():
    with pytest.raises(TypeError):
        KernelRunner("PassThroughKernel", side_packets=[("a", 1)])
