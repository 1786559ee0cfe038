"""Progress bars for long calls (show_progress=True): a small thread draws a tqdm bar from the
count that the call's native work advances, while that work runs without the interpreter lock.
No Python code runs inside the native work itself."""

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


class Follower:
    """Draws `read()` (a count that only grows) against `total` until close()."""

    def __init__(self, read, total, desc, unit):
        self._bar = _tqdm()(total=total, desc=desc, unit=unit)
        self._read = read
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, name="termsift progress", daemon=True)
        self._thread.start()

    def _follow(self):
        while not self._stop.wait(INTERVAL):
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
