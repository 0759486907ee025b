from types import TracebackType
from typing import Any, Literal

from typing_extensions import Self, disjoint_base

@disjoint_base
class EnvConfigContext:
    """The base of the configuration contexts that a `with` block activates."""

    def __new__(cls, **overrides: Any) -> Self: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None, /
    ) -> Literal[False]: ...
    @property
    def overrides(self) -> dict[str, Any] | None: ...
    @property
    def originals(self) -> dict[str, Any] | None: ...
