"""Tarvello agent-graph engine for Python.

Re-exports the public names of the native extension ``tarvello_engine._tarvello``,
and adds the pure-Python bases ``GraphNode``, ``Tool``, ``AsyncTool`` and
``NodeInterrupt``. The native tool class stays reachable as ``_tarvello.Tool``.
"""
try:
    from . import _tarvello
except ImportError as _error:
    from ._build_check import extension_import_error

    _explained = extension_import_error(_error)
    if _explained is None:
        raise
    raise _explained from _error
from ._tarvello import *  # noqa: F401,F403,E402
from .nodes import GraphNode, NodeInterrupt  # noqa: F401,E402
from .tools import AsyncTool, Tool  # noqa: F401,E402

__version__ = _tarvello.__version__
