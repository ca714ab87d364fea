class HomeAssistant:
    """Only named in clipgate's annotations."""
