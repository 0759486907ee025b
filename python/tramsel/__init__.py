"""tramsel: native market-data records, market data service and simulated exchange."""
import logging

# The parent package's logger; the native modules log through it and configure nothing themselves.
LOGGER = logging.getLogger("tramsel")
