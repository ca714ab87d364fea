"""The session's server came up as a normal instance and logged nothing that went wrong."""

# No ffmpeg binary is installed: Home Assistant's ffmpeg integration, a default one, logs so
# and carries on; nothing here plays media through it.
EXPECTED = ("[haffmpeg.core] FFmpeg fails",)


def test_the_server_runs_the_integration(live):
    assert live.owner.config["state"] == "RUNNING"
    assert {"vellora", "frontend", "onboarding", "http", "websocket_api"} <= live.owner.components
    assert not live.process.recovering()


def test_the_log_has_no_errors(live):
    unexpected = [line for line in live.process.errors() if not any(e in line for e in EXPECTED)]
    assert unexpected == []
