"""The integration's media URLs and the requests the live tests make of them."""

from yarl import URL

from twin import VALUES

from .hass_api import Websocket

PARAM = VALUES["QUERY_PARAM"]
AUDIO = "/api/vellora/audio/track.wav"
COVER = "/api/vellora/cover/cover.png"


async def mint(http, server):
    """A media token from `server` (a bring_up.Server), asked for as the panel does."""
    async with Websocket(http, server.base, server.access_token) as ws:
        return (await ws.result({"type": "vellora/media_token"}))["token"]


async def get(http, base, path_and_query, headers=None):
    """(status, headers, body) of a GET; the query goes out exactly as written, a stray "?"
    included."""
    async with http.get(URL(base + path_and_query, encoded=True), headers=headers or {},
                        allow_redirects=False) as response:
        return response.status, response.headers, await response.read()
