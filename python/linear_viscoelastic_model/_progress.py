"""Progress of long work, for a person watching a terminal."""

import shutil
import sys
import time

__all__ = ["Progress"]


class Progress:
    """One line of progress on a terminal, rewritten in place.

    Call it with a short text as the work goes on.  It stays silent for
    the first `delay` seconds (quick work shows nothing), updates at most
    ten times a second, and writes nothing at all where the stream is not
    a terminal, so that scripts see the same output with it as without.

    Parameters
    ----------
    stream : file, optional
        Default sys.stderr.
    delay : float, optional
        Seconds of silence first.
    prefix : str, optional
        Put before each text.

    Examples
    --------
    >>> import io
    >>> p = Progress(io.StringIO(), delay=0.0)
    >>> p("fitting"); p.stream.getvalue()   # not a terminal: nothing
    ''
    """

    def __init__(self, stream=None, delay=1.0, prefix=""):
        self.stream = sys.stderr if stream is None else stream
        try:
            self.on = bool(self.stream.isatty())
        except (AttributeError, ValueError):
            self.on = False
        self.delay, self.prefix = float(delay), prefix
        self.start, self.last, self.shown = time.monotonic(), -1.0, False

    def __call__(self, text):
        if not self.on:
            return
        now = time.monotonic()
        if now - self.start < self.delay or now - self.last < 0.1:
            return
        self.last = now
        width = shutil.get_terminal_size((80, 24)).columns - 1
        self.stream.write("\r\x1b[K" + (self.prefix + text)[:width])
        self.stream.flush()
        self.shown = True

    def clear(self):
        """Erase the line, before the command's own output."""
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False
