"""The module frame that clipgate and _sealmark share: standard attributes, re-execution, the
failure path and the module definition the library hands the host, one table over both.

Every case runs in a fresh interpreter against a throw-away package vellora that holds the
module's development build.
"""

import os
import shutil

import pytest

import stubborn_spec
from conftest import MODULES, SUFFIX, built, make_package, run_python

over_both = pytest.mark.parametrize("module", MODULES)


@pytest.fixture
def frame(tmp_path):
    """(package directory, runner): a package vellora that holds one module."""
    def make(module):
        pkg = make_package(tmp_path, modules=(module,))
        return pkg, lambda code: run_python(code, pkg.parent)
    return make


PACKAGES = [
    (module, where, f"{where.replace('/', '.')}.{module}", where.replace("/", "."))
    for module in MODULES for where in ("vellora", "outer/inner/vellora")
] + [("_sealmark", "", "_sealmark", "")]  # clipgate's relative import needs a parent package


@pytest.mark.parametrize("module, where, name, package", PACKAGES,
                         ids=[f"{m}-{w or 'top-level'}" for m, w, _, _ in PACKAGES])
def test_package_is_the_name_before_the_last_dot_or_the_hosts_value(
        tmp_path, module, where, name, package):
    if where:
        make_package(tmp_path, name=where, modules=(module,))
    else:
        shutil.copy2(built(module), tmp_path / f"{module}{SUFFIX}")
    got = run_python(f"""
        import importlib, json
        m = importlib.import_module({name!r})
        print(json.dumps([m.__name__, m.__package__, type(m.__package__).__name__,
                          m.__spec__.parent]))
    """, tmp_path)
    assert got == [name, package, "str", package]


@over_both
def test_standard_attributes(frame, module):
    pkg, run = frame(module)
    got = run(f"""
        import builtins, json, os
        from vellora import {module} as m
        ns = vars(m)
        print(json.dumps({{
            "cached_none": "__cached__" in ns and ns["__cached__"] is None,
            "builtins_dict": ns["__builtins__"] is vars(builtins),
            "file": m.__file__, "origin": m.__spec__.origin,
            "has_location": m.__spec__.has_location,
            "spec_name": m.__spec__.name, "loader_is_specs": m.__loader__ is m.__spec__.loader,
            "library": m.__loader__.path,
        }}))
    """)
    assert got["cached_none"] and got["builtins_dict"]
    assert got["file"] == got["origin"]
    assert os.path.dirname(got["file"]) == str(pkg) == os.path.dirname(got["library"])
    assert os.path.basename(got["file"]).startswith(module)
    assert got["file"] != got["library"]  # the source path, not the library's
    assert got["has_location"] is True
    assert got["spec_name"] == f"vellora.{module}" and got["loader_is_specs"]


# The host's reload never runs the exec slot of a module that asks for no state (it marks
# the module as executed), so a second execution on the same module object is also made
# directly, through the definition the library hands out.
REEXECUTE = """
    import builtins, ctypes, importlib, json
    from vellora import {module} as m
    init = ctypes.PyDLL(m.__loader__.path).PyInit_{module}
    init.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int

    def reexecute():
        assert exec_def(m, init()) == 0
"""


@over_both
def test_builtins_entry_is_kept_and_every_own_name_bound_again_when_the_body_runs_again(
        frame, module):
    _, run = frame(module)
    got = run(REEXECUTE.format(module=module) + """
    other = {"marker": 1}
    m.__builtins__ = other
    after_reload = importlib.reload(m) is m and m.__builtins__ is other
    own = {n: v for n, v in vars(m).items() if not n.startswith("__")}
    for i, name in enumerate(own):  # every other name changed, the rest deleted
        if i % 2:
            delattr(m, name)
        else:
            setattr(m, name, "changed")
    reexecute()
    after_exec = m.__builtins__ is other

    def again(old, new):
        if getattr(old, "__globals__", None) is vars(m):  # one of its functions: made anew
            return new is not old and new.__code__ is old.__code__ and new.__globals__ is vars(m)
        return new is old

    rebound = {n: again(v, getattr(m, n, None)) for n, v in own.items()}
    del m.__builtins__
    reexecute()
    print(json.dumps([after_reload, after_exec, rebound, m.__builtins__ is vars(builtins)]))
    """)
    own, _, _ = MODULES[module]
    assert got == [True, True, dict.fromkeys(own, True), True]


