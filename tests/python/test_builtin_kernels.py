import pytest

from _vorlit import KernelRunner

BUILTINS = [
    "AffineKernel", "BatchSumKernel", "CastKernel", "ClampKernel", "FeedbackAddKernel",
    "FilterKernel", "InvertKernel", "MuxKernel", "NormalizeKernel", "PassThroughKernel",
    "RangeSourceKernel", "ReduceKernel", "ScaleKernel", "SinkKernel", "SplitKernel",
    "StringifyKernel", "SumKernel", "ZipKernel", "AbiProbeKernel",
]


def test_the_not_registered_text_lists_every_builtin_kernel():
    with pytest.raises(RuntimeError) as caught:
        KernelRunner("NoSuchKernel")
    text = str(caught.value)
    missing = [name for name in BUILTINS if name not in text]
    assert missing == [], text
