"""Stand-in for Home Assistant in the cross-release venvs (see ../README)."""
