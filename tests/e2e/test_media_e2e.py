"""The road of one media request through a real Home Assistant: the panel's websocket command
mints a token, the media views admit requests on it or on the host's own authentication."""

import datetime
import math
import re
import time

import pytest
from pytest_homeassistant_custom_component.common import async_test_home_assistant

from homeassistant import loader
from homeassistant.components.http.auth import async_sign_path
from homeassistant.setup import async_setup_component

DOMAIN = "vellora"
AUDIO = "/api/vellora/audio/track.wav"
COVER = "/api/vellora/cover/cover.png"
TOKEN = re.compile(r"[A-Za-z0-9_-]{32}")


async def request_token(ws):
    """The panel's request: one `vellora/media_token` command; the whole answer."""
    await ws.send_json_auto_id({"type": "vellora/media_token"})
    return await ws.receive_json()


async def media_token(ws):
    msg = await request_token(ws)
    assert msg["success"], msg
    return msg["result"]["token"]


def tokens(hass):
    return hass.data[DOMAIN]["media_tokens"]


@pytest.fixture
def files(media_dir):
    return {AUDIO: (media_dir / "track.wav").read_bytes(), COVER: (media_dir / "cover.png").read_bytes()}


async def test_admin_gets_a_token(hass, vellora, hass_ws_client, hass_admin_user):
    ws = await hass_ws_client(hass)
    before = time.time()
    msg = await request_token(ws)
    after = time.time()

    assert msg["success"], msg
    assert list(msg["result"]) == ["token", "expires_in"]
    token, ttl = msg["result"]["token"], msg["result"]["expires_in"]
    assert TOKEN.fullmatch(token) and ttl == 43200
    entry = tokens(hass)[token]
    assert list(entry) == ["user", "exp"] and entry["user"] == hass_admin_user.id
    assert before + 43200 <= entry["exp"] <= after + 43200
    # the integration's own entry under its domain is left as it was
    assert hass.data[DOMAIN]["panel_digest"] == vellora.panel_digest()

    second = await media_token(ws)
    assert second != token and list(tokens(hass)) == [token, second]


async def test_non_admin_is_refused(hass, vellora, hass_ws_client, hass_read_only_access_token):
    ws = await hass_ws_client(hass, hass_read_only_access_token)
    msg = await request_token(ws)
    assert not msg["success"] and msg["error"]["code"] == "unauthorized"
    assert "media_tokens" not in hass.data[DOMAIN]


async def test_seeks_on_one_token(hass, vellora, hass_ws_client, hass_client_no_auth, files):
    token = await media_token(await hass_ws_client(hass))
    client = await hass_client_no_auth()
    audio = files[AUDIO]
    size = len(audio)
    seeks = [("bytes=0-43", 0, 43), ("bytes=-256", size - 256, size - 1),
             ("bytes=40000-", 40000, size - 1)]
    seeks += [(f"bytes={start}-{start + 1023}", start, start + 1023) for start in range(44, size - 1024, 997)]

    for header, first, last in seeks:
        resp = await client.get(f"{AUDIO}?mediaToken={token}", headers={"Range": header})
        assert resp.status == 206, header
        assert resp.headers["Content-Range"] == f"bytes {first}-{last}/{size}"
        assert await resp.read() == audio[first:last + 1]

    resp = await client.get(f"{AUDIO}?mediaToken={token}")
    assert resp.status == 200 and await resp.read() == audio
    # check() reads the store only: the token is neither used up nor moved
    assert list(tokens(hass)) == [token]


# (query, Bearer header sent, status); T stands for a live token
ADMISSION = [
    ("", False, 401),
    ("?mediaToken=", False, 401),
    ("?mediaToken", False, 401),
    ("?mediaToken=qZ3xQ8lY0pW5nR2vT7sK1mJ6hF4dG9aB", False, 401),
    ("?mediatoken=T", False, 401),
    ("?mediaToken=T", False, 200),
    ("?a=1?mediaToken=T", False, 200),
    ("?mediaToken=T&a=1", False, 200),
    ("?mediaToken=bogus&mediaToken=T", False, 200),
    ("?mediaToken=T&mediaToken=bogus", False, 401),
    ("?mediaToken=T&mediaToken=", False, 401),
    ("", True, 200),
    ("?mediaToken=bogus", True, 200),
    ("?mediaToken=T&mediaToken=", True, 200),
]


