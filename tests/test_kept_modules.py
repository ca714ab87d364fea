"""What the frame keeps of each execution: the module that the functions read is held by the
frame itself, whatever a program does to the objects it can reach, and no execution, failed
for memory at any allocation, leaves a recorded namespace that nothing keeps alive.

Freed memory is handed out again (many new dicts) before the earlier module's functions read
the recorded namespace, so a read of freed memory shows as a crash or a wrong answer here, and
as a report under AddressSanitizer.
"""

from test_nomemory import SWEEP

READS = SWEEP + r"""
import gc, weakref

first = execute("clipgate")

def reads():
    # the first module's functions read the namespace recorded last: a whole one, or the
    # partial namespace of a failed execution
    h = types.SimpleNamespace(data={})
    try:
        token = first.mint(h, "u")["token"]
        return first.check(h, types.SimpleNamespace(query_string="mediaToken=" + token,
                                                     get={}.get))
    except NameError as exc:
        return str(exc)

def churn():
    gc.collect()
    return [{"k%d" % i: i} for i in range(2000)]
"""


def test_a_failed_execution_never_leaves_a_namespace_that_nothing_keeps(fresh):
    got = fresh(READS + """
for _ in range(3):
    execute("clipgate")  # the fifth execution onward grows the kept modules
outcomes = []
for i in range(400):
    func, args = execution("clipgate")
    _testcapi.set_nomemory(i, i + 1)
    try:
        func(*args)
        result = "ok"
    except BaseException as exc:
        result = type(exc).__name__
    _testcapi.remove_mem_hooks()
    attempted = weakref.ref(args[0])
    del func, args
    sys.modules.pop("vellora.clipgate", None)
    reused = churn()
    outcomes.append([result, reads(), attempted() is not None])
    del reused
    if result == "ok":
        break
print(json.dumps(outcomes))
""")
    assert got[-1] == ["ok", True, True]
    for result, read, alive in got:
        assert result in ("MemoryError", "ArgumentError", "ok"), got
        # a partial namespace is read only while its module lives on
        assert read is True or (alive and read.startswith("name '")
                                and read.endswith("' is not defined")), got


def test_the_recorded_module_outlives_every_list_that_holds_it(fresh):
    got = fresh(READS + """
last = execute("clipgate")
for holder in gc.get_referrers(last):
    if type(holder) is list:
        holder.clear()
sys.modules.pop("vellora.clipgate", None)
del last, holder
reused = churn()
print(json.dumps([reads()]))
""")
    assert got == [True]


def test_a_cleared_function_reads_as_a_cleared_python_function(fresh):
    got = fresh(SWEEP + """
m = execute("clipgate")
clear = ctypes.pythonapi.PyType_GetSlot
clear.argtypes, clear.restype = [ctypes.py_object, ctypes.c_int], ctypes.c_void_p
TP_CLEAR = 51

def mint(hass, user_id):
    pass
mint.__module__, mint.__doc__ = m.mint.__module__, m.mint.__doc__

def cleared(f):
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear(type(f), TP_CLEAR))(f)
    seen = {a: repr(getattr(f, a)) for a in
            ("__name__", "__qualname__", "__module__", "__doc__", "__globals__",
             "__annotations__", "__dict__", "__defaults__")}
    seen["repr"] = repr(f).split(" at ")[0]
    return seen

def bad_call(f):
    try:
        f(1, 2, 3)
    except TypeError as exc:
        return str(exc)

# a cleared Python function cannot be called at all (the interpreter crashes): only the
# native one's argument error is asked for
native = cleared(m.mint)
print(json.dumps([native, cleared(mint), bad_call(m.mint)]))
""")
    native, interpreted, message = got
    assert native == interpreted
    assert native["__name__"] == "''" and native["__globals__"] == "None"
    assert message == "() takes 2 positional arguments but 3 were given"
