"""A Home Assistant config directory with the vellora integration as an author ships it.

Home Assistant finds the integration in custom_components/vellora/, with the native modules
for its interpreter beside the Python files. Only http and vellora are configured; Home
Assistant adds its default integrations itself. The port lives in http.yaml, rewritten on
every start, so that configuration.yaml stays the user's once it exists.
"""

import pathlib
import shutil

from conftest import INTEGRATION
from media_samples import write_samples

CONFIGURATION = """\
# Made by tools/demo (or the live tests): yours to change. tools/demo rewrites http.yaml on
# every start with a free port on 127.0.0.1.
homeassistant:
  name: Vellora
  unit_system: metric
  time_zone: UTC
http: !include http.yaml
vellora:
"""


def lay_out(config_dir, modules, port, panel=None):
    """Fills `config_dir` for a server on 127.0.0.1:`port`.

    `modules` are the built libraries to ship; `panel`, bytes, replaces the panel script. The
    integration's own files are refreshed; configuration.yaml and the media under vellora/
    (the integration's default media directory) are written only when absent.
    """
    config_dir = pathlib.Path(config_dir)
    pkg = config_dir / "custom_components" / "vellora"
    pkg.mkdir(parents=True, exist_ok=True)
    for source in INTEGRATION.iterdir():
        if source.is_file():
            shutil.copy2(source, pkg / source.name)
    for module in modules:
        shutil.copy2(module, pkg / pathlib.Path(module).name)
    if panel is not None:
        (pkg / "vellora-panel.js").write_bytes(panel)

    configuration = config_dir / "configuration.yaml"
    if not configuration.exists():
        configuration.write_text(CONFIGURATION)
    (config_dir / "http.yaml").write_text(f"server_host: 127.0.0.1\nserver_port: {port}\n")

    media = config_dir / "vellora"
    if not media.exists():
        media.mkdir()
        write_samples(media)
    return pkg
