"""QuillaretCompressionOptions: accepted values, refusals and the order of the checks."""

import numpy as np
import pytest

from quillaret import QuillaretCompressionOptions as Options
from quillaret import compress_signal

METHODS = ["cdf53", "cdf97", "db4", "sym4"]
CUTOFFS = ["low", "medium", "high"]
CODERS = ["deflate", "arans", "auto", None]

EXPECTED_METHODS = ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'"
EXPECTED_CUTOFFS = ", expected 'low' or 'medium' or 'high'"
EXPECTED_CODERS = ", expected 'auto', 'deflate', 'arans'"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def scale_message(scale):
    return f"Only scaled 6..12 is supported, but it was {scale}"


class StrSubclass(str):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "kwargs",
    [{"method": m} for m in METHODS]
    + [{"cutoff": c} for c in CUTOFFS]
    + [{"coder": c} for c in CODERS]
    + [{"scale": s} for s in (6, 7, 11, 12, np.uint8(8), np.int64(12), Index(9))]
    + [{"method": StrSubclass("db4"), "cutoff": StrSubclass("high"), "coder": StrSubclass("arans")}],
)
def test_accepted_values(kwargs):
    assert type(Options(**kwargs)) is Options


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"scale": 5}, ValueError, scale_message(5)),
        ({"scale": 13}, ValueError, scale_message(13)),
        ({"scale": 0}, ValueError, scale_message(0)),
        ({"scale": 255}, ValueError, scale_message(255)),
        ({"scale": True}, ValueError, scale_message(1)),
        ({"scale": False}, ValueError, scale_message(0)),
        ({"scale": Index(99)}, ValueError, scale_message(99)),
        ({"scale": 256}, OverflowError, OUT_OF_RANGE),
        ({"scale": -1}, OverflowError, OUT_OF_RANGE),
        ({"scale": -(2**40)}, OverflowError, OUT_OF_RANGE),
        ({"scale": Index(1000)}, OverflowError, OUT_OF_RANGE),
        ({"method": "CDF97"}, ValueError, 'Unknown method "CDF97"' + EXPECTED_METHODS),
        ({"method": " cdf97"}, ValueError, 'Unknown method " cdf97"' + EXPECTED_METHODS),
        ({"method": "cdf97 "}, ValueError, 'Unknown method "cdf97 "' + EXPECTED_METHODS),
        ({"method": ""}, ValueError, 'Unknown method ""' + EXPECTED_METHODS),
        ({"method": "haar"}, ValueError, 'Unknown method "haar"' + EXPECTED_METHODS),
        ({"cutoff": "Low"}, ValueError, 'Unknown cutoff level "Low"' + EXPECTED_CUTOFFS),
        ({"cutoff": "none"}, ValueError, 'Unknown cutoff level "none"' + EXPECTED_CUTOFFS),
        ({"coder": "DEFLATE"}, ValueError, 'Unknown coder "DEFLATE"' + EXPECTED_CODERS),
        ({"coder": "None"}, ValueError, 'Unknown coder "None"' + EXPECTED_CODERS),
        ({"coder": ""}, ValueError, 'Unknown coder ""' + EXPECTED_CODERS),
    ],
)
def test_refused_values(kwargs, error, message):
    with pytest.raises(error) as caught:
        Options(**kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_scale_beyond_a_c_long_fails_with_the_host_overflow_error():
    with pytest.raises(OverflowError) as caught:
        Options(scale=2**70)
    assert str(caught.value) != OUT_OF_RANGE


@pytest.mark.parametrize(
    "text, shown",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("tab\there", r'"tab\there"'),
        ("cr\rlf\n", r'"cr\rlf\n"'),
        ("nul\0end", r'"nul\0end"'),
        ("\\\"\t\r\n\0", r'"\\\"\t\r\n\0"'),
        ("'single'", "\"'single'\""),
        ("ünïcödé ψ", '"ünïcödé ψ"'),
    ],
)
@pytest.mark.parametrize(
    "parameter, prefix, expected",
    [
        ("method", "Unknown method ", EXPECTED_METHODS),
        ("cutoff", "Unknown cutoff level ", EXPECTED_CUTOFFS),
        ("coder", "Unknown coder ", EXPECTED_CODERS),
    ],
)
def test_unknown_texts_are_quoted_and_escaped(parameter, prefix, expected, text, shown):
    with pytest.raises(ValueError) as caught:
        Options(**{parameter: text})
    assert str(caught.value) == prefix + shown + expected


