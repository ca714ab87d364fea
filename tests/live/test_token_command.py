"""The websocket command `vellora/media_token` on a live server: administrators only."""

from twin import VALUES

from .hass_api import Websocket


async def _media_token(http, base, access_token):
    async with Websocket(http, base, access_token) as ws:
        return await ws.call({"type": "vellora/media_token"})


async def test_an_administrator_gets_a_token(live, http):
    answer = await _media_token(http, live.base, live.owner.access_token)
    assert answer["success"], answer
    result = answer["result"]
    assert set(result) == {"token", "expires_in"}
    assert result["expires_in"] == VALUES["TOKEN_TTL"]
    assert isinstance(result["token"], str) and len(result["token"]) >= 32


async def test_another_user_is_refused(live, http):
    answer = await _media_token(http, live.base, live.guest_token)
    assert not answer["success"]
    assert answer["error"]["code"] == "unauthorized"
