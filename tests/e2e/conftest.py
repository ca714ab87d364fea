"""A real Home Assistant, through its own test harness, with the vellora integration loaded.

The integration's Python files live in vellora_integration/; each test gets a fresh copy of
them as custom_components/vellora/ together with the built native modules, so that Home
Assistant's loader finds it the way it finds any custom integration.
"""

import shutil
import sys

import pytest

pytest.importorskip(
    "pytest_homeassistant_custom_component",
    reason="Home Assistant's test harness is not installed in this venv",
)

from conftest import DIST, INTEGRATION, built  # noqa: E402
from media_samples import write_samples  # noqa: E402
from homeassistant.setup import async_setup_component  # noqa: E402

DOMAIN = "vellora"
PACKAGE = "custom_components.vellora"


def _forget_custom_components():
    for name in [n for n in sys.modules if n == "custom_components" or n.startswith("custom_components.")]:
        del sys.modules[name]


@pytest.fixture
def hass_config_dir(hass_tmp_config_dir):
    """Keep Home Assistant's files in the test's own directory."""
    return hass_tmp_config_dir


@pytest.fixture
def vellora_dist(request):
    """Where the native modules come from: the development build, or with the indirect
    parameter "release" the release build."""
    if getattr(request, "param", "development") == "release":
        return request.getfixturevalue("vellora_release_dist")
    return DIST


@pytest.fixture
def vellora_package(tmp_path, vellora_dist):
    """custom_components/vellora/ in a fresh sys.path entry, with the built modules."""
    root = tmp_path / "lib"
    pkg = root / "custom_components" / DOMAIN
    shutil.copytree(INTEGRATION, pkg, ignore=shutil.ignore_patterns("__pycache__"))
    (root / "custom_components" / "__init__.py").write_text("")
    for module in ("clipgate", "_sealmark"):
        path = built(module, vellora_dist)
        shutil.copy2(path, pkg / path.name)
    _forget_custom_components()
    sys.path.insert(0, str(root))
    yield pkg
    sys.path.remove(str(root))
    _forget_custom_components()


@pytest.fixture
def media_dir(tmp_path):
    media = tmp_path / "media"
    media.mkdir()
    write_samples(media)
    return media


@pytest.fixture
async def setup_vellora(hass, enable_custom_integrations, vellora_package, media_dir):
    """Sets the integration up on `hass`; returns what async_setup_component answered."""
    async def setup():
        ok = await async_setup_component(hass, DOMAIN, {DOMAIN: {"media_dir": str(media_dir)}})
        await hass.async_block_till_done()
        return ok
    return setup


@pytest.fixture
async def vellora(setup_vellora):
    """The integration, set up; its package module (clipgate and _sealmark are attributes)."""
    assert await setup_vellora()
    return sys.modules[PACKAGE]
