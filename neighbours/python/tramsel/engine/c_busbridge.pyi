from typing import Protocol, type_check_only

from typing_extensions import disjoint_base

from msgbus.capi.c_busloop import EventEngineEx
from msgbus.capi.c_subject import Topic

__pyx_capi__: dict[str, object]  # the C-level exports: capsules that other extension modules bind

MSGBUS: EventEngineEx
TOPIC: TopicSet

@type_check_only
class _TopicFactory(Protocol):
    def __call__(self, ticker: str) -> Topic: ...

@disjoint_base
class TopicSet:
    def __new__(cls) -> TopicSet: ...
    @property
    def on_order(self) -> Topic: ...
    @property
    def on_report(self) -> Topic: ...
    @property
    def launch_order(self) -> _TopicFactory: ...
    @property
    def cancel_order(self) -> _TopicFactory: ...
    @property
    def realtime(self) -> _TopicFactory: ...
