"""What a sweep shows of its progress (progress=): a tqdm bar, the caller's function, or nothing.

The compiled core asks reporter() for what to tell, then calls it with (done, total) from the
thread that runs the sweep, at most ten times a second and once at the end, and closes it once
the sweep ends, however it ends. What it raises stops the sweep and is what the sweep raises."""
import sys
import time
import warnings

# A bar drawn by default waits this long: a sweep done sooner shows nothing.
QUIET_SECONDS = 1.0


def in_notebook():
    """True in a Jupyter kernel (a notebook, JupyterLab), where tqdm draws a widget."""
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return False
    try:
        shell = ipython.get_ipython()
        return shell is not None and "IPKernelApp" in shell.config
    except Exception:  # an IPython too old or half imported: no notebook to draw in
        return False


def stderr_is_terminal():
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):  # replaced by an object without isatty, or closed
        return False


def reporter(progress):
    """What progress= asks for, as the core calls it: None (nothing to tell), or an object called
    with (done, total) and closed at the end.

    progress: True, a bar; False, none; a callable, called with (done, total); None, a bar where
    standard error is a terminal or the code runs in a notebook, once the sweep has taken a
    second."""
    if progress is None:
        if not (stderr_is_terminal() or in_notebook()):
            return None
        return Bar(QUIET_SECONDS, required=False)
    if progress is True:
        return Bar(0.0, required=True)
    if progress is False:
        return None
    if callable(progress):
        return Calls(progress)
    # Its type too: NumPy's True shows as True, and is not the True asked for.
    raise TypeError("progress is True, False, None or a function of (done, total), not "
                    f"{progress!r} (a {type(progress).__name__})")


class Calls:
    """The caller's function, told every report."""

    def __init__(self, function):
        self.function = function

    def __call__(self, done, total):
        self.function(done, total)

    def close(self):
        pass


class Bar:
    """A tqdm bar (tqdm.auto: a widget in a notebook, text on a terminal), opened once the sweep
    has run `quiet` seconds with points left."""

    def __init__(self, quiet, required):
        self.quiet, self.required = quiet, required
        self.start = time.monotonic()
        self.bar = None
        self.done = 0

    def __call__(self, done, total):
        if self.bar is None:
            if done >= total and self.quiet > 0:
                return
            if time.monotonic() - self.start < self.quiet:
                return
            self.bar = open_bar(total, self.required)
            if self.bar is None:
                self.quiet = float("inf")
                return
        self.bar.update(done - self.done)
        self.done = done

    def close(self):
        if self.bar is not None:
            self.bar.close()


def open_bar(total, required):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from tqdm.auto import tqdm
    except ImportError as e:
        if not required:
            return None
        raise ImportError("progress=True draws its bar with tqdm (Debian's python3-tqdm), "
                          "which this Python does not find") from e
    return tqdm(total=total, unit="point", dynamic_ncols=True, file=sys.stderr)
