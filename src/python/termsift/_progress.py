"""Progress bars for long calls (show_progress=True): a small thread draws a tqdm bar from the
count that the call's native work advances, while that work runs without the interpreter lock.
No Python code runs inside the native work itself."""

import sys
import threading

INTERVAL = 0.1  # seconds between updates of the bar


def _tqdm():
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(
            "show_progress=True draws a tqdm bar, and tqdm is not installed: "
            "pip install 'termsift[progress]' (or pip install tqdm)") from None
    return tqdm


class _Stream:
    """The stream a bar draws on, whose first error ends the drawing: tqdm draws with its lock
    held (one for every bar of the process) and lets it go only when the drawing returns, so an
    error raised through it (a BrokenPipeError once stderr's reader has gone) would leave that
    lock held by a thread that has ended, and this call and every later bar would wait for it."""

    def __init__(self, stream):
        self._stream = stream
        self.failed = False

    def _guarded(self, method, *args):
        if self.failed:
            return None
        try:
            return getattr(self._stream, method)(*args)
        except Exception:  # noqa: BLE001 - a bar that cannot be drawn is not the call's error
            self.failed = True
            return None

    def write(self, text):
        return self._guarded("write", text)

    def flush(self):
        return self._guarded("flush")

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Follower:
    """Draws `read()` (a count that only grows) against `total` until close()."""

    def __init__(self, read, total, desc, unit):
        self._stream = _Stream(sys.stderr)
        self._bar = _tqdm()(total=total, desc=desc, unit=unit, file=self._stream)
        self._read = read
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, name="termsift progress", daemon=True)
        self._thread.start()

    def _follow(self):
        while not self._stop.wait(INTERVAL) and not self._stream.failed:
            self._update()

    def _update(self):
        done = min(self._read(), self._bar.total)
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def close(self):
        """Stops the thread, shows the final count and closes the bar."""
        self._stop.set()
        self._thread.join()
        self._update()
        self._bar.close()
