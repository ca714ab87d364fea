"""The clipgate module as an import leaves it: its namespace, the imports its body makes, how
a failed import ends, and what later executions of the body do to earlier module objects.

Every case runs in a fresh interpreter against the real standard library, aiohttp and Home
Assistant of the venv. Where a case needs an import to fail in a particular way, it puts fake
*dependency* modules (an aiohttp, a homeassistant, a const) first on sys.path: they are
fixtures that show the fault, never stand-ins for the module under test.
"""

import os
import shutil
import textwrap

import pytest

import stubborn_spec
import twin
from conftest import SUFFIX, built, make_package, run_python

TTL, PARAM = twin.VALUES["TOKEN_TTL"], twin.VALUES["QUERY_PARAM"]
STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
            "__cached__", "__builtins__"}
OWN = twin.OWN  # the module's own names, in the order the body binds them

# In a child: what an exception and the module it left behind look like.
REPORT = """
import builtins, gc, json, sys, traceback, types

def abandoned(name="vellora.clipgate"):
    # The failed module is gone from sys.modules, but the frame keeps it: find it that way.
    found = [o for o in gc.get_objects()
             if isinstance(o, types.ModuleType) and vars(o).get("__name__") == name]
    assert len(found) == 1, found
    return found[0]

def report(exc, module):
    ns = vars(module)
    body = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == "<module clipgate>":
            body.append({"line": tb.tb_lineno, "file": code.co_filename,
                         "first": code.co_firstlineno, "flags": code.co_flags,
                         "qualname": code.co_qualname, "argcount": code.co_argcount,
                         "varnames": list(code.co_varnames),
                         "globals": tb.tb_frame.f_globals is ns})
        tb = tb.tb_next
    return {
        "type": type(exc).__name__, "message": str(exc),
        "name": getattr(exc, "name", "-"), "path": getattr(exc, "path", "-"),
        "prepared": exc is getattr(builtins, "PREPARED", exc),
        "args": [repr(a) for a in exc.args],
        "cause": repr(exc.__cause__), "context": repr(exc.__context__),
        "entries": [[f.name, f.filename, f.lineno] for f in traceback.extract_tb(exc.__traceback__)],
        "body": body, "in_modules": ns.get("__name__") in sys.modules,
        "own": [n for n in OWN if n in ns], "doc": ns.get("__doc__"), "file": ns.get("__file__"),
        "package": ns.get("__package__"),
    }

def failed_import(name="vellora.clipgate", **kw):
    try:
        __import__(name)
    except BaseException as exc:
        return report(exc, abandoned(name), **kw)
    raise SystemExit(name + " imported")
""".replace("OWN", repr(OWN))


