"""tools/demo's server, inside the toolchain root: see tools/demo."""

import asyncio
import contextlib
import fcntl
import json
import os
import pathlib
import secrets
import signal
import socket
import sys
import time

import aiohttp

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from conftest import DIST, built  # noqa: E402
from live.bring_up import bring_up  # noqa: E402
from live.config_dir import lay_out  # noqa: E402
from live.hass_api import Websocket  # noqa: E402
from live.hass_process import HassProcess, free_port  # noqa: E402

STATE_FILE = ".vellora-demo.json"   # what the first run chose: the owner's login, the port
PYTHON = f"{sys.version_info.major}.{sys.version_info.minor}"


def first_choices():
    return {"username": "demo", "password": secrets.token_urlsafe(12), "port": free_port(),
            "python": PYTHON}


def load_choices(config_dir):
    """The first run's choices, or new ones for a first run. The port stays: from 2026.10 on,
    Home Assistant reads `http:` from YAML once and keeps it in its storage afterwards."""
    path = config_dir / STATE_FILE
    if not path.exists():
        if (config_dir / ".storage" / "onboarding").exists():
            raise SystemExit(f"demo: {config_dir} was onboarded without tools/demo, so its owner's "
                             "password is unknown here; name another directory")
        return first_choices()
    choices = json.loads(path.read_text())
    if choices["python"] != PYTHON:
        raise SystemExit(f"demo: {config_dir} belongs to python{choices['python']}'s Home Assistant: "
                         f"run tools/demo --python {choices['python']}, or name another directory")
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)   # as the server binds
        try:
            probe.bind(("127.0.0.1", choices["port"]))
        except OSError:
            raise SystemExit(f"demo: port {choices['port']}, which {config_dir} keeps, is in use")
    return choices


def keep_choices(config_dir, choices):
    path = config_dir / STATE_FILE
    if not path.exists():
        path.touch(mode=0o600)
        path.write_text(json.dumps(choices) + "\n")


async def start(process, config_dir, choices):
    async with aiohttp.ClientSession() as session:
        server = await bring_up(session, process, choices["username"], choices["password"])
        async with Websocket(session, server.base, server.access_token) as ws:
            token = (await ws.result({"type": "vellora/media_token"}))["token"]
        return server, token


def show(server, token, config_dir, version):
    base = server.base
    message = json.dumps({"type": "vellora/media_token"})
    print(f"""
Home Assistant {version} with vellora is running at {base}/
  log in as:        {server.username} / {server.password}
  config directory: {config_dir} (kept; log in home-assistant.log)

A media token, as the panel asks for one over the websocket (the access token is this
login's, valid 30 minutes):
  tools/ha-ws {base} {server.access_token} '{message}'

The sample track's first second with a token (this one is valid 12 hours), as the player
seeks it; the answer is 206 with Content-Range:
  curl -sS -D - -o /dev/null -H 'Range: bytes=0-15999' '{base}/api/vellora/audio/track.wav?mediaToken={token}'

Without the token it is 401; the cover: {base}/api/vellora/cover/cover.png?mediaToken={token}

In a browser, the rest of Home Assistant's onboarding follows the login; its last step sets
up integrations (weather, radio) that reach the internet, which the media views do not need.
Ctrl-C stops the server.
""", flush=True)


def main():
    config_dir = pathlib.Path(sys.argv[1])
    config_dir.mkdir(parents=True, exist_ok=True)
    lock = open(config_dir / ".vellora-demo.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise SystemExit(f"demo: another tools/demo is running on {config_dir}")
    # Ctrl-C, a terminal that closes, or a kill, stops the server in order; SIGINT too, since
    # a shell that starts this in the background leaves it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.default_int_handler)

    choices = load_choices(config_dir)
    keep_choices(config_dir, choices)
    process = HassProcess(config_dir, choices["port"])
    lay_out(config_dir, [built("clipgate", DIST), built("_sealmark", DIST)], process.port)
    print(f"demo: starting Home Assistant in {config_dir} on {process.base} ...", flush=True)
    try:
        process.start()
        try:
            server, token = asyncio.run(start(process, config_dir, choices))
        except SystemExit:
            raise
        except Exception as exc:
            raise SystemExit(f"demo: the server did not come up: {exc}\n{process.log_tail()}")
        show(server, token, config_dir, server.config.get("version"))
        while process.running():
            time.sleep(0.5)
        raise SystemExit(f"demo: Home Assistant exited ({process.proc.returncode})\n{process.log_tail()}")
    except KeyboardInterrupt:
        print("\ndemo: stopping Home Assistant ...", flush=True)
    finally:
        status = process.stop()
        with contextlib.suppress(OSError):
            os.unlink(config_dir / ".vellora-demo.lock")
    print(f"demo: stopped ({status}); {config_dir} is kept", flush=True)


if __name__ == "__main__":
    main()
