"""Tarvello agent-graph engine for Python.

Re-exports the public names of the native extension ``tarvello_engine._tarvello``,
and adds the pure-Python bases ``GraphNode``, ``Tool``, ``AsyncTool`` and
``NodeInterrupt``. The native tool class stays reachable as ``_tarvello.Tool``.
"""
from . import _tarvello
from ._tarvello import *  # noqa: F401,F403
from .nodes import GraphNode, NodeInterrupt  # noqa: F401
from .tools import AsyncTool, Tool  # noqa: F401

__version__ = _tarvello.__version__
