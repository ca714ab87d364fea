"""The vellora integration as the end-to-end tests load it into Home Assistant.

It keeps to what the shipped integration does around the native modules: the admin-only
websocket command that hands the panel a media token, the media views that let a request
through on that token or on the host's own authentication, and the panel integrity check.
"""

from __future__ import annotations

import hashlib
from http import HTTPStatus
import logging
import pathlib
from typing import Any

from aiohttp import web

from homeassistant.components import websocket_api
from homeassistant.components.http import HomeAssistantView
from homeassistant.core import HomeAssistant, callback

from . import _sealmark, clipgate
from .const import DOMAIN

_LOGGER = logging.getLogger(__name__)

PANEL_SCRIPT = pathlib.Path(__file__).with_name("vellora-panel.js")


def panel_digest() -> str:
    """SHA-256 of the panel script exactly as shipped, in the form the build records."""
    return hashlib.sha256(PANEL_SCRIPT.read_bytes()).hexdigest()


async def async_setup(hass: HomeAssistant, config: dict[str, Any]) -> bool:
    """Verify the panel, then register the token command and the media views."""
    digest = await hass.async_add_executor_job(panel_digest)
    accepted = _sealmark.SEALMARKS
    if accepted is None:
        _LOGGER.warning("Development build: the panel script's integrity is not verified")
    elif digest not in accepted:
        _LOGGER.error("Panel script %s (sha256 %s) is not the one this build shipped",
                      PANEL_SCRIPT.name, digest)
        return False
    hass.data.setdefault(DOMAIN, {})["panel_digest"] = digest

    media_dir = pathlib.Path((config.get(DOMAIN) or {}).get("media_dir") or hass.config.path(DOMAIN))
    websocket_api.async_register_command(hass, ws_media_token)
    hass.http.register_view(AudioView(hass, media_dir))
    hass.http.register_view(CoverView(hass, media_dir))
    return True


@websocket_api.websocket_command({"type": "vellora/media_token"})
@websocket_api.require_admin
@callback
def ws_media_token(hass: HomeAssistant, connection: websocket_api.ActiveConnection,
                   msg: dict[str, Any]) -> None:
    """Hand the panel a media token bound to the connection's user."""
    connection.send_result(msg["id"], clipgate.mint(hass, connection.user.id))


class _MediaView(HomeAssistantView):
    """Media that the panel loads by URL, where it cannot set a Bearer header."""

    # The host's middleware still marks Bearer and signed requests; check() decides.
    requires_auth = False

    def __init__(self, hass: HomeAssistant, media_dir: pathlib.Path) -> None:
        self.hass = hass
        self.media_dir = media_dir

    async def get(self, request: web.Request, name: str) -> web.StreamResponse:
        if not clipgate.check(self.hass, request):
            # A plain answer, not HTTPUnauthorized: a panel left open past its token's
            # lifetime must not count as failed logins against the user's address.
            return web.Response(status=HTTPStatus.UNAUTHORIZED)
        if name.startswith(".") or "/" in name or "\\" in name:
            return web.Response(status=HTTPStatus.NOT_FOUND)
        # FileResponse answers Range requests (206) and a missing file (404) itself.
        return web.FileResponse(self.media_dir / name)


class AudioView(_MediaView):
    """Audio that the panel's player seeks with Range requests."""

    url = "/api/vellora/audio/{name}"
    name = "api:vellora:audio"


class CoverView(_MediaView):
    """Cover images, whose URLs change with the track."""

    url = "/api/vellora/cover/{name}"
    name = "api:vellora:cover"