@over_both
def test_reimport_gives_a_new_module_and_the_old_one_stays_alive(frame, module):
    _, run = frame(module)
    _, name, _ = MODULES[module]
    got = run(f"""
        import gc, importlib, json, sys, weakref
        import vellora
        old = importlib.import_module("vellora.{module}")
        ref = weakref.ref(old)
        old_ns = vars(old)
        del sys.modules["vellora.{module}"], vellora.{module}
        new = importlib.import_module("vellora.{module}")
        distinct = new is not old and vars(new) is not old_ns
        del old, old_ns
        gc.collect()
        gc.collect()
        alive = ref()
        print(json.dumps({{
            "distinct": distinct, "alive": alive is not None,
            "old_intact": alive is not None and alive.__name__ == "vellora.{module}"
                          and {name!r} in vars(alive),
            "new_registered": sys.modules["vellora.{module}"] is new,
        }}))
    """)
    assert got == {"distinct": True, "alive": True, "old_intact": True, "new_registered": True}


@over_both
def test_spec_refusing_origin_fails_the_import_with_its_own_error(frame, module):
    pkg, run = frame(module)
    got = run(stubborn_spec.code(module) + f"""
import importlib, json, traceback

class Refused(Exception):
    pass

builtins.PREPARED = Refused("origin is fixed")
import vellora
sys.meta_path.insert(0, Finder)
try:
    import vellora.{module}
except Exception as e:
    exc = e
sys.meta_path.remove(Finder)
entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
in_modules = "vellora.{module}" in sys.modules
m = importlib.import_module("vellora.{module}")
print(json.dumps({{
    "type": type(exc).__name__, "same": len(refusals) == 1 and exc is refusals[0],
    "args": list(exc.args), "entries": entries, "in_modules": in_modules,
    "source": m.__file__,
}}))
""")
    assert got["type"] == "Refused" and got["same"] and got["args"] == ["origin is fixed"]
    assert got["in_modules"] is False
    names = [name for name, _, _ in got["entries"]]
    body = f"<module {module}>"
    assert names.count(body) == 1
    at = names.index(body)
    assert got["entries"][at][1:] == [got["source"], 1]
    assert os.path.dirname(got["source"]) == str(pkg)
    # put in front of what the refusing spec raised
    assert names[at + 1:] == ["__setattr__"]


@over_both
def test_init_hands_out_one_static_definition(frame, module):
    _, run = frame(module)
    got = run(f"""
        import ctypes, json
        from vellora import {module} as m

        class Head(ctypes.Structure):          # PyObject_HEAD
            _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]

        class DefBase(ctypes.Structure):       # PyModuleDef_Base
            _fields_ = [("ob_base", Head), ("m_init", ctypes.c_void_p),
                        ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p)]

        class ModuleDef(ctypes.Structure):     # PyModuleDef
            _fields_ = [("m_base", DefBase), ("m_name", ctypes.c_char_p),
                        ("m_doc", ctypes.c_void_p), ("m_size", ctypes.c_ssize_t),
                        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
                        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                        ("m_free", ctypes.c_void_p)]

        class Slot(ctypes.Structure):          # PyModuleDef_Slot
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

        init = ctypes.PyDLL(m.__loader__.path).PyInit_{module}
        init.restype = ctypes.c_void_p
        init.argtypes = []
        first, second = init(), init()
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.argtypes = [ctypes.py_object]
        get_def.restype = ctypes.c_void_p
        d = ModuleDef.from_address(first)
        slots = (Slot * 2).from_address(d.m_slots)
        print(json.dumps({{
            "same": first == second != 0, "module_def": get_def(m) == first,
            "head_size": ctypes.sizeof(Head) == object.__basicsize__,
            "type": d.m_base.ob_base.ob_type == ctypes.addressof(
                ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type")),
            "name": d.m_name.decode(), "doc": d.m_doc, "size": d.m_size, "methods": d.m_methods,
            "slots": [[s.slot, s.value is not None] for s in slots],
            "hooks": [d.m_traverse, d.m_clear, d.m_free],
        }}))
    """)
    # the layout is right: the head has the host's size, the type and name are where expected
    assert got["head_size"] and got["type"] and got["name"] == module
    assert got["same"] and got["module_def"]
    assert got["doc"] is None and got["size"] == 0 and got["methods"] is None
    assert got["slots"] == [[2, True], [0, False]]  # Py_mod_exec, then the end
    assert got["hooks"] == [None, None, None]
