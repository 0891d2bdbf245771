"""Writes ecg_like.npy: a synthetic ECG-like trace the frame benchmarks time.

One minute at 360 samples per second (about 84 KB as float32), in millivolts:
beats made of Gaussian P, Q, R, S and T waves with a varying heart rate,
baseline wander from breathing, 50 Hz mains hum and sensor noise. Seeded, so
running it again rewrites the same file.

    python examples/make_signal.py
"""

import pathlib

import numpy as np

RATE = 360.0  # samples per second
SECONDS = 60.0
# (offset from the R peak in s, width in s, amplitude in mV) of each wave
WAVES = [(-0.20, 0.025, 0.12), (-0.035, 0.010, -0.10), (0.0, 0.012, 1.10), (0.035, 0.010, -0.25), (0.26, 0.045, 0.30)]


def ecg_like(seed=2024):
    rng = np.random.default_rng(seed)
    t = np.arange(int(RATE * SECONDS)) / RATE
    trace = np.zeros_like(t)
    beat = 0.4
    while beat < SECONDS:
        rate_bpm = 68.0 + 6.0 * np.sin(2 * np.pi * beat / 17.0) + rng.normal(0.0, 1.5)
        scale = 1.0 + rng.normal(0.0, 0.03)
        for offset, width, amplitude in WAVES:
            trace += scale * amplitude * np.exp(-0.5 * ((t - beat - offset) / width) ** 2)
        beat += 60.0 / rate_bpm
    trace += 0.15 * np.sin(2 * np.pi * 0.25 * t + 0.3)  # breathing
    trace += 0.02 * np.sin(2 * np.pi * 50.0 * t)  # mains hum
    trace += rng.normal(0.0, 0.01, t.size)  # sensor noise
    return trace.astype(np.float32)


if __name__ == "__main__":
    path = pathlib.Path(__file__).with_name("ecg_like.npy")
    np.save(path, ecg_like())
    print(f"wrote {path} ({path.stat().st_size} bytes)")
