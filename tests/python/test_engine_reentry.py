"""The event engine while code runs in the middle of its work: finalizers, properties and handlers that change
the engine, its hooks or the dictionaries it lends; the collector's view of the queue; a child forked behind
Python's back. Runs that would crash run in a child interpreter."""
import gc
import sys
import weakref

import pytest

import engineprobe as probe
from msgbus.capi import c_busloop
from msgbus.capi.c_subject import Topic

# ---- the hook being dispatched ----

# The first message leaves its topic in the engine's memory of the last dispatch; once the sender drops it,
# only the engine holds it, and the next message on another topic lets it go in the middle of the dispatch.
UNFILING_TOPIC = """
import weakref
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

engine, b, seen = EventEngine(), Topic("b"), []

def only(**kw):
    seen.append(kw["n"])

class Dying(Topic):
    def __del__(self):
        engine.unregister_handler(topic=b, handler=only)

engine.register_handler(topic=b, handler=only)
class Plain(Topic):  # a subclass can be referred to weakly
    pass

a = Dying("a") if HOW == "del" else Plain("a")
if HOW == "finalize":
    weakref.finalize(a, engine.unregister_handler, topic=b, handler=only)
engine.put(topic=a)
engine.drain()
del a
engine.put(topic=b, n=1)
engine.drain()
engine.register_handler(topic=b, handler=only)
engine.put(topic=b, n=2)
engine.drain()
print(seen)
"""


@pytest.mark.parametrize("how", ["del", "finalize"])
def test_a_topic_whose_end_unfiles_the_hook_being_dispatched(python_subprocess, how):
    done = python_subprocess(f"HOW = {how!r}\n" + UNFILING_TOPIC)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[2]"  # unregistered before its message was dispatched
