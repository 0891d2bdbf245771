"""The `quillaret` command: pack recordings into a Zarr store and back.

    quillaret pack INPUT... OUTPUT.zarr     recordings -> one store
    quillaret unpack INPUT.zarr OUTPUT      one recording -> WAV/FLAC/EDF/BDF/.npy
    quillaret info FILE                     a store, a frame or a stream
    quillaret verify INPUT...               every chunk and checksum read
    quillaret recompress STORE              every chunk coded anew, checked, swapped in
    quillaret explore INPUT                 sizes and errors over the settings

Every failure the user can cause ends as one line on stderr and exit code 1
(2 for a misused command line, 130 for Ctrl-C); --debug shows the traceback.
"""

import argparse
import os
import signal
import sys
import traceback
import warnings

from .errors import show_warnings

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

_EXAMPLES = {
    "pack": """examples:
  quillaret pack night.edf night.zarr --max-relative-error 1e-3
  quillaret pack recordings/ all.zarr --recursive --lossless --json
  sox in.mp3 -t wav - | quillaret pack - song.zarr --max-error 2
  quillaret pack left.wav right.flac music.zip --lossless
  quillaret pack big.npy big.zarr --sample-rate 500 --max-error 0.5 --memory-limit 256M""",
    "unpack": """examples:
  quillaret unpack night.zarr night.edf
  quillaret unpack music.zip - --array left --format wav | aplay
  quillaret unpack damaged.zarr rescued.npy --salvage
  quillaret unpack music.zip left.wav --array left --start 60 --duration 30""",
    "verify": """examples:
  quillaret verify night.zarr music.zip
  quillaret verify chunk.bin --quiet""",
    "recompress": """examples:
  quillaret recompress night.zarr
  quillaret recompress music.zip --max-error 2 --json""",
    "info": """examples:
  quillaret info night.zarr
  quillaret info chunk.bin --json""",
    "explore": """examples:
  quillaret explore night.edf --plot night.png
  quillaret explore night.zarr --array night_256Hz --channel "EEG Fz"
  quillaret explore song.wav --target-error 4 --duration 10""",
}


