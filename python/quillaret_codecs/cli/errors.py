"""The failures the command line reports as one line, without a traceback."""


class UserError(Exception):
    """Bad input, a refused option or an output in the way: the message says
    which file and why, and is all the user sees (unless --debug)."""
