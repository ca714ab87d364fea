"""`hass -c DIR` as a child process on 127.0.0.1, stopped however its owner ends."""

import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import sys

PR_SET_PDEATHSIG = 1
STOP_SECONDS = 30   # Home Assistant's own shutdown stages take well under this
KILL_SECONDS = 10


def free_port():
    """A port that nothing on 127.0.0.1 listens on at the moment of asking."""
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _die_with_parent():
    # A parent killed outright (SIGKILL, a crashed runner) takes the server with it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class HassProcess:
    """One server: `start()` runs it, `stop()` ends it (SIGTERM, then SIGKILL after a bound)."""

    def __init__(self, config_dir, port, python=sys.executable):
        self.config_dir = os.fspath(config_dir)
        self.port = port
        self.python = python
        self.base = f"http://127.0.0.1:{port}"
        self.proc = None

    @property
    def console_log(self):
        return os.path.join(self.config_dir, "hass-console.log")

    @property
    def log(self):
        return os.path.join(self.config_dir, "home-assistant.log")

    def start(self):
        # --skip-pip: everything is installed beforehand, and nothing may be fetched at start.
        # Its own session keeps a Ctrl-C in the terminal for the owner, which stops it in order.
        with open(self.console_log, "ab") as out:
            self.proc = subprocess.Popen(
                [self.python, "-m", "homeassistant", "-c", self.config_dir, "--skip-pip",
                 "--log-no-color"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=_die_with_parent)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Ends the server; its exit status, or None if it was never started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(KILL_SECONDS)
        return self.proc.returncode

    def log_tail(self, lines=60):
        """The end of Home Assistant's log (or its console output before the log began)."""
        for path in (self.log, self.console_log):
            with contextlib.suppress(OSError), open(path, errors="replace") as f:
                text = f.read().splitlines()
                if text:
                    return f"--- {path}\n" + "\n".join(text[-lines:])
        return "(no log)"

    def recovering(self):
        """Whether Home Assistant gave up on the configuration and went into recovery mode,
        where neither custom integrations nor the onboarding API are served."""
        with contextlib.suppress(OSError), open(self.log, errors="replace") as f:
            return "Activating recovery mode" in f.read()
        return False

    def errors(self):
        """The ERROR lines of Home Assistant's log."""
        with contextlib.suppress(OSError), open(self.log, errors="replace") as f:
            return [line for line in f if " ERROR " in line]
        return []
