"""Constants of the vellora integration."""

DOMAIN = "vellora"
