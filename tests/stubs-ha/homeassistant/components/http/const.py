# The value Home Assistant's homeassistant.helpers.http gives it.
KEY_AUTHENTICATED = "ha_authenticated"