def _size(text):
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    body = text.strip().upper().rstrip("B").rstrip("I")
    unit = body[-1:] if body[-1:] in units else ""
    try:
        value = float(body[:len(body) - len(unit)]) * units[unit]
    except ValueError:
        raise argparse.ArgumentTypeError("expected a size such as 512M or 2G, not %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("a size must be positive")
    return int(value)


def _positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a number, not %r" % text) from None
        if not value > 0 or value != value or value == float("inf"):
            raise argparse.ArgumentTypeError("expected a positive number, not %r" % text)
        return value
    return parse


def _non_negative(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text) from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("expected a finite number >= 0, not %r" % text)
    return value


def _window(command, default):
    command.add_argument("--start", type=_non_negative, metavar="S", help="start of the window, in seconds")
    command.add_argument("--duration", type=_positive(float), metavar="S",
                         help="length of the window, in seconds (default: %s)" % default)


def _settings(command):
    # The codec's settings check these, as it does at every other door: at
    # most one error mode, the bound's and the scale's ranges.
    from . import codec

    command.add_argument("--max-error", type=float, metavar="E",
                         help="every sample within E of the original, in stored units")
    command.add_argument("--max-relative-error", type=float, metavar="R",
                         help="every sample within R x (max - min) of the original")
    command.add_argument("--lossless", action="store_true", help="every sample restored exactly")
    command.add_argument("--scale", type=int, metavar="6..12",
                         help="a fixed quantisation scale: alone, no error bound (the largest error is recorded); "
                              "with a bound, the scale every chunk codes at instead of the one it would search")
    command.add_argument("--method", choices=codec.METHODS, help="wavelet (default: the smallest for the bound)")
    low, high = codec.EFFORT_BOUNDS
    command.add_argument("--effort", type=int, metavar="%d..%d" % (low, high),
                         help="code samples as integers on the bound's grid, %d fastest .. %d smallest; needs a "
                              "bound or --lossless, and not --scale or --method" % (low, high))


def parser():
    from . import codec, explore, pack, writers

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--quiet", "-q", action="store_true", help="no progress bar and no summary")
    common.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    inputs = argparse.ArgumentParser(add_help=False)
    inputs.add_argument("--sample-rate", type=_positive(float), metavar="HZ",
                        help="sample rate of .npy/.npz inputs (default 1, or the archive's sample_rate)")
    inputs.add_argument("--channels-last", action="store_true",
                        help="2-D .npy/.npz arrays are (time, channels) rather than (channels, time)")
    inputs.add_argument("--physical", action="store_true",
                        help="store physical units (float64) instead of the source's integers")

    top = argparse.ArgumentParser(prog="quillaret", description=__doc__.split("\n\n")[0],
                                  formatter_class=argparse.RawDescriptionHelpFormatter,
                                  epilog="examples:\n" + "\n".join(
                                      line for text in _EXAMPLES.values() for line in text.splitlines()[1:2]))
    top.add_argument("--version", action="version", version="quillaret %s" % codec.VERSION)
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, help_text, parents):
        return commands.add_parser(name, help=help_text, description=help_text, parents=parents,
                                   formatter_class=argparse.RawDescriptionHelpFormatter, epilog=_EXAMPLES[name])

    p = command("pack", "Pack recordings (WAV, FLAC, OGG, EDF/EDF+/BDF, WFDB .hea, .npy, .npz) into one Zarr store",
                [common, inputs])
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="recordings to pack; a folder for the recordings in it; - for a WAV or FLAC on standard input")
    p.add_argument("output", metavar="OUTPUT", help="a .zarr directory or a .zip file to create")
    _settings(p)
    p.add_argument("--chunk-seconds", type=_positive(float), metavar="S",
                   help="seconds per chunk (default %d samples, less if --memory-limit needs it)" % pack.DEFAULT_CHUNK)
    p.add_argument("--jobs", "-j", type=_positive(int), default=pack.default_jobs(), metavar="N",
                   help="chunks coded in parallel (default: the cores available)")
    p.add_argument("--memory-limit", type=_size, default=_size("512M"), metavar="SIZE",
                   help="bound on the signal data held at once, e.g. 256M (default 512M)")
    p.add_argument("--zarr-format", type=int, choices=(2, 3), default=3, help="Zarr format (default 3)")
    p.add_argument("--force", "-f", action="store_true", help="replace an existing output")
    p.add_argument("--recursive", "-r", action="store_true", help="look for recordings in folders' subfolders too")
    p.add_argument("--json", action="store_true", help="print what was packed as JSON instead of the summary")

    u = command("unpack", "Write one packed recording back as WAV, FLAC, EDF, BDF or .npy", [common])
    _window(u, "to the end")
    u.add_argument("input", metavar="INPUT", help="a packed store (.zarr directory or .zip)")
    u.add_argument("output", metavar="OUTPUT", help="the file to write (.wav, .flac, .edf, .bdf, .npy); - for "
                   "standard output")
    u.add_argument("--format", choices=[s[1:] for s in writers.SUFFIXES],
                   help="the format to write (default: the output's suffix; needed for -)")
    u.add_argument("--array", metavar="NAME", help="the recording to unpack when the store holds several")
    u.add_argument("--force", "-f", action="store_true", help="replace an existing output")
    u.add_argument("--salvage", action="store_true",
                   help="write the readable chunks and fill damaged ones (NaN for floats, else --fill), listing them")
    u.add_argument("--fill", metavar="VALUE", help="the value of damaged chunks' samples under --salvage")

    v = command("verify", "Read every chunk of packed stores (or frames) and check their checksums", [common])
    v.add_argument("inputs", nargs="+", metavar="INPUT", help="packed stores (.zarr or .zip) or frame files")

    r = command("recompress", "Code every chunk of a packed store anew, check it and replace the store whole",
                [common])
    r.add_argument("store", metavar="STORE", help="a packed store (.zarr directory or .zip), replaced in place")
    _settings(r)
    r.epilog = ("with no settings each recording keeps its own; an error mode given replaces its own, "
                "--method its method, --effort its stream settings (and --method or --scale its effort)\n\n"
                + r.epilog)
    r.add_argument("--json", action="store_true", help="print the sizes before and after as JSON")

    i = command("info", "Show what a packed store, a frame or a stream holds", [common])
    i.add_argument("file", metavar="FILE", help="a .zarr directory, a .zip store, or a frame or stream file")
    i.add_argument("--json", action="store_true", help="print JSON")

    e = command("explore", "Compare sizes and errors over the settings on a stretch of a recording",
                [common, inputs])
    _window(e, "%d samples" % explore.DEFAULT_SAMPLES)
    e.add_argument("input", metavar="INPUT", help="a recording (any format pack reads) or a packed store")
    e.add_argument("--array", metavar="NAME", help="the recording to explore when the input holds several")
    e.add_argument("--channel", metavar="N|NAME", help="explore this channel alone (its name, or its number from 0)")
    e.add_argument("--plot", metavar="PNG", help="write the plots to this image file")
    target = e.add_mutually_exclusive_group()
    target.add_argument("--target-error", type=_non_negative, metavar="E",
                        help="the max abs error to recommend a setting for")
    target.add_argument("--target-relative-error", type=_non_negative, metavar="R",
                        help="the same as a fraction of the signal's range (default 1e-3)")
    e.add_argument("--json", action="store_true", help="print JSON")
    e.add_argument("--force", "-f", action="store_true", help="replace an existing plot")
    return top


def _terminate(signum, frame):
    # A kill is handled like Ctrl-C: partial outputs are removed on the way out.
    raise KeyboardInterrupt


def _message(failure):
    """The one line a failure is shown as: what happened to which file, never
    the name of an exception class."""
    text = str(failure)
    if isinstance(failure, OSError) and failure.strerror:
        text = "%s: %s" % (failure.filename, failure.strerror) if failure.filename else failure.strerror
    text = (text.strip().splitlines() or [""])[0]
    return text or "unexpected failure (--debug shows where)"


def main(argv=None):
    command_line = parser()
    args = command_line.parse_args(argv)
    if getattr(args, "fill", None) is not None and not args.salvage:
        command_line.error("--fill is the value of damaged chunks: it needs --salvage")
    signal.signal(signal.SIGTERM, _terminate)
    if not args.debug:
        # Libraries' deprecation notes are for their callers' developers,
        # not for the user of a command; what matters is raised as an error.
        warnings.simplefilter("ignore")
    try:
        from . import explore, info, pack, recompress, unpack, verify

        commands = {"pack": pack, "unpack": unpack, "info": info, "explore": explore, "verify": verify,
                    "recompress": recompress}
        code = commands[args.command].run(args)
        show_warnings()
    except KeyboardInterrupt:
        if args.debug:
            traceback.print_exc()
        print("quillaret: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away: nothing left to tell it, and
        # nothing for the interpreter to flush into the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except Exception as failure:  # the command line's firewall: one line, no traceback
        if args.debug:
            traceback.print_exc()
        print("quillaret: error: %s" % _message(failure), file=sys.stderr)
        return EXIT_FAILURE
    return code or 0
