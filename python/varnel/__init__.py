"""VARNEL module"""

# The types, functions, exceptions and constants live in the extension module varnel._varnel;
# this package shows every one of them as its own. The types and exceptions already name
# "varnel" as their module; the functions are told so here, so that they pickle, print and
# document as varnel.NAME wherever they were reached from.
import types as _types

from varnel import _varnel

for _name, _value in vars(_varnel).items():
    if _name.startswith("__") and _name not in ("__version__", "__copyright__", "__author__"):
        continue
    if isinstance(_value, _types.BuiltinFunctionType):
        _value.__module__ = __name__
    globals()[_name] = _value
del _name, _value, _types

# Written in Python over the extension's SemaphoreSet.
from varnel._lock import BoundedSemaphore, Lock
