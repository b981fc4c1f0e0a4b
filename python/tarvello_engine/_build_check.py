"""Says why the native extension did not import, when the reason is the build.

An extension built for another CPython is not even found by this interpreter's
import system (its file name carries the version it was built for), so Python
reports only a misleading circular import. This module looks at what lies in the
package folder and names the interpreter the extension was built for."""
import os
import re
import sys
import sysconfig

_TAG = re.compile(r"^_tarvello\.cpython-(\d)(\d+)[^.]*\.(so|pyd)$")


def _built_for(folder):
    """The (major, minor) versions of the _tarvello builds that lie in `folder`."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted({(int(m.group(1)), int(m.group(2))) for m in map(_TAG.match, names) if m})


def extension_import_error(error):
    """An ImportError that explains `error`, or None when the build is not the cause."""
    folder = os.path.dirname(os.path.abspath(__file__))
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    if os.path.exists(os.path.join(folder, "_tarvello" + suffix)):
        return None  # built for this interpreter: the error is about something else
    running = "%d.%d" % sys.version_info[:2]
    builds = _built_for(folder)
    if not builds:
        return ImportError(
            "tarvello_engine: the native extension _tarvello is not built (no _tarvello*%s in %s). "
            "Build it with `make build` in the source tree, or install the package with `pip install .`."
            % (suffix, folder))
    versions = ", ".join("%d.%d" % v for v in builds)
    return ImportError(
        "tarvello_engine: the native extension was built for CPython %s, but this is CPython %s (%s). "
        "Run with Python %s, or rebuild the package for this interpreter (`pip install .` from it, or "
        "`make build PYTHON=%s` after removing build/ and .venv)."
        % (versions, running, sys.executable, versions, sys.executable))
