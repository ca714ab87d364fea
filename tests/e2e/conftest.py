"""A real Home Assistant, through its own test harness, with the vellora integration loaded.

The integration's Python files live in vellora_integration/; each test gets a fresh copy of
them as custom_components/vellora/ together with the built native modules, so that Home
Assistant's loader finds it the way it finds any custom integration.
"""

import math
import pathlib
import shutil
import struct
import sys
import wave
import zlib

import pytest

pytest.importorskip(
    "pytest_homeassistant_custom_component",
    reason="Home Assistant's test harness is not installed in this venv",
)

from conftest import DIST, built, run_build  # noqa: E402
from homeassistant.setup import async_setup_component  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parent / "vellora_integration"
DOMAIN = "vellora"
PACKAGE = "custom_components.vellora"


def _forget_custom_components():
    for name in [n for n in sys.modules if n == "custom_components" or n.startswith("custom_components.")]:
        del sys.modules[name]


@pytest.fixture
def hass_config_dir(hass_tmp_config_dir):
    """Keep Home Assistant's files in the test's own directory."""
    return hass_tmp_config_dir


@pytest.fixture(scope="session")
def vellora_release_dist(tmp_path_factory):
    """A release build for this interpreter, made from the panel script the package ships."""
    dist = tmp_path_factory.mktemp("release") / "vellora"
    proc = run_build(SOURCE / "vellora-panel.js", env={"VELLORA_DIST": str(dist)})
    if proc.returncode != 0:
        pytest.fail(f"release build failed ({proc.returncode}):\n{proc.stderr}")
    return dist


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
    shutil.copytree(SOURCE, pkg, ignore=shutil.ignore_patterns("__pycache__"))
    (root / "custom_components" / "__init__.py").write_text("")
    for module in ("clipgate", "_sealmark"):
        path = built(module, vellora_dist)
        shutil.copy2(path, pkg / path.name)
    _forget_custom_components()
    sys.path.insert(0, str(root))
    yield pkg
    sys.path.remove(str(root))
    _forget_custom_components()


def _wav(path, seconds=3, rate=8000):
    """A mono 16-bit tone, large enough for a few dozen distinct seek positions."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(
            struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
            for i in range(seconds * rate)))


def _png(path, width=4, height=4):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes((x * 60, y * 60, 200)) for x in range(width)) for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


@pytest.fixture
def media_dir(tmp_path):
    media = tmp_path / "media"
    media.mkdir()
    _wav(media / "track.wav")
    _png(media / "cover.png")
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
