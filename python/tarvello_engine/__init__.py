"""Tarvello agent-graph engine for Python.

Re-exports the public names of the native extension ``tarvello_engine._tarvello``.
"""
from . import _tarvello
from ._tarvello import *  # noqa: F401,F403

__version__ = _tarvello.__version__