def write_files(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def assert_body_entry(got, line, pkg):
    """Exactly one entry for the module body, at `line`, in the module's source file, made from
    the module body's code object over the module's namespace."""
    source = got["file"]
    assert os.path.dirname(source) == str(pkg)
    assert os.path.basename(source).startswith("clipgate")
    names = [name for name, _, _ in got["entries"]]
    assert names.count("<module clipgate>") == 1
    assert got["entries"][names.index("<module clipgate>")][1:] == [source, line]
    assert got["body"] == [{"line": line, "file": source, "first": twin.CODE.co_firstlineno,
                            "flags": twin.CODE.co_flags, "qualname": "<module clipgate>",
                            "argcount": twin.CODE.co_argcount,
                            "varnames": list(twin.CODE.co_varnames), "globals": True}]


# ---------------------------------------------------------------------------------------------
# A successful import


def test_namespace_holds_the_documented_names_and_nothing_else(fresh, pkg):
    got = fresh("""
        import __future__, builtins, json, secrets, sys, time, urllib.parse
        import aiohttp.web
        import homeassistant.components.http.const as http_const
        import homeassistant.core
        from vellora import clipgate as m
        import vellora.const
        ns = vars(m)
        print(json.dumps({
            "names": list(ns), "doc": m.__doc__,
            "annotations": m.annotations is __future__.annotations,
            "ttl": [type(m.TOKEN_TTL).__name__, m.TOKEN_TTL],
            "param": [type(m.QUERY_PARAM).__name__, m.QUERY_PARAM],
            "secrets": m.secrets is secrets, "time": m.time is time,
            "parse_qsl": m.parse_qsl is urllib.parse.parse_qsl, "web": m.web is aiohttp.web,
            "key": m.KEY_AUTHENTICATED is http_const.KEY_AUTHENTICATED,
            "ha": m.HomeAssistant is homeassistant.core.HomeAssistant,
            "domain": m.DOMAIN is vellora.const.DOMAIN,
            "package": m.__package__, "file": m.__file__, "origin": m.__spec__.origin,
            "has_location": m.__spec__.has_location,
            "cached": "__cached__" in ns and ns["__cached__"] is None,
            "builtins": ns["__builtins__"] is vars(builtins),
            "loader_path": m.__loader__.path, "in_modules": sys.modules["vellora.clipgate"] is m,
        }))
    """)
    assert got["doc"] == twin.DOC
    doc_lines = got["doc"].split("\n")
    assert got["doc"].count("\n") == 11 and got["doc"].endswith("\n")
    assert doc_lines[1] == doc_lines[5] == ""
    assert got["annotations"]
    assert got["ttl"] == [type(TTL).__name__, TTL]
    assert got["param"] == [type(PARAM).__name__, PARAM]
    for name in ("secrets", "time", "parse_qsl", "web", "key", "ha", "domain"):
        assert got[name], name
    names = got["names"]
    assert set(names) == STANDARD | set(OWN)
    assert [n for n in names if n in OWN] == OWN  # bound in source order
    for absent in ("urllib", "aiohttp", "homeassistant", "const", "vellora", "__future__",
                   "__all__", "__annotations__", "__path__"):
        assert absent not in names
    assert got["package"] == "vellora"
    assert got["file"] == got["origin"]
    assert os.path.dirname(got["file"]) == str(pkg) == os.path.dirname(got["loader_path"])
    assert os.path.basename(got["file"]).startswith("clipgate")
    assert got["file"] != got["loader_path"]  # the source path, not the library's
    assert got["has_location"] is True and got["cached"] and got["builtins"]
    assert got["in_modules"]


# A replacement __import__ that notes the calls the module body makes (those whose globals
# are a namespace of vellora.clipgate) and passes every call on.
RECORDER = """
import builtins, importlib, json, sys
real_import = builtins.__import__

def recorder(log):
    def replacement(*args, **kwargs):
        globals = args[1] if len(args) > 1 else kwargs.get("globals")
        if isinstance(globals, dict) and globals.get("__name__") == "vellora.clipgate":
            log.append((args, kwargs))
        return real_import(*args, **kwargs)
    return replacement

def summary(log, module):
    return [{"nargs": len(args), "kwargs": sorted(kwargs), "name": args[0],
             "globals": args[1] is vars(module), "locals": repr(args[2]),
             "fromlist": None if args[3] is None else [type(args[3]).__name__, list(args[3])],
             "level": args[4]} for args, kwargs in log]
"""


def imports_made_with(ns_is=True):
    return [{"nargs": 5, "kwargs": [], "name": name, "globals": ns_is, "locals": "None",
             "fromlist": None if fromlist is None else ["tuple", fromlist], "level": level}
            for name, fromlist, level, _ in twin.IMPORTS]


def test_body_calls_the_first_import_function_once_per_import_in_order(fresh):
    got = fresh(RECORDER + textwrap.dedent("""
        first = []
        builtins.__import__ = recorder(first)
        from vellora import clipgate as old
        first_import = summary(first, old)

        # Installed after the first import: a re-import keeps calling the function seen first.
        later = []
        builtins.__import__ = recorder(later)
        del first[:]
        del sys.modules["vellora.clipgate"]
        new = importlib.import_module("vellora.clipgate")
        print(json.dumps({"first": first_import, "again": summary(first, new),
                          "later": len(later), "distinct": new is not old}))
    """))
    assert got["first"] == imports_made_with()
    assert got["distinct"]
    assert got["again"] == imports_made_with()  # with the new module's namespace as globals
    assert got["later"] == 0


# ---------------------------------------------------------------------------------------------
# Failed imports

FAKE_HA_COMPONENTS = {
    "homeassistant/__init__.py": "",
    "homeassistant/components/__init__.py": "",
    "homeassistant/components/http/__init__.py": "",
    "homeassistant/components/http/const.py": "KEY_AUTHENTICATED = 'ha_authenticated'\n",
}

# The spec refuses its origin a second time, as the frame sets it at line 1.
STUBBORN_SPEC = stubborn_spec.code("clipgate") + """
import vellora
builtins.PREPARED = PermissionError("origin is fixed")
sys.meta_path.insert(0, Finder)
"""

# id: (files under the sys.path entry, code run before the import, type, message, exception's
# name attribute, line, the entries behind the module body's: name, file under the sys.path
# entry, line)
FAILURES = {
    "spec refuses origin": (
        {}, STUBBORN_SPEC, "PermissionError", "origin is fixed", "-", 1,
        [["__setattr__", "<string>"]]),
    "secrets halted": (
        {}, "sys.modules['secrets'] = None", "ModuleNotFoundError",
        "import of secrets halted; None in sys.modules", "secrets", twin.import_line("secrets"), []),
    "time halted": (
        {}, "sys.modules['time'] = None", "ModuleNotFoundError",
        "import of time halted; None in sys.modules", "time", twin.import_line("time"), []),
    "urllib.parse halted": (
        {}, "sys.modules['urllib.parse'] = None", "ModuleNotFoundError",
        "import of urllib.parse halted; None in sys.modules", "urllib.parse",
        twin.import_line("urllib.parse"), []),
    "no aiohttp": (
        {}, "sys.path[:] = [p for p in sys.path if 'site-packages' not in p]",
        "ModuleNotFoundError", "No module named 'aiohttp'", "aiohttp", twin.import_line("aiohttp"), []),
    "aiohttp raises while it imports": (
        {"aiohttp/__init__.py": "from . import web\n",
         "aiohttp/web.py": "import builtins\n\ndef start():\n    raise builtins.PREPARED\n\nstart()\n"},
        "builtins.PREPARED = RuntimeError('aiohttp broke', 7)",
        "RuntimeError", "('aiohttp broke', 7)", "-", twin.import_line("aiohttp"),
        [["<module>", "aiohttp/__init__.py", 1], ["<module>", "aiohttp/web.py", 6],
         ["start", "aiohttp/web.py", 4]]),
    "no http component": (
        {"homeassistant/__init__.py": ""}, "", "ModuleNotFoundError",
        "No module named 'homeassistant.components'", "homeassistant.components",
        twin.import_line("homeassistant.components.http.const"), []),
    "core without HomeAssistant": (
        dict(FAKE_HA_COMPONENTS, **{"homeassistant/core.py": "class NotHomeAssistant:\n    pass\n"}),
        "", "ImportError",
        "cannot import name 'HomeAssistant' from 'homeassistant.core' ({root}/homeassistant/core.py)",
        None, twin.import_line("homeassistant.core"), []),
    "const without DOMAIN": (
        {"vellora/const.py": "OTHER = 'vellora'\n"}, "", "ImportError",
        "cannot import name 'DOMAIN' from 'vellora.const' ({root}/vellora/const.py)", None,
        twin.import_line("const"), []),
    "const removes the module's name first": (
        {"vellora/const.py": "import sys\nsys.modules.pop('vellora.clipgate')\n"}, "", "ImportError",
        "cannot import name 'DOMAIN' from 'vellora.const' ({root}/vellora/const.py)", None,
        twin.import_line("const"), []),
}


@pytest.mark.parametrize("files, before, type_, message, name, line, after",
                         FAILURES.values(), ids=FAILURES.keys())
def test_failed_import_raises_the_statement_s_exception_and_leaves(
        tmp_path, files, before, type_, message, name, line, after):
    pkg = make_package(tmp_path, modules=("clipgate",))
    write_files(tmp_path, files)
    got = run_python(REPORT + before + "\nprint(json.dumps(failed_import()))\n", tmp_path)
    assert [got["type"], got["message"]] == [type_, message.format(root=tmp_path)]
    assert got["name"] == name
    if type_ == "ImportError":  # the ImportError of a missing name carries its message only
        assert got["path"] is None
    assert got["prepared"]  # the very object that was raised
    assert got["cause"] == got["context"] == "None"
    assert_body_entry(got, line, pkg)
    # in front of the frames of whatever raised the exception, and nothing of its own behind it
    names = [entry[0] for entry in got["entries"]]
    behind = got["entries"][names.index("<module clipgate>") + 1:]
    under = lambda file: os.path.relpath(file, tmp_path) if file.startswith(str(tmp_path)) else file
    assert [[name, under(file), line][:len(want)]
            for (name, file, line), want in zip(behind, after)] == after
    assert len(behind) == len(after)
    assert got["in_modules"] is False
    assert got["own"] == twin.bound_before(line)  # what stands before the failing statement
    assert got["doc"] == twin.DOC


def test_top_level_import_fails_at_the_relative_import(tmp_path):
    shutil.copy2(built("clipgate"), tmp_path / f"clipgate{SUFFIX}")
    got = run_python(REPORT + "print(json.dumps(failed_import('clipgate')))\n", tmp_path)
    assert [got["type"], got["message"]] == [
        "ImportError", "attempted relative import with no known parent package"]
    line = twin.import_line("const")
    assert_body_entry(got, line, tmp_path)
    assert got["package"] == ""  # the host's value stays
    assert got["in_modules"] is False
    assert got["own"] == twin.bound_before(line)


# ---------------------------------------------------------------------------------------------
# Fetching the from-imported name
#
# A replacement __import__ answers the body's import of aiohttp with the object of the case;
# every other call goes to the host's function.

FROM_IMPORT = """
import builtins, importlib.machinery, json, sys, traceback, types
real_import = builtins.__import__
calls = []
WEB = types.ModuleType("fakepkg.web")
ANSWERS = {}

def replacement(name, globals=None, locals=None, fromlist=(), level=0):
    if isinstance(globals, dict) and globals.get("__name__") == "vellora.clipgate":
        calls.append([name, locals is globals, None if fromlist is None else list(fromlist), level])
        if name in ANSWERS:
            return ANSWERS[name]()
    return real_import(name, globals, locals, fromlist, level)

def registered():
    sys.modules["fakepkg.web"] = WEB
    return "the result of importing a submodule is not used"

def attribute_only():
    FAKE.web = WEB
    return None

def absent():
    raise ModuleNotFoundError("No module named 'fakepkg.web'", name="fakepkg.web")

def refuse(name):
    raise builtins.PREPARED

builtins.PREPARED = LookupError("no web here")
FAKE = types.ModuleType("fakepkg")
"""

AIOHTTP_CALL = ["aiohttp", False, ["web"], 0]
SUBMODULE_CALL = ["fakepkg.web", True, [], 0]

# id: (code that shapes FAKE and ANSWERS, calls expected, None for WEB bound or the failure's
# [type, message])
FROM_CASES = {
    "submodule of __package__": (
        "FAKE.__package__ = 'fakepkg'; ANSWERS['fakepkg.web'] = registered",
        [AIOHTTP_CALL, SUBMODULE_CALL], None),
    "submodule of __spec__.parent": (
        "FAKE.__spec__ = importlib.machinery.ModuleSpec('fakepkg', None, is_package=True)\n"
        "ANSWERS['fakepkg.web'] = registered",
        [AIOHTTP_CALL, SUBMODULE_CALL], None),
    "non-string __package__ falls back to __spec__.parent": (
        "FAKE.__package__ = 5\n"
        "FAKE.__spec__ = importlib.machinery.ModuleSpec('fakepkg', None, is_package=True)\n"
        "ANSWERS['fakepkg.web'] = registered",
        [AIOHTTP_CALL, SUBMODULE_CALL], None),
    "submodule import binds the attribute only": (
        "FAKE.__package__ = 'fakepkg'; ANSWERS['fakepkg.web'] = attribute_only",
        [AIOHTTP_CALL, SUBMODULE_CALL], None),
    "no such submodule": (
        "FAKE.__package__ = 'fakepkg'; FAKE.__file__ = '/srv/fakepkg/__init__.py'\n"
        "ANSWERS['fakepkg.web'] = absent",
        [AIOHTTP_CALL, SUBMODULE_CALL],
        ["ImportError", "cannot import name 'web' from 'fakepkg' (/srv/fakepkg/__init__.py)"]),
    "empty package": (
        "FAKE.__package__ = ''",
        [AIOHTTP_CALL], ["ImportError", "cannot import name 'web' from 'fakepkg' (unknown location)"]),
    "module without a name": (
        "del FAKE.__name__",
        [AIOHTTP_CALL],
        ["ImportError", "cannot import name 'web' from '<unknown module name>' (unknown location)"]),
    "module whose lookup raises": (
        "FAKE.__getattr__ = refuse; FAKE.__package__ = 'fakepkg'",
        [AIOHTTP_CALL], ["LookupError", "no web here"]),
    "non-module with the name": (
        "FAKE = types.SimpleNamespace(web=WEB)",
        [AIOHTTP_CALL], None),
    "non-module without the name": (
        "FAKE = types.SimpleNamespace(__name__='fakepkg', __file__='/srv/fakepkg.py',"
        " __package__='fakepkg')\nANSWERS['fakepkg.web'] = registered",
        [AIOHTTP_CALL], ["ImportError", "cannot import name 'web' from 'fakepkg' (unknown location)"]),
    "non-module without a name": (
        "FAKE = object()",
        [AIOHTTP_CALL],
        ["ImportError", "cannot import name 'web' from '<unknown module name>' (unknown location)"]),
}


@pytest.mark.parametrize("shape, calls, failure", FROM_CASES.values(), ids=FROM_CASES.keys())
def test_from_import_takes_the_attribute_else_the_submodule(tmp_path, shape, calls, failure):
    pkg = make_package(tmp_path, modules=("clipgate",))
    got = run_python(REPORT + FROM_IMPORT + shape + """
ANSWERS["aiohttp"] = lambda: FAKE
builtins.__import__ = replacement
try:
    import vellora.clipgate as m
except BaseException as exc:
    result = report(exc, abandoned())
else:
    result = {"web": m.web is WEB}
result["calls"] = [c for c in calls if c[0] not in OTHERS]
print(json.dumps(result))
""".replace("OTHERS", repr([name for name, _, _, _ in twin.IMPORTS if name != "aiohttp"])), tmp_path)
    assert got["calls"] == calls
    if failure is None:
        assert got == {"web": True, "calls": calls}
        return
    assert [got["type"], got["message"]] == failure
    if failure[0] == "ImportError":
        assert got["name"] is None and got["path"] is None
    else:
        assert got["prepared"]
    line = twin.import_line("aiohttp")
    assert_body_entry(got, line, pkg)
    assert got["in_modules"] is False and got["own"] == twin.bound_before(line)


# ---------------------------------------------------------------------------------------------
# Later executions of the body


def test_reimport_makes_a_new_module_whose_namespace_earlier_functions_read(fresh):
    got = fresh("""
        import gc, importlib, json, sys, types, weakref
        from vellora import clipgate as old
        hass = types.SimpleNamespace(data={})
        old_ns = vars(old)
        old.mint.__annotations__["extra"] = "added"
        ref = weakref.ref(old)
        functions = {n: getattr(old, n) for n in ("parse_query", "mint", "check")}
        del sys.modules["vellora.clipgate"]
        # __future__ is obtained by the first execution only
        future, sys.modules["__future__"] = sys.modules["__future__"], types.SimpleNamespace(
            annotations="another feature")
        new = importlib.import_module("vellora.clipgate")
        sys.modules["__future__"] = future
        same_constants = new.TOKEN_TTL is old.TOKEN_TTL and new.QUERY_PARAM is old.QUERY_PARAM
        new.TOKEN_TTL = 7
        minted = old.mint(hass, "u")
        stored = hass.data["vellora"]["media_tokens"][minted["token"]]
        result = {
            "module": new is not old and vars(new) is not old_ns,
            "functions": [new_f is not f and new_f.__code__ is f.__code__
                          and new_f.__globals__ is vars(new) and f.__globals__ is old_ns
                          and new_f.__annotations__ is not f.__annotations__
                          for n, f in functions.items() for new_f in [getattr(new, n)]],
            "fresh_annotations": list(new.mint.__annotations__),
            "expires_in": minted["expires_in"], "ttl_added": stored["exp"] - old.time.time(),
            "old_ttl": old.TOKEN_TTL, "same_constants": same_constants,
            "annotations": new.annotations is future.annotations,
        }
        del old, old_ns, functions
        gc.collect()
        result["alive"] = ref() is not None and ref().__name__ == "vellora.clipgate"
        print(json.dumps(result))
    """)
    assert got["module"] and got["functions"] == [True, True, True]
    assert got["fresh_annotations"] == twin.annotated("mint")
    assert got["expires_in"] == 7 and 0 < got["ttl_added"] <= 7  # the new namespace's TTL
    assert got["old_ttl"] == TTL  # the earlier namespace itself is left as it was
    assert got["same_constants"] and got["annotations"]
    assert got["alive"]


def test_failed_reimport_leaves_earlier_functions_reading_its_partial_namespace(fresh):
    got = fresh("""
        import importlib, json, sys, traceback, types
        from vellora import clipgate as old
        hass = types.SimpleNamespace(data={})
        check = old.check

        def failure(call):
            try:
                call()
            except Exception as exc:
                return [type(exc).__name__, str(exc),
                        [[f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)
                         if f.filename == old.__file__]]

        del sys.modules["vellora.clipgate"]
        sys.modules["aiohttp"], saved = None, sys.modules["aiohttp"]
        reimport = failure(lambda: importlib.import_module("vellora.clipgate"))
        # the request is never looked at: the name of the first step is missing
        after_failure = failure(lambda: check(hass, object()))
        parsed = old.parse_query("a=1?b")  # parse_qsl is bound before aiohttp is imported
        sys.modules["aiohttp"] = saved
        importlib.import_module("vellora.clipgate")
        request = types.SimpleNamespace(query_string="", get=lambda key: "yes")
        print(json.dumps({"reimport": reimport, "check": after_failure, "parsed": parsed,
                          "after_success": check(hass, request)}))
    """)
    assert got["reimport"][0] == "ModuleNotFoundError"
    assert got["reimport"][2][-1] == ["<module clipgate>", twin.import_line("aiohttp")]
    assert got["check"] == ["NameError", "name 'parse_query' is not defined",
                            [["check", twin.CHECK_PARSE]]]
    assert got["parsed"] == [["a", "1"], ["b", ""]]
    assert got["after_success"] is True
