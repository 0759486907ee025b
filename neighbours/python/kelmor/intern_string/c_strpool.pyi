from typing import final

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

C_POOL: int
C_INTRA_POOL: int
POOL: InternStringPool
INTRA_POOL: InternStringPool

@final
class InternString: ...

@final
class InternStringPool:
    def intern(self, text: str) -> int: ...
    @property
    def address(self) -> int: ...
    @property
    def lock_on_intern(self) -> int: ...

@final
class IstrTestToolkit: ...
