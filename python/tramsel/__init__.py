"""tramsel: native market-data records, market data service and simulated exchange."""
import logging

# The parent package's logger; the native modules log through it and configure nothing themselves.
LOGGER = logging.getLogger("tramsel")


def _find_version():
    # Only metadata installed beside this very copy of the package counts: another copy installed elsewhere
    # may be of another version. A build tree has none and takes the version CMake wrote from pyproject.toml.
    import pathlib
    from importlib import metadata

    here = pathlib.Path(__file__).resolve().parent.parent
    for dist in metadata.distributions(name="tramsel", path=[str(here)]):
        return dist.version
    try:
        from tramsel._version import version
    except ImportError:
        return "0+unknown"
    return version


def __getattr__(name):
    # Looked up on first use, since reading the metadata costs more than the rest of the import.
    if name == "__version__":
        version = globals()["__version__"] = _find_version()
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
