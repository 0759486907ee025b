from typing import final

from typing_extensions import disjoint_base

from kelmor.env import EnvConfigContext

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

AP_DEFAULT_ALLOCATOR: int
AP_HEAP_ALLOCATOR: int
AP_SHM_ALLOCATOR: int
AP_FREELIST: AllocatorConfigContext
AP_LOCKED: AllocatorConfigContext
AP_LOCKFREE: AllocatorConfigContext
AP_SHARED: AllocatorConfigContext

@disjoint_base
class AllocatorConfigContext(EnvConfigContext): ...

@final
class AllocatorProtocol: ...
