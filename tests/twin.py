"""clipgate/clipgate.py, the interpreted twin, read as the tests need it.

The native module is that file's behaviour: its docstrings, names, signatures and annotations
are the twin's, and its traceback entries quote the twin's line numbers. The tests take those
from the twin, compiled and parsed here, instead of writing them out again.
"""

import ast
import pathlib
import sys
import types

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "clipgate" / "clipgate.py"
TEXT = SOURCE.read_text(encoding="utf-8")
TREE = ast.parse(TEXT)
CODE = compile(TEXT, str(SOURCE), "exec")
DOC = ast.get_docstring(TREE, clean=False)

# 3.14 marks a code object whose first constant is its docstring; the native functions keep
# their docstrings on the function objects, not among their constants.
CO_HAS_DOCSTRING = 0x4000000 if sys.version_info >= (3, 14) else 0


def line(statement):
    """The number of the one line of the twin that starts with `statement`, indentation aside."""
    found = [number for number, text in enumerate(TEXT.splitlines(), 1)
             if text.lstrip().startswith(statement)]
    assert len(found) == 1, (statement, found)
    return found[0]


# The lines that the tests name, by the statement that starts each.
PARSE_QSL = line("return parse_qsl(")
MINT_LEVELS = line("store = hass.data.setdefault(")
MINT_CLOCK = line("now = time.time()")
MINT_SCAN = line("for stale in")
MINT_POP = line("store.pop(stale)")
MINT_DRAW = line("token = secrets.")
MINT_STORE = line("store[token] =")
MINT_RETURN = line("return {")
CHECK_PARSE = line("token = dict(parse_query(")
CHECK_TOKEN = line("if token:")
CHECK_LEVELS = line("store = hass.data.get(")
CHECK_ENTRY = line("entry = store.get(")
CHECK_LIVE = line("if entry and")
CHECK_FLAG = line("return bool(")


def _bound_by(node):
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        return [alias.asname or alias.name.split(".")[0] for alias in node.names]
    if isinstance(node, ast.Assign):
        return [target.id for target in node.targets]
    if isinstance(node, ast.FunctionDef):
        return [node.name]
    return []


# (line, name) of every name the body binds, in the order it binds them.
_BINDINGS = [(node.lineno, name) for node in TREE.body for name in _bound_by(node)]
OWN = [name for _, name in _BINDINGS]


def bound_before(number):
    """The module's own names that the statements before line `number` bind."""
    return [name for at, name in _BINDINGS if at < number]


def _import(node):
    if isinstance(node, ast.Import):
        return [node.names[0].name, None, 0, node.lineno]
    return [node.module, [alias.name for alias in node.names], node.level, node.lineno]


# [name, from-list, level, line] of the body's imports. The future statement is left out: the
# native body takes the feature from sys.modules, once, instead of importing it.
IMPORTS = [_import(node) for node in TREE.body if isinstance(node, (ast.Import, ast.ImportFrom))
           and getattr(node, "module", None) != "__future__"]


def import_line(module):
    (found,) = [number for name, _, _, number in IMPORTS if name == module]
    return found


# The constants the body binds, by name.
VALUES = {node.targets[0].id: ast.literal_eval(node.value) for node in TREE.body
          if isinstance(node, ast.Assign)}

FUNCTIONS = {code.co_name: code for code in CODE.co_consts
             if isinstance(code, types.CodeType) and code.co_name in OWN}


def _comprehension_names(name):
    (node,) = [n for n in TREE.body if isinstance(n, ast.FunctionDef) and n.name == name]
    return {target.id for comp in ast.walk(node) if isinstance(comp, ast.comprehension)
            for target in ast.walk(comp.target) if isinstance(target, ast.Name)}


def varnames(name):
    """The function's locals: the twin's, less the names bound only inside a comprehension,
    which the native functions do not make locals of (they loop without one)."""
    inner = _comprehension_names(name)
    return tuple(n for n in FUNCTIONS[name].co_varnames if n not in inner)


def flags(name):
    """The function's code flags as the native code object carries them."""
    return FUNCTIONS[name].co_flags & ~CO_HAS_DOCSTRING


def _scan():
    (mint,) = [n for n in TREE.body if isinstance(n, ast.FunctionDef) and n.name == "mint"]
    (loop,) = [n for n in mint.body if isinstance(n, ast.For)]
    return compile(ast.Expression(loop.iter), str(SOURCE), "eval")


_SCAN = _scan()


def scan(store, now):
    """mint's scan for stale tokens, the twin's expression evaluated over `store` and `now`."""
    return eval(_SCAN, {"store": store, "now": now})


def annotated(name):
    """The names that the function's annotations dict holds, in order."""
    (node,) = [n for n in TREE.body if isinstance(n, ast.FunctionDef) and n.name == name]
    return [arg.arg for arg in node.args.args if arg.annotation] + ["return"] * bool(node.returns)
