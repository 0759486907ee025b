from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from typing_extensions import disjoint_base

from tramsel.base.c_feedcore.c_feedcore import MarketData

__test__: dict[str, object]

@disjoint_base
class InternalData(MarketData):
    def __init__(
        self, *, ticker: str, timestamp: SupportsFloat | SupportsIndex, code: SupportsInt, **kwargs: Any
    ) -> None: ...
    @property
    def code(self) -> int: ...
