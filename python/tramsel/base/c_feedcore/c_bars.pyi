from datetime import date, datetime, timedelta
from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt, TypeAlias, overload

from tramsel.base.c_feedcore.c_feedcore import MarketData

__test__: dict[str, object]

_Float: TypeAlias = SupportsFloat | SupportsIndex
_FloatField: TypeAlias = Literal["high_price", "low_price", "open_price", "close_price", "volume", "notional"]

class BarData(MarketData):
    def __init__(
        self,
        *,
        ticker: str,
        timestamp: _Float,
        high_price: _Float,
        low_price: _Float,
        open_price: _Float,
        close_price: _Float,
        volume: _Float = 0.0,
        notional: _Float = 0.0,
        trade_count: SupportsInt = 0,
        start_timestamp: _Float = 0.0,
        bar_span: timedelta | _Float | None = None,
        **kwargs: Any,
    ) -> None: ...
    @overload
    def __getitem__(self, key: Literal["trade_count"], /) -> int: ...
    @overload
    def __getitem__(self, key: _FloatField, /) -> float: ...
    @overload
    def __getitem__(self, key: str, /) -> float | int: ...
    def __setitem__(self, key: str, value: _Float, /) -> None: ...
    @property
    def high_price(self) -> float: ...
    @property
    def low_price(self) -> float: ...
    @property
    def open_price(self) -> float: ...
    @property
    def close_price(self) -> float: ...
    @property
    def volume(self) -> float: ...
    @property
    def notional(self) -> float: ...
    @property
    def trade_count(self) -> int: ...
    @property
    def start_timestamp(self) -> float: ...
    @property
    def bar_span_seconds(self) -> float: ...
    @property
    def bar_span(self) -> timedelta: ...
    @property
    def vwap(self) -> float: ...
    @property
    def bar_type(self) -> str: ...
    @property
    def bar_end_time(self) -> datetime: ...
    @property
    def bar_start_time(self) -> datetime: ...

class DailyBar(BarData):
    def __init__(
        self,
        *,
        ticker: str,
        market_date: date,
        high_price: _Float,
        low_price: _Float,
        open_price: _Float,
        close_price: _Float,
        volume: _Float = 0.0,
        notional: _Float = 0.0,
        trade_count: SupportsInt = 0,
        bar_span: SupportsIndex = 1,
        **kwargs: Any,
    ) -> None: ...
    @property
    def market_date(self) -> date: ...
    @property
    def market_time(self) -> date: ...  # type: ignore[override]
    @property
    def bar_end_time(self) -> date: ...  # type: ignore[override]
    @property
    def bar_start_time(self) -> date: ...  # type: ignore[override]
    @property
    def bar_span(self) -> timedelta: ...
    @property
    def bar_type(self) -> str: ...
