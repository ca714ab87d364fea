"""From a started `hass` process to a logged-in client: the owner made through onboarding on
a fresh server, then a login through the login flow, a wait until the server runs, and its
HTTP config (127.0.0.1 and the chosen port) confirmed where Home Assistant asks for that."""

import dataclasses

from .hass_api import (START_SECONDS, Websocket, create_owner, keep_http_config, login, onboarding,
                       running, wait_for)


class NotServing(RuntimeError):
    """The server exited, or fell into recovery mode, before it was up."""


@dataclasses.dataclass
class Server:
    base: str
    username: str
    password: str
    access_token: str
    config: dict

    @property
    def components(self):
        return set(self.config["components"])


async def bring_up(session, process, username, password, seconds=START_SECONDS):
    """Waits for `process` to serve, makes the owner unless onboarding already did, logs in
    and waits until Home Assistant runs; a Server."""
    base = process.base

    def alive():
        if not process.running():
            raise NotServing(f"hass exited ({process.proc.returncode})\n{process.log_tail()}")
        if process.recovering():
            raise NotServing(f"hass went into recovery mode\n{process.log_tail()}")

    steps = await wait_for(lambda: onboarding(session, base), "onboarding API", alive, seconds)
    if not steps.get("user"):
        await create_owner(session, base, username, password)
    tokens = await login(session, base, username, password)
    config = await wait_for(lambda: running(session, base, tokens["access_token"]),
                            "running Home Assistant", alive, seconds)
    async with Websocket(session, base, tokens["access_token"]) as ws:
        await keep_http_config(ws)
    return Server(base, username, password, tokens["access_token"], config)
