"""Stand-in for Home Assistant on an interpreter it does not support (see ../README)."""
