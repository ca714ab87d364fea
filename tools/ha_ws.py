"""tools/ha-ws inside the toolchain root: one websocket command, its answer printed as JSON."""

import asyncio
import json
import pathlib
import sys

import aiohttp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from live.hass_api import Websocket  # noqa: E402


async def call(base, access_token, message):
    async with aiohttp.ClientSession() as session, Websocket(session, base.rstrip("/"), access_token) as ws:
        return await ws.call(message)


def main():
    base, access_token, message = sys.argv[1:]
    answer = asyncio.run(call(base, access_token, json.loads(message)))
    print(json.dumps(answer, indent=2))
    sys.exit(0 if answer.get("success") else 1)


if __name__ == "__main__":
    main()
