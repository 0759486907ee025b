from logging import Logger

LOGGER: Logger
__version__: str
