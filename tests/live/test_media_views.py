"""The integration's media views on a live server, as the panel, curl and the host's signed
URLs reach them: check() lets a request through on a live media token in the query or on the
host's own authentication, and refuses everything else."""

import asyncio
import pathlib

import aiohttp
import pytest

from .hass_api import Websocket
from .media import AUDIO, COVER, PARAM, get, mint


async def sign(http, live, path):
    async with Websocket(http, live.base, live.owner.access_token) as ws:
        return (await ws.result({"type": "auth/sign_path", "path": path, "expires": 30}))["path"]


def media_file(live, name):
    return (pathlib.Path(live.process.config_dir) / "vellora" / name).read_bytes()


# (path and query, headers, status): {token} is a live token, {access} the owner's access token.
CASES = {
    "token": (f"{AUDIO}?{PARAM}={{token}}", {}, 200),
    "token, Range": (f"{AUDIO}?{PARAM}={{token}}", {"Range": "bytes=100-199"}, 206),
    "token, cover": (f"{COVER}?{PARAM}={{token}}", {}, 200),
    "token behind another field": (f"{AUDIO}?v=2&{PARAM}={{token}}", {}, 200),
    "token glued behind a second ?": (f"{AUDIO}?v=2?{PARAM}={{token}}", {}, 200),
    "token followed by a glued field": (f"{AUDIO}?{PARAM}={{token}}?v=2", {}, 200),
    "last of two tokens counts": (f"{AUDIO}?{PARAM}=nope&{PARAM}={{token}}", {}, 200),
    "Bearer header": (AUDIO, {"Authorization": "Bearer {access}"}, 200),
    "Bearer header, Range": (AUDIO, {"Authorization": "Bearer {access}", "Range": "bytes=0-9"}, 206),
    "nothing": (AUDIO, {}, 401),
    "nothing, cover": (COVER, {}, 401),
    "unknown token": (f"{AUDIO}?{PARAM}=not-a-token", {}, 401),
    "empty token": (f"{AUDIO}?{PARAM}=", {}, 401),
    "token under another name": (f"{AUDIO}?mediatoken={{token}}", {}, 401),
    "token after an earlier valid one is replaced": (f"{AUDIO}?{PARAM}={{token}}&{PARAM}=nope", {}, 401),
    "bad Bearer header": (AUDIO, {"Authorization": "Bearer not-a-token"}, 401),
}


@pytest.fixture(scope="module")
def token(live):
    async def one():
        async with aiohttp.ClientSession() as http:
            return await mint(http, live.owner)
    return asyncio.run(one())


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_media_request(live, http, token, case):
    path, headers, status = case
    headers = {k: v.format(access=live.owner.access_token) for k, v in headers.items()}
    got, response_headers, body = await get(http, live.base, path.format(token=token), headers)
    assert got == status, body[:200]
    if status == 401:
        assert body == b""
        return
    name = "cover.png" if path.startswith(COVER) else "track.wav"
    whole = media_file(live, name)
    if status == 206:
        first, last = map(int, headers["Range"].removeprefix("bytes=").split("-"))
        assert body == whole[first:last + 1]
        assert response_headers["Content-Range"] == f"bytes {first}-{last}/{len(whole)}"
    else:
        assert body == whole


async def test_a_signed_path(live, http):
    """The host's signed URL (authSig), which its middleware authenticates."""
    signed = await sign(http, live, AUDIO)
    assert "authSig=" in signed
    status, _, body = await get(http, live.base, signed)
    assert status == 200
    assert body == media_file(live, "track.wav")
    # the signature covers the path it was made for
    other = signed.replace("track.wav", "cover.png", 1)
    status, _, _ = await get(http, live.base, other)
    assert status == 401


async def test_a_token_of_another_server_is_refused(live, http, start_server):
    _, other = await start_server()
    foreign = await mint(http, other)
    status, _, _ = await get(http, live.base, f"{AUDIO}?{PARAM}={foreign}")
    assert status == 401
    # while the server that minted it takes it
    status, _, _ = await get(http, other.base, f"{AUDIO}?{PARAM}={foreign}")
    assert status == 200
