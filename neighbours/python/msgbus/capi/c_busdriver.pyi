from typing import final

from msgbus.capi.c_busloop import EventEngine

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

C_MSGBUS: int
MSGBUS: EventEngineEx

@final
class EventHookMap: ...

class EventEngineEx(EventEngine): ...
