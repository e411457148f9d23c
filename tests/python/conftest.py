import sys

import pytest

import _vorlit


@pytest.fixture
def log_lines():
    """Installs a log callable collecting (level, text) and silences it after."""
    lines = []
    _vorlit.set_log_callback(lambda level, text: lines.append((level, text)))
    yield lines
    _vorlit.set_log_callback(None)


@pytest.fixture
def unraisable():
    """Collects what reaches the interpreter's unraisable-exception hook."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = seen.append
    yield seen
    sys.unraisablehook = previous


@pytest.fixture
def pass_through():
    """A started runner forwarding its one input to its one output."""
    runner = _vorlit.KernelRunner("PassThroughKernel")
    runner.start()
    yield runner
    runner.close()


def round_trip(runner, value, ts=None, at=1):
    """Sends `value` through a pass-through runner and returns what comes out."""
    runner.add_input(0, value, ts)
    runner.process(at)
    out = runner.try_next(0)
    assert runner.try_next(0) is None
    return out