@pytest.mark.parametrize("path", [AUDIO, COVER])
@pytest.mark.parametrize(("query", "bearer", "status"), ADMISSION)
async def test_admission(hass, vellora, hass_ws_client, hass_client, hass_client_no_auth, files,
                         path, query, bearer, status):
    token = await media_token(await hass_ws_client(hass))
    client = await (hass_client() if bearer else hass_client_no_auth())
    resp = await client.get(path + query.replace("=T", f"={token}"))
    assert resp.status == status
    if status == 200:
        assert await resp.read() == files[path]
    assert list(tokens(hass)) == [token]


async def test_signed_path_is_admitted_without_a_token(hass, vellora, hass_client_no_auth,
                                                       hass_access_token, files):
    """authSig is the host's other way to let a URL through: check() falls back to it."""
    refresh_token = hass.auth.async_validate_access_token(hass_access_token)
    signed = async_sign_path(hass, COVER, datetime.timedelta(minutes=5), refresh_token_id=refresh_token.id)
    assert "authSig=" in signed
    client = await hass_client_no_auth()
    resp = await client.get(signed)
    assert resp.status == 200 and await resp.read() == files[COVER]
    assert "media_tokens" not in hass.data[DOMAIN]


async def test_the_view_sees_the_query_as_sent(hass, vellora, hass_ws_client, hass_client_no_auth,
                                               monkeypatch):
    """The admission table relies on the raw query reaching check() unchanged."""
    seen = []
    real_check = vellora.clipgate.check

    def spy(hass_, request):
        seen.append(request.query_string)
        return real_check(hass_, request)

    monkeypatch.setattr(vellora.clipgate, "check", spy)
    client = await hass_client_no_auth()
    queries = [query for query, _, _ in ADMISSION if query]
    for query in queries:
        await client.get(AUDIO + query)
    assert seen == [query[1:] for query in queries]


async def test_expired_token_is_refused_and_kept_until_the_next_mint(
        hass, vellora, hass_ws_client, hass_client_no_auth, freezer):
    ws = await hass_ws_client(hass)
    client = await hass_client_no_auth()

    async def status(token):
        return (await client.get(f"{COVER}?mediaToken={token}")).status

    start = math.ceil(time.time()) + 1
    freezer.move_to(datetime.datetime.fromtimestamp(start, datetime.UTC))
    assert time.time() == start
    token = await media_token(ws)
    assert tokens(hass)[token]["exp"] == start + 43200

    freezer.tick(43199)
    assert time.time() == start + 43199
    assert await status(token) == 200

    freezer.tick(1)
    assert await status(token) == 401
    assert token in tokens(hass)

    # a mint at the very second of expiry keeps the entry; the next later one drops it
    second = await media_token(ws)
    assert list(tokens(hass)) == [token, second]
    freezer.tick(1)
    third = await media_token(ws)
    assert list(tokens(hass)) == [second, third]
    assert await status(token) == 401
    assert await status(second) == 200


async def test_token_of_another_instance_is_refused(
        hass, vellora, hass_ws_client, hass_client_no_auth, aiohttp_client, hass_admin_user, media_dir):
    ours = await media_token(await hass_ws_client(hass))
    client = await hass_client_no_auth()

    async with async_test_home_assistant(config_dir=hass.config.config_dir) as other:
        try:
            other.data.pop(loader.DATA_CUSTOM_COMPONENTS)
            assert await async_setup_component(other, DOMAIN, {DOMAIN: {"media_dir": str(media_dir)}})
            other_client = await aiohttp_client(other.http.app)
            theirs = vellora.clipgate.mint(other, hass_admin_user.id)["token"]

            assert (await client.get(f"{AUDIO}?mediaToken={theirs}")).status == 401
            assert (await other_client.get(f"{AUDIO}?mediaToken={ours}")).status == 401
            assert (await client.get(f"{AUDIO}?mediaToken={ours}")).status == 200
            assert (await other_client.get(f"{AUDIO}?mediaToken={theirs}")).status == 200
            assert list(tokens(hass)) == [ours] and list(tokens(other)) == [theirs]
        finally:
            await other.async_stop(force=True)
