from kelmor.intern_string.c_strpool import InternString as InternString
from kelmor.intern_string.c_strpool import InternStringPool as InternStringPool

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind
__test__: dict[str, object]

C_POOL: int
C_INTRA_POOL: int
POOL: InternStringPool
INTRA_POOL: InternStringPool
