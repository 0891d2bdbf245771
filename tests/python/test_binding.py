"""Argument binding of the three callables and the rewrite of conversion failures."""

import operator

import numpy as np
import pytest

from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

ARRAY = np.zeros(16, dtype=np.float32)
OPTIONS = QuillaretCompressionOptions


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        (compress_signal, (), {}, "compress_signal() missing 1 required positional argument: 'data'"),
        (compress_signal, (), {"options": None}, "compress_signal() missing 1 required positional argument: 'data'"),
        (
            compress_signal,
            (ARRAY, None, None),
            {},
            "compress_signal() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            compress_signal,
            (ARRAY, None, None, None),
            {"bogus": 1},
            "compress_signal() takes from 1 to 2 positional arguments but 4 were given",
        ),
        (compress_signal, (ARRAY,), {"bogus": 1}, "compress_signal() got an unexpected keyword argument 'bogus'"),
        (compress_signal, (), {"bogus": 1}, "compress_signal() got an unexpected keyword argument 'bogus'"),
        (compress_signal, (ARRAY,), {"Data": ARRAY}, "compress_signal() got an unexpected keyword argument 'Data'"),
        (compress_signal, (ARRAY,), {"data": ARRAY}, "compress_signal() got multiple values for argument 'data'"),
        (
            compress_signal,
            (ARRAY, None),
            {"options": None},
            "compress_signal() got multiple values for argument 'options'",
        ),
        (decompress_signal, (), {}, "decompress_signal() missing 1 required positional argument: 'data'"),
        (decompress_signal, (b"", b""), {}, "decompress_signal() takes 1 positional arguments but 2 were given"),
        (
            decompress_signal,
            (b"",),
            {"options": None},
            "decompress_signal() got an unexpected keyword argument 'options'",
        ),
        (decompress_signal, (b"",), {"data": b""}, "decompress_signal() got multiple values for argument 'data'"),
        (
            OPTIONS,
            ("cdf97", 11, "low", None, None),
            {},
            "QuillaretCompressionOptions.__new__() takes from 0 to 4 positional arguments but 5 were given",
        ),
        (OPTIONS, (), {"level": 1}, "QuillaretCompressionOptions.__new__() got an unexpected keyword argument 'level'"),
        (
            OPTIONS,
            ("cdf97",),
            {"method": "cdf97"},
            "QuillaretCompressionOptions.__new__() got multiple values for argument 'method'",
        ),
        (
            OPTIONS,
            ("cdf97", 11, "low", None),
            {"coder": "auto"},
            "QuillaretCompressionOptions.__new__() got multiple values for argument 'coder'",
        ),
    ],
)
def test_binding_failures(function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_every_parameter_binds_by_keyword(signal):
    options = OPTIONS(method="db4", scale=9, cutoff="medium", coder="deflate")
    stream = compress_signal(options=options, data=signal)
    assert stream == compress_signal(signal, OPTIONS("db4", 9, "medium", "deflate"))
    assert decompress_signal(data=stream).shape == signal.shape


class Local:
    pass


@pytest.mark.parametrize(
    "function, args, message",
    [
        (compress_signal, (ARRAY, 5), "argument 'options': 'int' object is not an instance of 'QuillaretCompressionOptions'"),
        (compress_signal, (ARRAY, "cdf97"), "argument 'options': 'str' object is not an instance of 'QuillaretCompressionOptions'"),
        (compress_signal, (ARRAY, OPTIONS), "argument 'options': 'type' object is not an instance of 'QuillaretCompressionOptions'"),
        (compress_signal, (ARRAY, Local()), "argument 'options': 'Local' object is not an instance of 'QuillaretCompressionOptions'"),
        # The options are checked before the data, whatever the data is.
        (compress_signal, ("not an array", 5), "argument 'options': 'int' object is not an instance of 'QuillaretCompressionOptions'"),
        (compress_signal, (None, {}), "argument 'options': 'dict' object is not an instance of 'QuillaretCompressionOptions'"),
        (decompress_signal, (bytearray(b"QLRT"),), "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
        (decompress_signal, (memoryview(b"QLRT"),), "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
        (decompress_signal, ("QLRT",), "argument 'data': 'str' object is not an instance of 'bytes'"),
        (decompress_signal, (ARRAY,), "argument 'data': 'ndarray' object is not an instance of 'bytes'"),
        (decompress_signal, (None,), "argument 'data': 'None' is not an instance of 'bytes'"),
        (OPTIONS, (1,), "argument 'method': 'int' object is not an instance of 'str'"),
        (OPTIONS, (None,), "argument 'method': 'None' is not an instance of 'str'"),
        (OPTIONS, ("cdf97", 11, b"low"), "argument 'cutoff': 'bytes' object is not an instance of 'str'"),
        (OPTIONS, ("cdf97", 11, None), "argument 'cutoff': 'None' is not an instance of 'str'"),
        (OPTIONS, ("cdf97", 11, "low", 1), "argument 'coder': 'int' object is not an instance of 'str'"),
        (OPTIONS, ("cdf97", 11, "low", Local()), "argument 'coder': 'Local' object is not an instance of 'str'"),
    ],
)
def test_wrong_argument_types_name_the_parameter(function, args, message):
    with pytest.raises(TypeError) as caught:
        function(*args)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


def test_type_names_are_qualified():
    class Nested:
        pass

    with pytest.raises(TypeError, match=r"^argument 'options': 'test_type_names_are_qualified\.<locals>\.Nested' object"):
        compress_signal(ARRAY, Nested())


@pytest.mark.parametrize("scale", [11.0, None, "11", [11]])
def test_scale_that_is_no_integer_gets_the_host_message_with_the_parameter(scale):
    with pytest.raises(TypeError) as host:
        operator.index(scale)
    with pytest.raises(TypeError) as caught:
        OPTIONS(scale=scale)
    assert type(caught.value) is TypeError
    assert str(caught.value) == f"argument 'scale': {host.value}"


class IndexRaising:
    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()


class TypeErrorSubclass(TypeError):
    pass


def _type_error_with_cause():
    try:
        raise KeyError("inner")
    except KeyError as inner:
        error = TypeError("bad index")
        error.__cause__ = inner
        return error


def test_exact_type_error_is_rewritten_and_keeps_its_cause():
    raised = _type_error_with_cause()
    with pytest.raises(TypeError) as caught:
        OPTIONS(scale=IndexRaising(lambda: raised))
    assert type(caught.value) is TypeError
    assert caught.value is not raised
    assert str(caught.value) == "argument 'scale': bad index"
    assert caught.value.__cause__ is raised.__cause__


def test_rewritten_type_error_without_cause_has_none():
    with pytest.raises(TypeError) as caught:
        OPTIONS(scale=IndexRaising(lambda: TypeError("plain")))
    assert str(caught.value) == "argument 'scale': plain"
    assert caught.value.__cause__ is None


@pytest.mark.parametrize(
    "make",
    [lambda: TypeErrorSubclass("subclass"), lambda: ValueError("value"), lambda: ZeroDivisionError("zero")],
)
def test_other_conversion_failures_pass_unchanged(make):
    raised = make()
    with pytest.raises(type(raised)) as caught:
        OPTIONS(scale=IndexRaising(lambda: raised))
    assert caught.value is raised


def test_text_that_is_not_utf8_fails_with_the_host_exception():
    with pytest.raises(UnicodeEncodeError):
        OPTIONS(method="cdf\udc8097")
