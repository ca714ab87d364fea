"""A method that a statement calls after evaluating its arguments (`request.get(KEY_AUTHENTICATED)`,
`hass.data.get(DOMAIN, {})`, `hass.data.setdefault(DOMAIN, {})`) is found as the interpreter
finds it, before the arguments, whatever kind of attribute it is: the native module and its
interpreted twin see the same calls, the same arguments and the same errors.
"""

import pytest

from hosts import Clock, table


def recorder(log, label, result):
    return lambda *args: log.append((label, args)) or result


# Each makes a host object whose attribute `name` is found in its own way; called, it records
# its arguments and returns `result`.
def function_of_the_type(log, name, result):
    def method(self, *args):
        log.append((name, args))
        return result
    return type("Host", (), {name: method})()


def instance_attribute(log, name, result):
    host = function_of_the_type([], name, None)
    setattr(host, name, recorder(log, "instance " + name, result))
    return host


def static_method(log, name, result):
    return type("Host", (), {name: staticmethod(recorder(log, "static " + name, result))})()


def class_method(log, name, result):
    def method(cls, *args):
        log.append(("class " + name, args))
        return result
    return type("Host", (), {name: classmethod(method)})()


def slots(log, name, result):
    def method(self, *args):
        log.append(("slotted " + name, args))
        return result
    return type("Host", (), {"__slots__": (), name: method})()


def getattr_hook(log, name, result):
    def hook(self, attr):
        log.append(("__getattr__", attr))
        return recorder(log, attr, result)
    return type("Host", (), {"__getattr__": hook})()


def missing(log, name, result):
    return type("Host", (), {})()


def rebinding_property(log, name, result):
    """Looking the method up rebinds the module's KEY_AUTHENTICATED and DOMAIN."""
    def lookup(self):
        log.append(("lookup", name))
        log.module.KEY_AUTHENTICATED = "rebound key"
        log.module.DOMAIN = "rebound domain"
        return recorder(log, name, result)
    return type("Host", (), {name: property(lookup)})()


def dict_subclass(log, name, result):
    """As Home Assistant's HassDict: its methods are the dict's own."""
    return type("HostDict", (dict,), {})()


HOSTS = {make.__name__: (make,) for make in (
    function_of_the_type, instance_attribute, static_method, class_method, slots, getattr_hook,
    missing, rebinding_property, dict_subclass)}


class Log(list):
    module = None


def outcome(fn, *args):
    try:
        return ("returned", fn(*args))
    except Exception as exc:  # noqa: BLE001 - compared as they are
        return (type(exc).__name__, str(exc))


def run_both(clipgate_and_twin, monkeypatch, scenario):
    """[(outcome, log)] of the scenario on the native module, then on the twin."""
    results = []
    for module in clipgate_and_twin:
        monkeypatch.setattr(module, "time", Clock())
        for name in ("KEY_AUTHENTICATED", "DOMAIN"):
            monkeypatch.setattr(module, name, getattr(module, name))
        log = Log()
        log.module = module
        results.append((scenario(module, log), list(log)))
    return results


class Request:
    def __init__(self, query_string="", flag=False):
        self.query_string, self._flag = query_string, flag

    def get(self, key):
        return self._flag


class Hass:
    def __init__(self, data):
        self.data = data


@table(("make",), HOSTS)
def test_request_get(clipgate_and_twin, monkeypatch, make):
    def scenario(module, log):
        request = make(log, "get", "flag")
        type(request).query_string = ""
        return outcome(module.check, object(), request)

    native, interpreted = run_both(clipgate_and_twin, monkeypatch, scenario)
    assert native == interpreted


@table(("make",), HOSTS)
def test_hass_data_get_and_setdefault(clipgate_and_twin, monkeypatch, make):
    def scenario(module, log):
        found = {"media_tokens": {"abc": {"user": "u", "exp": 1e300}}}
        checked = outcome(module.check, Hass(make(log, "get", found)), Request("mediaToken=abc"))
        store = {}
        minted = outcome(lambda: sorted(module.mint(Hass(make(log, "setdefault", {"media_tokens": store})), "u")))
        return checked, minted, len(store)

    native, interpreted = run_both(clipgate_and_twin, monkeypatch, scenario)
    assert native == interpreted


@pytest.mark.parametrize("which", [0, 1], ids=["native", "interpreted"])
def test_the_arguments_are_read_after_the_lookup(clipgate_and_twin, monkeypatch, which):
    module = clipgate_and_twin[which]
    for name in ("KEY_AUTHENTICATED", "DOMAIN"):
        monkeypatch.setattr(module, name, getattr(module, name))
    log = Log()
    log.module = module
    request = rebinding_property(log, "get", True)
    type(request).query_string = ""
    assert module.check(object(), request) is True
    data = rebinding_property(log, "setdefault", {"media_tokens": {}})
    assert sorted(module.mint(Hass(data), "u")) == ["expires_in", "token"]
    assert log == [("lookup", "get"), ("get", ("rebound key",)),
                   ("lookup", "setdefault"), ("setdefault", ("rebound domain", {}))]
