"""Child code for a failure of the frame's first step: a finder whose spec for vellora.MODULE
lets its origin be set once, when the ModuleSpec is made, so that the frame's setting it again at
line 1 raises builtins.PREPARED (the child binds it). `refusals` holds what was raised."""


def code(module):
    return f'''
import builtins, importlib.machinery as machinery, sys

refusals = []

class StubbornSpec(machinery.ModuleSpec):
    def __setattr__(self, name, value):
        if name == "origin" and "origin" in vars(self):
            refusals.append(builtins.PREPARED)
            raise builtins.PREPARED
        super().__setattr__(name, value)

class Finder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "vellora.{module}":
            return None
        library = sys.modules["vellora"].__path__[0] + "/{module}" + machinery.EXTENSION_SUFFIXES[0]
        return StubbornSpec(name, machinery.ExtensionFileLoader(name, library), origin=library)
'''
