"""The release flavour on a live server: the integration sets up only with the panel script
its build recorded; with any other, setup fails and the media views are never registered."""

import pytest

from conftest import INTEGRATION

from .media import AUDIO, get

SHIPPED = (INTEGRATION / "vellora-panel.js").read_bytes()
PANELS = {
    "as shipped": (None, True),
    "changed": (SHIPPED + b"\n// one line more\n", False),
}


@pytest.mark.parametrize("case", PANELS.values(), ids=PANELS.keys())
async def test_release_build_verifies_the_panel(http, start_server, vellora_release_dist, case):
    panel, accepted = case
    process, server = await start_server(dist=vellora_release_dist, panel=panel)
    status, _, _ = await get(http, server.base, AUDIO)
    errors = [line for line in process.errors() if "custom_components.vellora" in line]
    if accepted:
        assert "vellora" in server.components
        assert status == 401          # the view is there, and wants a token
        assert errors == []
    else:
        assert "vellora" not in server.components
        assert status == 404          # no view at all
        assert any("is not the one this build shipped" in line for line in errors), errors
