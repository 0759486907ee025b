from typing_extensions import disjoint_base

from kelmor.env import EnvConfigContext

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

MD_DEFAULT_ALLOCATOR: int
MD_HEAP_ALLOCATOR: int
MD_SHM_ALLOCATOR: int
MD_CFG_FREELIST: bool
MD_CFG_LOCKED: bool
MD_CFG_SHARED: bool
HEAP_ALLOCATOR: int
SHM_ALLOCATOR: int
MD_FREELIST: MDConfigContext
MD_LOCKED: MDConfigContext
MD_LOCKFREE: MDConfigContext
MD_SHARED: MDConfigContext

@disjoint_base
class MDConfigContext(EnvConfigContext): ...

def default_allocator() -> int: ...
