from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeAlias
from uuid import UUID

from typing_extensions import disjoint_base

from tramsel.base.c_feedcore.c_feedcore import MarketData
from tramsel.base.c_feedcore.c_trades import TransactionSide as TransactionSide

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind
__test__: dict[str, object]

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Id: TypeAlias = int | str | bytes | UUID | None
_IdArg: TypeAlias = SupportsIndex | str | bytes | UUID | None  # integer-like values are stored as their int

class TradeReport(MarketData):
    def __init__(
        self,
        ticker: str,
        *,
        timestamp: _Float,
        price: _Float,
        volume: _Float,
        side: int,
        order_id: _IdArg,
        trade_id: _IdArg = None,
        multiplier: _Float | None = None,
        fee: _Float | None = None,
        **kwargs: Any,
    ) -> None: ...
    @property
    def volume(self) -> float: ...
    @property
    def side(self) -> TransactionSide: ...
    @property
    def multiplier(self) -> float: ...
    @property
    def notional(self) -> float: ...
    @property
    def fee(self) -> float: ...
    @property
    def order_id(self) -> _Id: ...
    @property
    def trade_id(self) -> _Id: ...

@disjoint_base
class TradeInstruction(MarketData):
    def __init__(
        self,
        ticker: str,
        *,
        timestamp: _Float,
        side: int,
        volume: _Float,
        limit_price: _Float | None = None,
        order_type: SupportsInt | None = None,
        order_id: _IdArg = None,
        multiplier: _Float | None = None,
        **kwargs: Any,
    ) -> None: ...
    @property
    def limit_price(self) -> float: ...
    @property
    def volume(self) -> float: ...
    @property
    def side(self) -> TransactionSide: ...
    @property
    def order_id(self) -> _Id: ...
    @property
    def multiplier(self) -> float: ...
    @property
    def order_type_int(self) -> int: ...
    @property
    def order_state_int(self) -> int: ...
    @order_state_int.setter
    def order_state_int(self, value: SupportsInt) -> None: ...
    @property
    def filled_volume(self) -> float: ...
    @property
    def filled_notional(self) -> float: ...
    @property
    def fee(self) -> float: ...
    @property
    def ts_placed(self) -> float: ...
    @property
    def ts_canceled(self) -> float: ...
    @property
    def ts_filled(self) -> float: ...
    @property
    def fills(self) -> dict[Any, TradeReport]: ...
