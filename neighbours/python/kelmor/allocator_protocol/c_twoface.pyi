from typing import final

@final
class ChunkView: ...

@final
class ChunkCursor: ...

@final
class ChunkMark: ...
