"""Helpers shared by the Python test files."""

import itertools
import os

import numpy as np
import pytest

_counter = itertools.count()

# Every channel format with values at the ends of its range, exactly representable in it.
FORMATS = {
    "float32": (np.float32, [[-3.4028234663852886e38, 1.401298464324817e-45, 0.5], [1.0, -2.25, 0.0]]),
    "double64": (np.float64, [[-1.7976931348623157e308, 5e-324, 0.1], [1.0, -2.25, 0.0]]),
    "int32": (np.int32, [[-(2**31), 2**31 - 1, 0], [1, -2, 3]]),
    "int16": (np.int16, [[-(2**15), 2**15 - 1, 0], [1, -2, 3]]),
    "int8": (np.int8, [[-128, 127, 0], [1, -2, 3]]),
    "int64": (np.int64, [[-(2**63), 2**63 - 1, 0], [1, -2, 3]]),
    "string": (None, [["", "Grüße", "a value longer than a short string buffer"], ["x", "y", "z"]]),
}


def unique_name(prefix):
    """A stream name no other test process on this machine uses."""
    return f"{prefix}-{os.getpid()}-{next(_counter)}"


@pytest.fixture
def name(request):
    return unique_name("py-" + request.node.name.replace("[", "-").rstrip("]"))
