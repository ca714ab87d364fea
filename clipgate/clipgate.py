"""面板媒体访问令牌（沿用 lenswick 已验证模式）。

新版 HA 的 http 鉴权中间件已移除 Cookie 会话鉴权，仅接受
Bearer 头 / authSig 签名 URL。自定义面板 JS 拿不到 Bearer 令牌，
authSig 又逐 URL 签名（音频 seek 的 Range 请求、动态封面 URL 不可行）。

因此：面板经已鉴权的 WS 连接（vellora/media_token，require_admin）
签发一个仅作用于本集成 HTTP 视图、限时过期的查询参数令牌 mediaToken；
视图侧（requires_auth=False + 自行校验）接受：
1. mediaToken 查询参数（面板路径）；
2. 中间件已放行的标准鉴权（Bearer curl 调试路径）。
"""
# clipgate's interpreted twin, never shipped: native tracebacks quote these line numbers.
from __future__ import annotations

import secrets
import time
from urllib.parse import parse_qsl

from aiohttp import web
from homeassistant.components.http.const import KEY_AUTHENTICATED
from homeassistant.core import HomeAssistant

from .const import DOMAIN

TOKEN_TTL = 43200
QUERY_PARAM = "mediaToken"


def parse_query(query_string: str) -> list[tuple[str, str]]:
    """解析查询串，容忍把 '?' 误当参数分隔符的畸形拼接。"""
    return parse_qsl(query_string.replace("?", "&"), keep_blank_values=True)


def mint(hass: HomeAssistant, user_id: str) -> dict:
    """签发新令牌（WS 命令调用），返回 {token, expires_in}。"""
    store = hass.data.setdefault(DOMAIN, {}).setdefault("media_tokens", {})
    now = time.time()

    for stale in [t for t, e in store.items() if e["exp"] < now]:
        store.pop(stale)
    token = secrets.token_urlsafe(24)
    store[token] = {"user": user_id, "exp": now + TOKEN_TTL}
    return {"token": token, "expires_in": TOKEN_TTL}


def check(hass: HomeAssistant, request: web.Request) -> bool:
    """视图侧校验：mediaToken 查询参数，或标准鉴权已放行。"""
    token = dict(parse_query(request.query_string)).get(QUERY_PARAM)
    if token:
        store = hass.data.get(DOMAIN, {}).get("media_tokens", {})
        entry = store.get(token)
        if entry and entry["exp"] > time.time():
            return True

    return bool(request.get(KEY_AUTHENTICATED))
