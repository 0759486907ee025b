from collections.abc import Callable
from typing import Any, final

from typing_extensions import disjoint_base

from msgbus.capi.c_subject import Topic

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

EMPTY_ARGS: tuple[()]
EMPTY_KWARGS: dict[str, Any]
TOPIC_FIELD_NAME: str

@disjoint_base
class EventHook:
    def __new__(cls, topic: Topic, logger: object = None) -> EventHook: ...
    @property
    def topic(self) -> Topic: ...
    @property
    def logger(self) -> object: ...
    @property
    def handlers(self) -> tuple[Callable[..., object], ...]: ...

@disjoint_base
class EventHookEx(EventHook): ...

@final
class MessagePayload: ...
