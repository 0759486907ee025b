"""The event engine while code runs in the middle of its work: finalizers, properties and handlers that change
the engine, its hooks or the dictionaries it lends; the collector's view of the queue. Runs that would crash
run in a child interpreter."""
import gc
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


# ---- the dictionaries lent to C watcher entries ----

# A bound matcher reads a message's dictionaries: it finds the market data's record through its `data_addr`,
# which here is a property that finds the dictionaries the engine lent through the collector. The first market
# data puts a value there (or, before that, in the spare pair) whose end dispatches a message with other
# keyword names on the same engine; that message's market data keeps the dictionaries it was lent.
LENT_DICTS = """
import gc
from msgbus.capi.c_busloop import EventEngine
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.engine.c_busbridge import TopicSet

engine, topics = EventEngine(), TopicSet()
matcher = SimMatchEx("AAA", engine, topics, seed=1)
matcher.register()
realtime = topics.realtime(ticker="AAA")
armed, seen, kept = [False], [], []

class Name(str):
    pass

OTHER = {"exact": "other", "subclass": Name("other")}[NAMES]

def lent_to(data):
    return [d for d in gc.get_referrers(data) if type(d) is dict and d.get("market_data") is data]

class Keeper:
    @property
    def data_addr(self):
        kept.extend(lent_to(self))
        return 0

class Bomb:
    def __del__(self):
        engine.put(topic=realtime, market_data=Keeper(), **{OTHER: 1})
        engine.drain()

class Data:
    @property
    def data_addr(self):
        lent = lent_to(self)
        seen.append(sorted(map(sorted, lent)))
        if armed[0] and WHEN == "lent":
            armed[0] = False
            lent[0]["market_data"] = Bomb()
        del lent
        return 0

gc.disable()  # keeps the collector from untracking the spare pair before it is looked for
data = Data()
engine.put(topic=realtime, market_data=data)
engine.drain()
armed[0] = True
if WHEN == "spare":
    found = [d for d in gc.get_objects() if type(d) is dict and "market_data" in d and d["market_data"] is None]
    assert len(found) == 2, found
    found[0]["market_data"] = Bomb()
    del found
engine.put(topic=realtime, market_data=data)
engine.drain()
for n in range(3):
    engine.put(topic=realtime, market_data=data)
    engine.drain()
gc.enable()
print(sorted(map(sorted, kept)), seen[-1])
"""


@pytest.mark.parametrize("when", ["lent", "spare"])
@pytest.mark.parametrize("names", ["exact", "subclass"])
def test_a_lent_dictionary_whose_value_is_replaced_by_one_that_dispatches(python_subprocess, when, names):
    done = python_subprocess(f"WHEN, NAMES = {when!r}, {names!r}\n" + LENT_DICTS)
    assert done.returncode == 0, done.stderr
    # What the other message's market data kept is that message's, and later messages see their own.
    assert done.stdout.strip() == ("[['market_data', 'other'], ['market_data', 'other', 'topic']] "
                                   "[['market_data'], ['market_data', 'topic']]")


def test_c_entries_see_only_the_message_after_the_spare_pair_was_changed(engine_with_matcher):
    # Found while no message holds it, the spare pair is changed in a way that keeps its sizes.
    engine, realtime, data = engine_with_matcher
    gc.disable()
    try:
        engine.put(topic=realtime, market_data=data)
        engine.drain()
        found = [d for d in gc.get_objects() if type(d) is dict and list(d)[:1] == ["market_data"]
                 and d["market_data"] is None]
        assert len(found) == 2
        for d in found:
            d["extra"] = "stale"
            del d["market_data"]
        del found, d
        data.lent.clear()
        engine.put(topic=realtime, market_data=data)
        engine.drain()
    finally:
        gc.enable()
    assert data.lent == [[{"market_data": data}, {"market_data": data, "topic": realtime}]]


class RecordsLent:
    """Market data whose record address the matcher reads: records copies of the dictionaries it was lent."""

    def __init__(self):
        self.lent = []

    @property
    def data_addr(self):
        lent = [dict(d) for d in gc.get_referrers(self) if type(d) is dict and d.get("market_data") is self]
        self.lent.append(sorted(lent, key=len))
        return 0


@pytest.fixture
def engine_with_matcher():
    from tramsel.backtest.c_fillsim import SimMatchEx
    from tramsel.engine.c_busbridge import TopicSet
    engine, topics = c_busloop.EventEngine(), TopicSet()
    matcher = SimMatchEx("AAA", engine, topics, seed=1)
    matcher.register()
    yield engine, topics.realtime(ticker="AAA"), RecordsLent()
    matcher.unregister()


# ---- the collector and the queue ----

class Cycle:
    def __init__(self):
        self.me = self


@pytest.mark.parametrize("push", ["put", "from C"])
def test_an_engine_that_only_its_own_messages_hold_is_collected(push):
    engine, t = c_busloop.EventEngine(capacity=4), Topic("self")
    value, ended = Cycle(), []
    weakref.finalize(value, ended.append, "value")
    if push == "put":
        engine.put(topic=t, engine=engine, value=value)
    else:
        assert probe.push_from_c(engine, t, {"engine": engine, "value": value})
    gone = weakref.ref(engine)
    del engine, value
    gc.collect()
    assert gone() is None and ended == ["value"]


def test_what_a_live_engine_holds_in_its_queue_survives_collections():
    engine, t, got = c_busloop.EventEngine(), Topic("kept"), []
    engine.register_handler(topic=t, handler=lambda **kw: got.append(kw))
    for n in range(3):
        engine.put(topic=t, value=Cycle(), n=n)
    probe.push_from_c(engine, t, {"value": Cycle(), "n": 3})
    gc.collect()
    gc.collect()
    assert engine.drain() == 4
    assert [kw["n"] for kw in got] == [0, 1, 2, 3]
    assert all(kw["value"].me is kw["value"] and kw["topic"] is t for kw in got)


def test_the_collector_sees_each_queued_reference_once():
    engine, t, value = c_busloop.EventEngine(), Topic("refs"), Cycle()
    engine.put(topic=t, a=value, b=value)
    probe.push_from_c(engine, t, {"c": value})
    referents = gc.get_referents(engine)
    # put's message holds each value and the topic (once more among its keywords); the one from C holds the
    # topic and two dictionaries.
    assert referents.count(value) == 2 and referents.count(t) == 3
    assert sum(type(r) is dict and r.get("c") is value for r in referents) == 2
    engine.drain()
