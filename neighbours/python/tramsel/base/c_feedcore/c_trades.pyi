import enum
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeAlias

from tramsel.base.c_feedcore.c_feedcore import MarketData

_Float: TypeAlias = SupportsFloat | SupportsIndex

class TransactionDirection(enum.IntEnum):
    DIRECTION_SHORT = 0
    DIRECTION_NEUTRAL = 1
    DIRECTION_LONG = 2
    DIRECTION_UNKNOWN = 3

class TransactionOffset(enum.IntEnum):
    OFFSET_CANCEL = 0
    OFFSET_ORDER = 4
    OFFSET_OPEN = 8
    OFFSET_CLOSE = 16

class TransactionSide(enum.IntEnum):
    SIDE_SHORT_CANCEL = 0
    SIDE_NEUTRAL_CANCEL = 1
    SIDE_LONG_CANCEL = 2
    SIDE_UNKNOWN = 3
    SIDE_SHORT_ORDER = 4
    SIDE_NEUTRAL_ORDER = 5
    SIDE_LONG_ORDER = 6
    SIDE_SHORT_OPEN = 8
    SIDE_NEUTRAL_OPEN = 9
    SIDE_LONG_OPEN = 10
    SIDE_SHORT_CLOSE = 16
    SIDE_LONG_CLOSE = 18
    @property
    def sign(self) -> int: ...

class TradeData(MarketData):
    @property
    def volume(self) -> float: ...
    @property
    def side(self) -> int: ...

class TransactionData(TradeData):
    def __init__(
        self, *, ticker: str, timestamp: _Float, price: _Float, volume: _Float, side: SupportsInt, **kwargs: Any
    ) -> None: ...

class OrderData(TradeData):
    def __init__(
        self, *, ticker: str, timestamp: _Float, price: _Float, volume: _Float, side: SupportsInt, **kwargs: Any
    ) -> None: ...
