from typing import final

@final
class MemoryBlock: ...
