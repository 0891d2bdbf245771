import numpy as np
import pytest


@pytest.fixture
def signal():
    """A smooth float32 trace with a little noise, long enough for every method."""
    rng = np.random.default_rng(7)
    t = np.linspace(0.0, 8.0 * np.pi, 1500)
    values = np.sin(t) + 0.3 * np.sin(5.3 * t) + 0.02 * rng.standard_normal(t.size)
    return values.astype(np.float32)
