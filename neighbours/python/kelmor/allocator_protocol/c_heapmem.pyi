from typing import final

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

C_ALLOCATOR: int
ALLOCATOR: HeapAllocator

@final
class HeapMemoryPage: ...

@final
class HeapMemoryBlock: ...

@final
class HeapAllocator: ...
