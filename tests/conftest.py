"""Shared fixtures: a throw-away integration package that holds the built modules."""

import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import warnings

import pytest

import twin
from hosts import clipgate, clipgate_and_twin, clock, interpreted  # noqa: F401  (for every test module)

REPO = pathlib.Path(__file__).resolve().parent.parent
DIST = pathlib.Path(os.environ.get("VELLORA_DIST", REPO / "dist" / "vellora"))
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# What build/build makes by default; VELLORA_TARGETS narrows it, and the checks of dist follow.
ALL_TARGETS = ("x86_64-linux-gnu", "aarch64-linux-gnu", "x86_64-linux-musl", "aarch64-linux-musl")
TARGETS = tuple(os.environ.get("VELLORA_TARGETS", " ".join(ALL_TARGETS)).split())

# The modules of the build, each with its own names in the order its body binds them, and one
# of them with its value in a development build.
MODULES = {
    "clipgate": (twin.OWN, "TOKEN_TTL", twin.VALUES["TOKEN_TTL"]),
    "_sealmark": (["SEALMARKS"], "SEALMARKS", None),
}


def built(name, dist=None):
    path = pathlib.Path(dist or DIST) / f"{name}{SUFFIX}"
    if not path.exists():
        pytest.fail(f"{path} is missing: run build/build first")
    return path


def make_package(parent, const="DOMAIN = 'vellora'\n", name="vellora", modules=("clipgate", "_sealmark"),
                 dist=None, twin=False):
    """A package `name` under `parent` with the built modules (from `dist`, by default the
    development build), a const module and, with `twin`, clipgate's interpreted twin as
    clipgate_py."""
    pkg = pathlib.Path(parent) / name
    pkg.mkdir(parents=True, exist_ok=True)
    (pkg / "__init__.py").write_text("")
    if const is not None:
        (pkg / "const.py").write_text(const)
    for module in modules:
        shutil.copy2(built(module, dist), pkg / f"{module}{SUFFIX}")
    if twin:
        shutil.copy2(REPO / "clipgate" / "clipgate.py", pkg / "clipgate_py.py")
    return pkg


@pytest.fixture
def pkg(tmp_path):
    """tmp_path/vellora with both modules; tmp_path is the sys.path entry."""
    return make_package(tmp_path)


def run_python(code, path, env=None, check=True):
    """Runs `code` in a fresh interpreter with `path` first on sys.path.

    The code may print one JSON document as its last line; it is returned decoded.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = str(path)
    full_env.pop("PYTHONSTARTUP", None)
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, cwd=str(path), timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    lines = proc.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines and lines[-1][:1] in "[{" else None
    return result if check else (proc, result)


@pytest.fixture
def fresh(pkg):
    """Runs code in a fresh interpreter that sees the package fixture."""
    return lambda code, **kw: run_python(code, pkg.parent, **kw)


# A panel script as the integration ships it: any bytes, hashed exactly as they are.
PANEL_SCRIPT = b"/* vellora-panel */\r\nvar a=\"\\u2713\";\xe2\x9c\x93\x00\n"


def run_build(*args, env=None):
    """Runs build/build with `args` for this interpreter only; the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.pop("VELLORA_SANITIZE", None)
    full_env.pop("VELLORA_TARGETS", None)
    full_env["VELLORA_PYTHONS"] = sys.executable
    full_env.update(env or {})
    return subprocess.run([str(REPO / "build" / "build"), *map(str, args)], capture_output=True,
                          text=True, env=full_env, cwd=str(REPO), stdin=subprocess.DEVNULL, timeout=600)


# The integration as the end-to-end and live tests ship it into Home Assistant.
INTEGRATION = REPO / "tests" / "e2e" / "vellora_integration"


@pytest.fixture(scope="session")
def vellora_release_dist(tmp_path_factory):
    """A release build for this interpreter, made from the panel script the integration ships."""
    dist = tmp_path_factory.mktemp("release") / "vellora"
    proc = run_build(INTEGRATION / "vellora-panel.js", env={"VELLORA_DIST": str(dist)})
    if proc.returncode != 0:
        pytest.fail(f"release build failed ({proc.returncode}):\n{proc.stderr}")
    return dist


@pytest.fixture(scope="session")
def release_dist(tmp_path_factory):
    """A release build of both modules for this interpreter, made from PANEL_SCRIPT; its dist.
    Another target's interpreter has no compiler beside it: there tools/target-tests makes the
    build on the host beforehand and names its dist in VELLORA_RELEASE_DIST."""
    if os.environ.get("VELLORA_RELEASE_DIST"):
        return pathlib.Path(os.environ["VELLORA_RELEASE_DIST"])
    base = tmp_path_factory.mktemp("release")
    panel = base / "vellora-panel.js"
    panel.write_bytes(PANEL_SCRIPT)
    dist = base / "dist" / "vellora"
    proc = run_build(panel, env={"VELLORA_DIST": str(dist)})
    if proc.returncode != 0:
        pytest.fail(f"release build failed ({proc.returncode}):\n{proc.stderr}")
    return dist


# Home Assistant's test harness, installed for tests/e2e, loads as a plugin into every run.
# Outside tests/e2e a test keeps the plain interpreter's behaviour under it: sockets open as
# usual, and a test that ran asyncio.run() does not leave the next one without the current
# event loop that the harness's autouse fixtures read.
E2E = REPO / "tests" / "e2e"
_spare_loop = None


def _outside_e2e(node):
    return E2E not in pathlib.Path(node.path).parents


def pytest_runtest_setup(item):
    global _spare_loop
    if not _outside_e2e(item) or not item.config.pluginmanager.has_plugin("homeassistant"):
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            loop = asyncio.get_event_loop()
        except RuntimeError:
            loop = None
    if loop is None or loop.is_closed():
        if _spare_loop is None or _spare_loop.is_closed():
            _spare_loop = asyncio.new_event_loop()
        asyncio.set_event_loop(_spare_loop)


@pytest.fixture(autouse=True)
def _sockets_outside_e2e(request):
    guard = sys.modules.get("pytest_socket")
    if guard is not None and _outside_e2e(request.node):
        guard.enable_socket()
