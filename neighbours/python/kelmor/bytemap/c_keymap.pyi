from typing import final

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

NO_DEFAULT: object

@final
class _ByteMapBase: ...

@final
class ByteMapEx: ...

@final
class ByteMapExDouble: ...

@final
class ByteMap: ...

@final
class _BoundByteMapBase: ...

@final
class BoundByteMapEx: ...

@final
class BoundByteMapExDouble: ...

@final
class BoundByteMap: ...

@final
class BoundByteSet: ...

@final
class ByteMapPerformanceTestToolkit: ...
