__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind
C_SHAREDMEM: int
