"""The integration's panel check against the digest set of _sealmark, in both build flavours."""

import logging

import pytest

DOMAIN = "vellora"
release = pytest.mark.parametrize("vellora_dist", ["release"], indirect=True)


def setup_log(caplog):
    """What was logged while the fixtures set the integration up."""
    return "\n".join(record.getMessage() for record in caplog.get_records("setup"))


async def test_development_build_does_not_verify_the_panel(hass, vellora, caplog):
    assert vellora._sealmark.SEALMARKS is None
    assert "integrity is not verified" in setup_log(caplog)
    assert hass.data[DOMAIN]["panel_digest"] == vellora.panel_digest()


@release
async def test_release_build_accepts_the_panel_it_was_built_from(hass, vellora, caplog, hass_ws_client):
    assert vellora._sealmark.SEALMARKS == {vellora.panel_digest()}
    assert "integrity is not verified" not in setup_log(caplog)
    assert "vellora" in setup_log(caplog)
    ws = await hass_ws_client(hass)
    await ws.send_json_auto_id({"type": "vellora/media_token"})
    assert (await ws.receive_json())["success"]


@release
@pytest.mark.parametrize("change", [b"\n", b"/* patched */"])
async def test_release_build_refuses_a_changed_panel(hass, setup_vellora, vellora_package, caplog,
                                                     hass_client_no_auth, hass_ws_client, change):
    panel = vellora_package / "vellora-panel.js"
    panel.write_bytes(panel.read_bytes() + change)

    caplog.set_level(logging.ERROR)
    assert not await setup_vellora()
    assert "is not the one this build shipped" in caplog.text
    # nothing of the integration is served
    client = await hass_client_no_auth()
    assert (await client.get("/api/vellora/cover/cover.png")).status == 404
    ws = await hass_ws_client(hass)
    await ws.send_json_auto_id({"type": "vellora/media_token"})
    msg = await ws.receive_json()
    assert not msg["success"] and msg["error"]["code"] == "unknown_command"
