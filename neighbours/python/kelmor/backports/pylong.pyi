__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind
_INT128_MAX: int
_INT128_MIN: int
_UINT128_MAX: int
