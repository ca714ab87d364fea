"""The integration in a real `hass` process, driven over HTTP and the websocket from outside."""
