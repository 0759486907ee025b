from tramsel import LOGGER  # noqa: F401  (modules of this package log through it)