@pytest.mark.parametrize("control", ["\x01", "\x1b", "\x7f"])
def test_other_control_characters_are_escaped(control):
    with pytest.raises(ValueError) as caught:
        Options(method="a" + control + "b")
    message = str(caught.value)
    assert control not in message
    assert message.startswith('Unknown method "a\\') and message.endswith('b"' + EXPECTED_METHODS)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # conversions run in parameter order before any check
        ({"method": 1, "scale": 300}, TypeError, "argument 'method': 'int' object is not an instance of 'str'"),
        ({"method": "bogus", "scale": 300}, OverflowError, OUT_OF_RANGE),
        ({"method": "bogus", "scale": 11.0}, TypeError, None),
        ({"method": "bogus", "cutoff": 1}, TypeError, "argument 'cutoff': 'int' object is not an instance of 'str'"),
        ({"method": "bogus", "coder": 1}, TypeError, "argument 'coder': 'int' object is not an instance of 'str'"),
        ({"scale": -1, "cutoff": 1}, OverflowError, OUT_OF_RANGE),
        # then the checks: method, cutoff, scale, coder
        ({"method": "bogus", "scale": 99}, ValueError, 'Unknown method "bogus"' + EXPECTED_METHODS),
        ({"method": "bogus", "cutoff": "bogus"}, ValueError, 'Unknown method "bogus"' + EXPECTED_METHODS),
        ({"cutoff": "bogus", "scale": 99}, ValueError, 'Unknown cutoff level "bogus"' + EXPECTED_CUTOFFS),
        ({"scale": 99, "coder": "bogus"}, ValueError, scale_message(99)),
        ({"cutoff": "bogus", "coder": "bogus"}, ValueError, 'Unknown cutoff level "bogus"' + EXPECTED_CUTOFFS),
    ],
)
def test_conversions_then_checks_in_order(kwargs, error, message):
    with pytest.raises(error) as caught:
        Options(**kwargs)
    assert type(caught.value) is error
    if message is None:
        assert str(caught.value).startswith("argument 'scale': ")
    else:
        assert str(caught.value) == message


def test_defaults_in_every_spelling_compress_alike(signal):
    expected = compress_signal(signal)
    spellings = [
        None,
        Options(),
        Options("cdf97", 11, "low", None),
        Options(method="cdf97", scale=11, cutoff="low", coder=None),
        Options(coder="auto"),
    ]
    for options in spellings:
        assert compress_signal(signal, options) == expected
        assert compress_signal(signal, options=options) == expected


def test_each_setting_reaches_the_codec(signal):
    noisy = signal + np.random.default_rng(3).normal(0.0, 0.05, signal.size).astype(np.float32)
    streams = {
        "default": compress_signal(noisy),
        **{f"method={m}": compress_signal(noisy, Options(method=m)) for m in METHODS if m != "cdf97"},
        **{f"scale={s}": compress_signal(noisy, Options(scale=s)) for s in (6, 8, 12)},
        "cutoff=high": compress_signal(noisy, Options(cutoff="high")),
        "coder=deflate": compress_signal(noisy, Options(coder="deflate")),
    }
    assert len(set(streams.values())) == len(streams)
    # Auto resolves to the adaptive coder.
    assert compress_signal(noisy, Options(coder="arans")) == streams["default"]
