"""Writes eeg_8ch.edf: a synthetic 8-channel EEG used by tools/demo, through pyEDFlib.

One minute at 256 samples per second (about 250 KB): a 1/f background shared
between neighbouring channels, an alpha rhythm over the back of the head,
eye blinks at the front, slow drift, mains hum and amplifier noise, in microvolts
stored as int16 counts of 0.1 uV (EDF+). Seeded, so running it again
rewrites the same file.

    python examples/make_recording.py

eeg_like() also feeds examples/zarr_zstd.py.
"""

import datetime
import pathlib

import numpy as np

RATE = 256  # samples per second
SECONDS = 60
LABELS = ["Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"]


def eeg_like(channels, samples, rate=RATE, seed=2024):
    """(channels, samples) float64 in microvolts."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / rate
    # 1/f noise from a few sources, mixed so that nearby channels correlate.
    spectrum = rng.standard_normal((channels + 2, samples // 2 + 1)) + 1j * rng.standard_normal((channels + 2, samples // 2 + 1))
    frequency = np.fft.rfftfreq(samples, 1 / rate)
    spectrum /= np.maximum(frequency, 0.5)
    sources = np.fft.irfft(spectrum, samples)
    sources *= 20.0 / sources.std(axis=1, keepdims=True)
    mixing = np.array([[np.exp(-abs(c - s) / 1.5) for s in range(channels + 2)] for c in range(channels)])
    signals = mixing @ sources / mixing.sum(axis=1, keepdims=True) * 2.0
    pair = np.arange(channels) // 2  # channels come in left/right pairs, front to back
    back = (pair + 1) / (pair.max() + 1)  # alpha grows towards the back
    envelope = 1 + 0.6 * np.sin(2 * np.pi * 0.07 * t + rng.uniform(0, 6))
    signals += np.outer(back * 12.0, envelope * np.sin(2 * np.pi * 10.2 * t))
    front = np.exp(-pair / 0.6)  # blinks fade away from the front
    blink = 0.0 * t
    for at in np.cumsum(rng.uniform(2.5, 6.0, int(samples / rate / 2.5) + 1)):
        blink += 140.0 * np.exp(-0.5 * ((t - at) / 0.08) ** 2)
    signals += np.outer(front, blink)
    signals += 15.0 * np.sin(2 * np.pi * rng.uniform(0.05, 0.3, (channels, 1)) * t + rng.uniform(0, 6, (channels, 1)))
    signals += 1.5 * np.sin(2 * np.pi * 50.0 * t) + rng.normal(0.0, 2.5, signals.shape)  # mains, amplifier
    return signals


def main():
    import pyedflib.highlevel as edf

    counts = np.clip(np.round(eeg_like(len(LABELS), RATE * SECONDS) * 10), -32768, 32767).astype(np.int16)
    headers = edf.make_signal_headers(LABELS, dimension="uV", sample_frequency=RATE, physical_min=-3276.8,
                                      physical_max=3276.7, transducer="AgAgCl electrode")
    header = edf.make_header(patientcode="demo", equipment="synthetic",
                             startdate=datetime.datetime(2024, 3, 1, 22, 15, 30))
    header["annotations"] = [[10.0, -1, "eyes closed"], [40.0, -1, "eyes open"]]
    edf.write_edf(str(pathlib.Path(__file__).with_name("eeg_8ch.edf")), counts, headers, header, digital=True)


if __name__ == "__main__":
    main()
