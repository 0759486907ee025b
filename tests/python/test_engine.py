"""The event engine stand-in end to end: topics, payloads, hooks with C watcher entries, dispatch by drain()
and by the consumer thread, full queues, and every payload freed exactly once."""
import ast
import ctypes
import gc
import re
import sys
import threading
import time
import weakref

import pytest

import engineprobe as probe
from msgbus.capi import c_busloop, c_busdriver, c_message
from msgbus.capi.c_subject import Topic
from tramsel.engine import c_busbridge


def c_topic(topic):
    """(key bytes, flags) of a Topic's C topic, read through the pointer at the object's byte 24."""
    address = ctypes.c_void_p.from_address(id(topic) + 24).value
    key_ptr, length, flags = ctypes.c_void_p.from_address(address).value, \
        ctypes.c_size_t.from_address(address + 8).value, ctypes.c_uint32.from_address(address + 16).value
    return ctypes.string_at(key_ptr, length + 1), flags


def hook_of(engine, topic):
    """The EventHook filed for `topic`, made by registering a handler that does nothing."""
    engine.register_handler(topic=topic, handler=_noop)
    return _find_hook(engine, topic)


def _noop(**_):
    pass


def _find_hook(engine, topic):
    # Every EventHook keeps its topic; the engine's map holds the one for this key.
    for obj in gc.get_referents(engine):
        if isinstance(obj, c_message.EventHook) and obj.topic == topic and obj.topic.exact == topic.exact:
            return obj
    raise LookupError(topic)


class Sentinel:
    """A value whose reference count tells how many queued payloads still hold it."""


# A queued message of put() holds each value once: it keeps the keywords as the call passed them.
PER_MESSAGE = 1


@pytest.fixture
def engine():
    e = c_busloop.EventEngine(capacity=8)
    yield e
    e.stop()
    probe.take_calls()
    probe.take_count()


# ---- topics ----

@pytest.mark.parametrize("a, b, equal", [
    (Topic("x.y"), Topic("x.y"), True),
    (Topic("x.y"), Topic("x.y", exact=False), True),
    (Topic("x.y"), Topic("x.z"), False),
    (Topic("é"), Topic("é"), True),
    (Topic("a"), "a", False),
])
def test_topics_are_equal_by_key(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal
    if equal:
        assert hash(a) == hash(b)


def test_topic_holds_its_c_topic():
    assert c_topic(Topic("ticker.600000")) == (b"ticker.600000\0", 1)
    assert c_topic(Topic("é", exact=False)) == ("é".encode() + b"\0", 0)
    t = Topic("k")
    assert t.key == "k" and t.exact


@pytest.mark.parametrize("args, kwargs, error", [
    ((b"k",), {}, TypeError),
    ((None,), {}, TypeError),
    (("",), {}, ValueError),
    ((), {}, TypeError),
    (("k", True), {}, TypeError),
    (("k",), {"other": 1}, TypeError),
])
def test_topic_refuses_bad_keys(args, kwargs, error):
    with pytest.raises(error):
        Topic(*args, **kwargs)


# ---- payloads ----

def test_payload_without_keywords_uses_the_shared_empty_dict():
    t = Topic("p")
    for kwargs in (None, {}):
        view = probe.payload_view(t, kwargs)
        assert view["topic"] is t
        assert view["args"] == () and view["args_is_shared_empty"]
        assert view["kwargs_topic"] == {"topic": t}
        assert view["args_is_own_block"] and view["c_topic_matches"] and view["reserved_zero"]
    assert probe.payload_view(t, None)["kwargs_is_shared_empty"]
    assert not probe.payload_view(t, {})["kwargs_is_shared_empty"]


def test_payload_copies_the_keywords_and_adds_the_topic_unless_given():
    t = Topic("p")
    mine = {"order": 1}
    first, second = probe.payload_view(t, mine), probe.payload_view(t, mine)
    assert first["kwargs"] is mine and second["kwargs"] is mine
    assert first["kwargs_topic"] == {"order": 1, "topic": t}
    assert first["kwargs_topic"] is not second["kwargs_topic"]
    assert mine == {"order": 1}  # the caller's dict is never changed
    assert probe.payload_view(t, {"topic": "mine"})["kwargs_topic"] == {"topic": "mine"}

    class Sub(dict):
        pass
    assert probe.payload_view(t, Sub(a=1))["kwargs_topic"] == {"a": 1, "topic": t}


def test_freeing_a_payload_leaves_its_objects_to_their_other_owners():
    t, mine = Topic("p"), {"v": Sentinel()}
    before = sys.getrefcount(t), sys.getrefcount(mine), sys.getrefcount(mine["v"])
    for _ in range(100):
        probe.payload_view(t, mine)
    assert (sys.getrefcount(t), sys.getrefcount(mine), sys.getrefcount(mine["v"])) == before


@pytest.mark.parametrize("topic, kwargs, error, text", [
    (None, None, ValueError, "topic must not be NULL"),
    (Topic("p"), [("a", 1)], TypeError, "kwargs must be dict"),
    (Topic("p"), 0, TypeError, "kwargs must be dict"),
])
def test_payload_refuses(topic, kwargs, error, text):
    with pytest.raises(error, match=text):
        probe.payload_view(topic, kwargs)


# ---- dispatch ----

def test_handlers_get_every_message_of_their_topic_in_order(engine):
    seen = []
    a, b, other = Topic("a"), Topic("b"), Topic("a", exact=False)
    engine.register_handler(topic=a, handler=lambda **kw: seen.append(("first", kw)))
    engine.register_handler(topic=a, handler=lambda **kw: seen.append(("second", kw)))
    engine.register_handler(topic=other, handler=lambda **kw: seen.append(("generic", kw)))
    engine.put(topic=a, n=1)
    engine.put(topic=b, n=2)  # nobody listens
    engine.put(topic=Topic("a"), n=3, extra="x")
    engine.put(topic=other, n=4)
    assert engine.pending == 4
    assert engine.drain() == 4
    assert engine.pending == 0
    assert seen == [("first", {"n": 1, "topic": a}), ("second", {"n": 1, "topic": a}),
                    ("first", {"n": 3, "extra": "x", "topic": a}), ("second", {"n": 3, "extra": "x", "topic": a}),
                    ("generic", {"n": 4, "topic": other})]
    assert engine.drain() == 0


def test_register_is_idempotent_and_unregister_stops_the_calls(engine):
    seen = []

    class Listener:
        def on(self, **kw):
            seen.append(kw["n"])
    listener, t = Listener(), Topic("t")
    engine.register_handler(topic=t, handler=listener.on)
    engine.register_handler(topic=t, handler=listener.on)  # an equal bound method: already there
    engine.put(topic=t, n=1)
    engine.drain()
    engine.unregister_handler(topic=t, handler=listener.on)
    engine.unregister_handler(topic=t, handler=listener.on)  # no longer there: nothing happens
    engine.unregister_handler(topic=Topic("never"), handler=listener.on)
    engine.put(topic=t, n=2)
    engine.drain()
    assert seen == [1]


@pytest.mark.parametrize("call, error", [
    (lambda e: e.register_handler(topic="t", handler=print), TypeError),
    (lambda e: e.register_handler(topic=Topic("t"), handler=1), TypeError),
    (lambda e: e.register_handler(topic=Topic("t")), TypeError),
    (lambda e: e.put(topic="t"), TypeError),
    (lambda e: e.put(n=1), TypeError),
    (lambda e: e.drain(1), TypeError),
    (lambda e: c_busloop.EventEngine(capacity=0), ValueError),
    (lambda e: c_busloop.EventEngine(capacity=-1), OverflowError),
])
def test_bad_calls_raise(engine, call, error):
    with pytest.raises(error):
        call(engine)
    assert engine.pending == 0


def test_c_watcher_entries_run_with_their_user_data_before_the_handlers(engine):
    t = Topic("c")
    counts_at_handler = []
    engine.register_handler(topic=t, handler=lambda **kw: counts_at_handler.append(len(probe.take_calls())))
    hook = _find_hook(engine, t)
    probe.add_recorder(hook, 7)
    probe.add_recorder(hook, 9, 3)
    engine.put(topic=t, order="o")
    engine.drain()
    assert counts_at_handler == [2]
    assert probe.watchers(hook) == [(12, 7), (3, 9)]
    probe.remove_recorder(hook, 7)
    engine.put(topic=t, order="p")
    engine.drain()
    assert counts_at_handler == [2, 1]


def test_c_watcher_entries_see_the_payload():
    engine = c_busloop.EventEngine()
    t = Topic("c")
    hook = hook_of(engine, t)
    probe.add_recorder(hook, 1)
    mine = {"order": "o"}
    engine.put(topic=t, **mine)
    engine.drain()
    [(tag, kwargs_topic, kwargs, own_block)] = probe.take_calls()
    assert tag == 1 and own_block
    assert kwargs == mine and kwargs_topic == {"order": "o", "topic": t}


def test_an_entry_may_remove_itself_while_the_hook_runs(engine):
    t = Topic("s")
    hook = hook_of(engine, t)
    probe.add_self_removing(hook)
    probe.add_recorder(hook, 5)
    engine.put(topic=t)
    engine.put(topic=t)
    engine.drain()
    assert [c[0] for c in probe.take_calls()] == [-1, 5, 5]
    assert probe.watchers(hook) == [(12, 5)]


def test_a_hook_with_c_entries_stays_filed_after_its_last_handler_leaves(engine):
    t = Topic("h")
    hook = hook_of(engine, t)
    probe.add_counter(hook)
    engine.unregister_handler(topic=t, handler=_noop)
    engine.put(topic=t)
    engine.drain()
    assert probe.take_count() == 1


def test_hook_maps_are_byte_maps_from_topic_key_to_hook(engine):
    exact, generic = Topic("m.exact"), Topic("m.generic", exact=False)
    exact_hook, generic_hook = hook_of(engine, exact), hook_of(engine, generic)
    for offset, topic, hook in ((32, exact, exact_hook), (40, generic, generic_hook)):
        table = ctypes.c_void_p.from_address(id(engine) + offset).value
        first = ctypes.c_void_p.from_address(table + 8).value  # oldest live entry
        assert ctypes.c_uint64.from_address(table + 40).value == 1  # size
        key = ctypes.string_at(ctypes.c_void_p.from_address(first + 16).value,
                               ctypes.c_size_t.from_address(first + 8).value)
        assert key == topic.key.encode()
        assert ctypes.c_void_p.from_address(first + 56).value == id(hook)  # the value: the EventHook


def test_a_hook_filed_by_outside_code_is_dispatched_and_can_be_taken_out(engine):
    t, seen = Topic("outside"), []
    engine.register_handler(topic=t, handler=lambda **kw: seen.append("replaced"))
    engine.put(topic=t)
    assert engine.drain() == 1 and seen.pop() == "replaced"  # the engine has just dispatched to that hook
    mine = c_message.EventHook(t, None)
    probe.add_recorder(mine, 3)
    probe.file_hook(engine, mine)
    engine.put(topic=t, market_data="md")
    engine.drain()
    assert seen == [] and [c[0] for c in probe.take_calls()] == [3]
    assert probe.unfile_hook(engine, t) == 0
    assert probe.unfile_hook(engine, t) == -4
    engine.put(topic=t)
    assert engine.drain() == 1 and probe.take_calls() == []


def test_drain_also_dispatches_what_handlers_queue(engine):
    t, seen = Topic("r"), []

    def handler(n, **_):
        seen.append(n)
        if n < 5:
            engine.put(topic=t, n=n + 1)
    engine.register_handler(topic=t, handler=handler)
    engine.put(topic=t, n=0)
    assert engine.drain() == 6
    assert seen == [0, 1, 2, 3, 4, 5]


def test_a_raising_handler_stops_drain_and_the_rest_stays_queued(engine):
    t, value = Topic("e"), Sentinel()
    baseline = sys.getrefcount(value)

    def handler(n, **_):
        if n == 1:
            raise KeyError("boom")
    engine.register_handler(topic=t, handler=handler)
    for n in range(4):
        engine.put(topic=t, n=n, v=value)
    with pytest.raises(KeyError, match="boom"):
        engine.drain()
    assert engine.pending == 2
    assert sys.getrefcount(value) == baseline + 2 * PER_MESSAGE
    assert engine.drain() == 2
    assert sys.getrefcount(value) == baseline


@pytest.mark.parametrize("call, keywords", [
    (lambda e, t: e.put(t, n=1), ["n"]),
    (lambda e, t: e.put(topic=t, n=1, m=2), ["n", "m"]),
    (lambda e, t: e.put(n=1, topic=t, m=2), ["n", "m"]),
    (lambda e, t: e.put(**{"m": 2, "topic": t, "n": 1}), ["m", "n"]),  # a new names tuple each call
    (lambda e, t: e.put(t), []),
    (lambda e, t: e.put(topic=t), []),
])
def test_every_shape_of_put_delivers_its_keywords_in_order(call, keywords):
    engine, t = c_busloop.EventEngine(), Topic("shape")
    got = []
    engine.register_handler(topic=t, handler=lambda **kw: got.append(kw))
    probe.add_recorder(_find_hook(engine, t), 1)
    for _ in range(3):  # the first call of a shape is checked in full, the others reuse what it learnt
        call(engine, t)
    assert engine.drain() == 3
    values = {"n": 1, "m": 2}
    expected = {k: values[k] for k in keywords}
    assert got == [dict(expected, topic=t)] * 3
    assert all(list(kw) == keywords + ["topic"] and kw["topic"] is t for kw in got)
    calls = probe.take_calls()
    assert [(kwargs_topic, kwargs) for _, kwargs_topic, kwargs, _ in calls] == [(dict(expected, topic=t), expected)] * 3


@pytest.mark.parametrize("call, text", [
    (lambda e, t: e.put(t, topic=t), "multiple values for keyword argument 'topic'"),
    (lambda e, t: e.put(t, t), r"exactly 1 positional argument \(2 given\)"),
    (lambda e, t: e.put(n=1), "positional argument"),
    (lambda e, t: e.put(t, **{"topic": t, "n": 1}), "multiple values"),
])
def test_a_bad_shape_of_put_is_refused_every_time(engine, call, text):
    t = Topic("bad-shape")
    engine.put(t, n=1)  # a good shape first, so that the bad ones are not mistaken for it
    for _ in range(2):
        with pytest.raises(TypeError, match=text):
            call(engine, t)
    assert engine.pending == 1


def test_c_entries_that_keep_the_dictionaries_see_each_message_as_it_was(engine):
    t, value = Topic("kept"), Sentinel()
    baseline = sys.getrefcount(value)
    hook = hook_of(engine, t)
    probe.add_counter(hook)
    for n in range(3):
        engine.put(topic=t, n=n, v=value)
    engine.drain()
    assert sys.getrefcount(value) == baseline  # the dictionaries lent to the entry keep nothing
    probe.add_recorder(hook, 4)
    for n in range(3):
        engine.put(topic=t, n=n, v=value)
    engine.drain()
    calls = probe.take_calls()
    assert [kwargs for _, _, kwargs, _ in calls] == [{"n": n, "v": value} for n in range(3)]
    assert [kwargs_topic for _, kwargs_topic, _, _ in calls] == [{"n": n, "v": value, "topic": t} for n in range(3)]
    del calls
    assert sys.getrefcount(value) == baseline
    assert probe.take_count() == 6


# ---- the queue ----

def test_a_full_queue_without_consumer_raises_and_frees_the_refused_message(engine):
    t, value = Topic("f"), Sentinel()
    baseline = sys.getrefcount(value)
    for n in range(8):
        engine.put(topic=t, v=value)
    with pytest.raises(BufferError, match="capacity 8"):
        engine.put(topic=t, v=value)
    assert engine.pending == 8
    assert sys.getrefcount(value) == baseline + 8 * PER_MESSAGE
    assert probe.push_from_c(engine, t, {"v": value}) is False
    assert sys.getrefcount(value) == baseline + 8 * PER_MESSAGE
    engine.drain()
    assert sys.getrefcount(value) == baseline


def test_every_payload_is_freed_once_on_every_path():
    value = Sentinel()
    baseline = sys.getrefcount(value)
    t = Topic("once")
    seen = []
    for round_ in range(20):
        engine = c_busloop.EventEngine(capacity=4)
        engine.register_handler(topic=t, handler=lambda v, **_: seen.append(1))
        engine.put(topic=t, v=value)
        engine.put(topic=Topic("unheard"), v=value)
        engine.drain()
        engine.put(topic=t, v=value)
        if round_ % 2:
            engine.start()
            while engine.pending:
                time.sleep(0.001)
            engine.stop()
        for _ in range(3):
            engine.put(topic=t, v=value)  # queued at destruction
        del engine
        gc.collect()
    assert sys.getrefcount(value) == baseline
    assert len(seen) == 20 + 10


def test_destroying_an_engine_with_queued_messages_frees_them():
    value = Sentinel()
    baseline = sys.getrefcount(value)
    engine = c_busloop.EventEngine(capacity=1000)
    gone = weakref.ref(engine)
    for _ in range(1000):
        engine.put(topic=Topic("q"), v=value)
    assert sys.getrefcount(value) == baseline + 1000 * PER_MESSAGE
    del engine
    assert gone() is None
    assert sys.getrefcount(value) == baseline


def test_an_engine_in_a_reference_cycle_is_collected():
    class Owner:
        def on(self, **_):
            pass
    owner = Owner()
    owner.engine = c_busloop.EventEngine()
    owner.engine.register_handler(topic=Topic("cycle"), handler=owner.on)
    gone = weakref.ref(owner.engine)
    del owner
    gc.collect()
    assert gone() is None


# ---- the consumer thread ----

def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.0005)


def test_the_consumer_thread_starts_and_stops_cleanly_a_hundred_times(engine):
    t, seen = Topic("thread"), []
    threads = set()
    engine.register_handler(topic=t, handler=lambda n, **_: (seen.append(n), threads.add(threading.get_ident())))
    for round_ in range(100):
        engine.put(topic=t, n=round_)  # queued before the start
        engine.start()
        engine.start()  # already running: nothing happens
        assert engine.running
        with pytest.raises(RuntimeError, match="consumer thread"):
            engine.drain()
        engine.put(topic=t, n=-round_ - 1)  # wakes the sleeping consumer
        wait_until(lambda: len(seen) == 2 * (round_ + 1))
        engine.stop()
        engine.stop()
        assert not engine.running
    assert sorted(seen) == sorted(list(range(100)) + [-n - 1 for n in range(100)])
    assert threading.get_ident() not in threads


def test_put_on_a_full_queue_waits_for_the_running_consumer(engine):
    t, seen = Topic("slow"), []

    def slow(n, **_):
        time.sleep(0.0002)
        seen.append(n)
    engine.register_handler(topic=t, handler=slow)
    engine.start()
    for n in range(200):  # capacity 8: most of these wait for room
        engine.put(topic=t, n=n)
    wait_until(lambda: len(seen) == 200)
    assert seen == list(range(200))


def test_a_push_from_c_wakes_the_consumer(engine):
    t, seen = Topic("from-c"), []
    engine.register_handler(topic=t, handler=lambda **kw: seen.append(kw["report"]))
    hook = _find_hook(engine, t)
    probe.add_counter(hook)
    engine.start()
    time.sleep(0.01)  # let it fall asleep
    assert probe.push_from_c(engine, t, {"report": "r1"}) is True
    wait_until(lambda: seen == ["r1"])
    assert probe.take_count() == 1


def test_a_failing_handler_on_the_consumer_thread_is_reported_and_the_thread_goes_on(engine):
    t, seen, reported = Topic("bad"), [], []

    def handler(n, **_):
        seen.append(n)
        if n == 0:
            raise ValueError("first fails")
    engine.register_handler(topic=t, handler=handler)
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: reported.append(info.exc_value)
    try:
        engine.start()
        engine.put(topic=t, n=0)
        engine.put(topic=t, n=1)
        wait_until(lambda: seen == [0, 1])
        engine.stop()
    finally:
        sys.unraisablehook = old_hook
    assert [str(e) for e in reported] == ["first fails"]


def test_an_unhashable_engine_subclass_starts_and_is_stopped_at_exit(python_subprocess):
    # Defining __eq__ without __hash__ makes a class unhashable; the engine's bookkeeping must not care.
    done = python_subprocess("""
import time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

class Mine(EventEngine):
    def __eq__(self, other):
        return self is other

engine, seen = Mine(), []
engine.register_handler(topic=Topic("mine"), handler=lambda **kw: seen.append(1))
engine.start()
engine.put(topic=Topic("mine"))
deadline = time.monotonic() + 10
while not seen and time.monotonic() < deadline:
    time.sleep(0.001)
engine.stop()
engine.start()  # left running: the exit-time stop ends it
print("running", engine.running, len(seen))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "running True 1"


def test_stop_from_the_consumer_thread_is_refused(engine):
    t, errors = Topic("self-stop"), []

    def handler(**_):
        try:
            engine.stop()
        except RuntimeError as e:
            errors.append(str(e))
    engine.register_handler(topic=t, handler=handler)
    engine.start()
    engine.put(topic=t)
    wait_until(lambda: errors)
    assert "consumer thread" in errors[0]


def test_interpreter_exit_stops_a_running_consumer(python_subprocess):
    done = python_subprocess(
        "from tramsel.engine import c_busbridge as b\n"
        "from msgbus.capi.c_subject import Topic\n"
        "t = Topic('exit')\n"
        "b.MSGBUS.register_handler(topic=t, handler=lambda **kw: None)\n"
        "b.MSGBUS.start()\n"
        "for n in range(1000): b.MSGBUS.put(topic=t, n=n)\n"
        "print('done')\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"


QUEUED_AT_EXIT = """
import warnings
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

N = 20_000
topic, seen = Topic("exit"), []

def handler(n, **kw):
    seen.append(n)
    if n == N - 1:
        print("handled", len(seen), seen == list(range(N)))

started = EventEngine()
started.register_handler(topic=topic, handler=handler)
started.start()
for n in range(N):
    started.put(topic=topic, n=n)
idle = EventEngine()  # never started: its messages wait for a drain() that never comes
idle.register_handler(topic=topic, handler=lambda **kw: print("idle handled"))
for n in range({idle}):
    idle.put(topic=topic, n=n)
    idle.put(topic=Topic("unheard"), n=n)  # nobody listens: dispatching it would do nothing either
"""


@pytest.mark.parametrize("idle, warning", [
    (0, ""),
    (1, "RuntimeWarning: EventEngine exits with 1 message for its handlers still queued and never dispatched"),
    (3, "RuntimeWarning: EventEngine exits with 3 messages for its handlers still queued and never dispatched"),
])
def test_no_queued_message_is_lost_silently_at_exit(python_subprocess, idle, warning):
    # What a running consumer had not reached when the script ended is delivered at exit; an engine that never
    # dispatches its queue says how many messages it drops.
    done = python_subprocess(QUEUED_AT_EXIT.format(idle=idle))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["handled 20000 True"]
    assert (warning in done.stderr) if warning else "RuntimeWarning" not in done.stderr


# The consumer holds in `hold` until the script has ended, so that the N beats are all still queued when the
# exit-time stop comes; the switch interval keeps the exiting thread from handing the interpreter over before the
# consumer is told to stop. `report` runs after the engine's exit-time stop (an atexit function registered
# before the engine's module is imported).
EXIT_DELIVERY = """
import atexit, sys, threading
seen = []
atexit.register(lambda: print("delivered", seen == list(range(len(seen))), len(seen)))
from concurrent.futures import ThreadPoolExecutor
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

N = 2000
sys.setswitchinterval(60)
engine, beat, gate = EventEngine(), Topic("beat"), Topic("gate")
holding, release = threading.Event(), threading.Event()
pool = ThreadPoolExecutor(2)

def hold(**kw):
    holding.set()
    release.wait()

def plain(n, **kw):
    seen.append(n)

def heartbeat(n, **kw):  # each beat queues the next one, for ever
    seen.append(n)
    engine.put(topic=beat, n=n + N)

def hand_over(n, **kw):  # the pool refuses work once the interpreter shuts down
    pool.submit(seen.append, n).result()

engine.register_handler(topic=gate, handler=hold)
engine.register_handler(topic=beat, handler={handler})
engine.start()
engine.put(topic=gate)
holding.wait()
for n in range(N):
    engine.put(topic=beat, n=n)
atexit.register(release.set)  # runs before the engine's exit-time stop
"""


@pytest.mark.parametrize("handler, delivered, warning", [
    # What a running consumer had not reached is delivered, and nothing is left.
    ("plain", "2000", None),
    # The beats queued when the exit began are delivered, then the ones they queue for a bounded number of rounds;
    # the last round's beats are counted.
    ("heartbeat", "more", "EventEngine exits with 2000 messages for its handlers still queued: messages kept coming"),
    # The first refusal is reported once; the handler gets none of the rest, which are counted.
    ("hand_over", "0", "EventEngine exits with 1999 messages for its handlers still queued or not delivered: a "
                       "handler of topic 'beat' raised"),
])
def test_the_exit_time_delivery_is_bounded_and_a_failed_handler_gets_no_more(python_subprocess, handler,
                                                                             delivered, warning):
    done = python_subprocess(EXIT_DELIVERY.format(handler=handler))
    assert done.returncode == 0, done.stderr[-3000:]
    shown = re.fullmatch(r"delivered True (\d+)", done.stdout.strip())
    assert shown, done.stdout
    assert int(shown[1]) > 2000 if delivered == "more" else shown[1] == delivered, done.stdout
    warnings = [line for line in done.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warnings) == (warning is not None) and all(warning in line for line in warnings), done.stderr[-3000:]
    if handler == "hand_over":
        assert done.stderr.count("cannot schedule new futures after interpreter shutdown") == 1, done.stderr[-3000:]
        assert len(done.stderr.splitlines()) < 20, done.stderr[-3000:]


def test_a_thread_that_keeps_feeding_a_started_engine_does_not_hold_up_the_exit(python_subprocess):
    # Each delivery lets the feeder fill the queue again: delivering until the queue is empty would never end.
    done = python_subprocess("""
import threading, time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

engine, topic, seen = EventEngine(capacity=100), Topic("fed"), []

def handler(n, **kw):
    seen.append(n)
    time.sleep(0.0005)

def feed():
    n = 0
    while True:
        try:
            engine.put(topic=topic, n=n)
            n += 1
        except BufferError:  # full while no consumer runs: once the exit has stopped it
            time.sleep(0)

engine.register_handler(topic=topic, handler=handler)
engine.start()
threading.Thread(target=feed, daemon=True).start()
while len(seen) < 200:
    time.sleep(0.01)
print("end")
""")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["end"]
    warnings = [line for line in done.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warnings) == 1 and re.search(r"EventEngine exits with \d+ messages? for its handlers still queued: "
                                            r"messages kept coming past the delivery at exit", warnings[0]), \
        done.stderr[-3000:]


# `beating` engines each keep a heartbeat (every beat queues the next, for ever); `chain` says whether another
# engine, started before or after them, is given a short chain of replies by the first heartbeat's first beat
# at exit. Prints how long the engines' exit-time stop took (from an atexit function that runs just before it
# to one registered before the engine's module is imported, which runs after it), the beats each heartbeat
# got at exit, and what the chain's handler got.
EXIT_ENGINES = """
import atexit, threading, time, warnings
began, beats, got = [], [], []
atexit.register(lambda: print((time.monotonic() - began[0], beats, got)))
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

warnings.simplefilter("always")  # each engine's warning, also one of the same text as another's
beat, reply, chained = Topic("beat"), Topic("reply"), EventEngine()

def countdown(n, **kw):
    got.append(n)
    if n:
        chained.put(topic=reply, n=n - 1)

def heartbeat_engine(i):
    engine = EventEngine()
    beats.append(0)
    def heartbeat(**kw):
        time.sleep(0.1)
        if threading.current_thread() is threading.main_thread():  # delivered at exit
            if {chain!r} and i == 0 and not beats[0]:
                chained.put(topic=reply, n=3)
            beats[i] += 1
        engine.put(topic=beat)
    engine.register_handler(topic=beat, handler=heartbeat)
    engine.start()
    engine.put(topic=beat)

chained.register_handler(topic=reply, handler=countdown)
if {chain!r} == "before":
    chained.start()
for i in range({beating}):
    heartbeat_engine(i)
if {chain!r} == "after":
    chained.start()
atexit.register(lambda: began.append(time.monotonic()))  # runs before the engines' exit-time stop
"""

KEPT_COMING = "RuntimeWarning: EventEngine exits with 1 message for its handlers still queued: messages kept coming " \
              "past the delivery at exit"


def exit_of_engines(python_subprocess, beating, chain=None):
    """(seconds the exit-time stop took, beats per heartbeat at exit, what the chain got), and the warnings."""
    done = python_subprocess(EXIT_ENGINES.format(beating=beating, chain=chain))
    assert done.returncode == 0, done.stderr[-3000:]
    warnings = [line for line in done.stderr.splitlines() if "RuntimeWarning" in line]
    return ast.literal_eval(done.stdout.strip()), warnings


def test_the_bound_of_the_exit_time_delivery_is_one_for_all_engines(python_subprocess):
    # Every engine delivers its first round, then the later rounds of all of them share one second: four
    # heartbeats hold the exit about as long as one does (not four seconds more), and each still gets some of
    # the shared time and warns with its own cause.
    (one, one_beats, _), one_warnings = exit_of_engines(python_subprocess, 1)
    (four, four_beats, _), four_warnings = exit_of_engines(python_subprocess, 4)
    assert one_beats[0] >= 2 and len(one_warnings) == 1 and KEPT_COMING in one_warnings[0], one_warnings
    assert four <= one + 1.5, (one, four)
    assert len(four_beats) == 4 and all(n >= 2 for n in four_beats), four_beats
    assert len(four_warnings) == 4 and all(KEPT_COMING in line for line in four_warnings), four_warnings


@pytest.mark.parametrize("chain", ["before", "after"])
def test_a_heartbeat_at_exit_leaves_time_for_another_engines_replies(python_subprocess, chain):
    # Whichever engine's turn comes first, the replies of the chain go on round by round next to the beats
    # rather than after the heartbeat has used up the time.
    (_, beats, got), warnings = exit_of_engines(python_subprocess, 1, chain)
    assert got == [3, 2, 1, 0] and beats[0] >= 4, (beats, got)
    assert len(warnings) == 1 and KEPT_COMING in warnings[0], warnings


# Each case's script ends with what it put while the consumer held in `hold` (`held` releases it once the script
# has ended, as EXIT_DELIVERY does). `show` and `late` run after the engine's exit-time delivery (atexit functions
# registered before the engine's module is imported): `show` prints what the handlers got, `late` puts more.
EXIT_CASE = """
import atexit, sys, threading
show = late = lambda: None
atexit.register(lambda: print(show()))
atexit.register(lambda: late())
from concurrent.futures import ThreadPoolExecutor
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

sys.setswitchinterval(60)
engine, got = EventEngine(), []
holding, release = threading.Event(), threading.Event()
pool = ThreadPoolExecutor(2)

def hold(**kw):
    holding.set()
    release.wait()

def held(puts):
    engine.register_handler(topic=Topic("gate"), handler=hold)
    engine.start()
    engine.put(topic=Topic("gate"))
    holding.wait()
    puts()
    atexit.register(release.set)  # runs before the engine's exit-time stop

def audit(n, **kw):  # the pool refuses work once the interpreter shuts down
    pool.submit(print, n).result()
"""

CHAIN = """
a, b, c = Topic("a"), Topic("b"), Topic("c")
engine.register_handler(topic=a, handler=lambda n, **kw: engine.put(topic=b, n=n))
engine.register_handler(topic=b, handler=lambda n, **kw: engine.put(topic=c, n=n))
engine.register_handler(topic=c, handler=lambda n, **kw: got.append(n))
held(lambda: [engine.put(topic=a, n=n) for n in range(100)])
show = lambda: got == list(range(100))
"""

COUNTDOWN = """
t = Topic("countdown")
def countdown(n, **kw):  # a chain {depth} replies deep
    got.append(n)
    if n:
        engine.put(topic=t, n=n - 1)
engine.register_handler(topic=t, handler=countdown)
held(lambda: engine.put(topic=t, n={depth}))
show = lambda: (got == list(range({depth}, {depth} - len(got), -1)), len(got) == {depth} + 1)
"""

AUDITED = """
fill, audit_topic = Topic("fill"), Topic({audit_topic!r})
engine.register_handler(topic=audit_topic, handler=audit)  # first: it would keep the fill handler from its own
engine.register_handler(topic=fill, handler=lambda n, **kw: got.append(n))
engine.register_handler(topic=Topic("odd"), handler=lambda n, **kw: 1 / 0)
def puts():
    for n in range(200):
        engine.put(topic=fill, n=n)
        if audit_topic != fill:
            engine.put(topic=audit_topic, n=n)
    for n in range({odd}):
        engine.put(topic=Topic("odd"), n=n)
held(puts)
show = lambda: got == list(range(200))
"""

INTERRUPTED = """
t = Topic("t")
def handler(n, **kw):
    if n == 5:
        raise KeyboardInterrupt
    got.append(n)
engine.register_handler(topic=t, handler=handler)
held(lambda: [engine.put(topic=t, n=n) for n in range(100)])
show = lambda: got
"""

IDLE = """
t = Topic("t")
engine.register_handler(topic=t, handler=lambda **kw: None)
if {started}:
    engine.start()
    engine.stop()
engine.put(topic=t)
"""

LATE = """
t = Topic("t")
other, drained = EventEngine(), EventEngine()
for e in (engine, other, drained):
    e.register_handler(topic=t, handler=lambda **kw: got.append(1))
engine.put(topic=t)  # warns at exit already: what it gets later adds no second warning
def late():  # each put on a line of its own: the warnings filter shows a warning once per line
    engine.put(topic=t)
    other.put(topic=t)
    other.put(topic=t)
    other.put(topic=Topic("unheard"))
    drained.put(topic=t)
    drained.drain()
show = lambda: len(got)
"""

NEVER = "still queued and never dispatched (it was never started, and no drain() dispatched them): deliver them with " \
        "drain() (or start() and stop()) before the end"
RAISED = "raised during the delivery at exit (reported above) and got none of its later messages"


@pytest.mark.parametrize("script, shown, warnings", [
    # Replies, and replies to replies, posted during the exit-time delivery reach their handlers.
    (CHAIN, "True", []),
    (COUNTDOWN.format(depth=10), "(True, True)", []),
    # A chain that does not end within the bound is cut there, and what it left is counted.
    (COUNTDOWN.format(depth=1000), "(True, False)",
     ["EventEngine exits with 1 message for its handlers still queued: messages kept coming past the delivery at "
      "exit"]),
    # A handler that raises is reported once and gets none of its later messages; every other handler gets its own,
    # also one of the same topic registered after it. A second handler that raises is counted, not reported.
    (AUDITED.format(audit_topic="audit", odd=0), "True",
     [f"EventEngine exits with 199 messages for its handlers still queued or not delivered: a handler of topic "
      f"'audit' {RAISED}"]),
    (AUDITED.format(audit_topic="fill", odd=3), "True",
     [f"EventEngine exits with 201 messages for its handlers still queued or not delivered: a handler of topic "
      f"'fill' {RAISED}; so did 1 more handler that raised after it"]),
    # A KeyboardInterrupt ends the delivery.
    (INTERRUPTED, "[0, 1, 2, 3, 4]",
     ["EventEngine exits with 94 messages for its handlers still queued: the delivery at exit ended early on "
      "KeyboardInterrupt (reported above)"]),
    # An engine that nothing dispatched says why, and how to deliver its messages.
    (IDLE.format(started=False), "None", [f"EventEngine exits with 1 message for its handlers {NEVER}"]),
    (IDLE.format(started=True), "None",
     ["EventEngine exits with 1 message for its handlers still queued and never dispatched (its consumer was "
      "stopped, and no drain() dispatched them): deliver them with drain() (or start() and stop())"]),
    # What an atexit function puts after the exit-time delivery warns once per engine, and never twice.
    (LATE, "1", [f"EventEngine exits with 1 message for its handlers {NEVER}",
                 "RuntimeWarning: EventEngine was given a message for its handlers after its delivery at exit: "
                 "nothing dispatches it now unless drain() is called",
                 "RuntimeWarning: EventEngine was given a message for its handlers after its delivery at exit"]),
], ids=["chain", "countdown", "endless-countdown", "failed-handler", "failed-handler-of-the-topic", "interrupt",
        "never-started", "stopped", "late"])
def test_what_the_exit_leaves_undelivered_is_counted_with_its_cause(python_subprocess, script, shown, warnings):
    done = python_subprocess(EXIT_CASE + script)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [shown], done.stderr[-3000:]
    given = [line for line in done.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(given) == len(warnings) and all(any(w in line for line in given) for w in warnings), \
        done.stderr[-3000:]
    assert done.stderr.count("Traceback") <= 1 and len(done.stderr.splitlines()) < 20, done.stderr[-3000:]
    if "audit" in script:
        assert done.stderr.count("cannot schedule new futures after interpreter shutdown") == 1, done.stderr[-3000:]


RACE = """
import itertools, os, random, sys, threading, time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

sys.setswitchinterval(1e-5)
engine, topic, other = EventEngine(capacity=32), Topic("race"), Topic("race.other")
numbers, seen, sent = itertools.count(), [], []

def handler(n, **_):
    seen.append(n)
    if n % 97 == 0:  # the consumer's own calls: refused or harmless, never a hang
        for call in (engine.stop, engine.start, engine.drain):
            try:
                call()
            except RuntimeError:
                pass

def extra(**_):
    pass

engine.register_handler(topic=topic, handler=handler)

def put():
    n = next(numbers)
    try:
        engine.put(topic=topic, n=n)
    except BufferError:  # full while no consumer runs
        return
    sent.append(n)

def drain():
    try:
        engine.drain()
    except RuntimeError:  # a consumer runs
        pass

actions = [engine.start, engine.stop, put, put, put, drain, lambda: engine.pending, lambda: engine.running,
           lambda: engine.register_handler(topic=other, handler=extra),
           lambda: engine.unregister_handler(topic=other, handler=extra)]

def worker(seed):
    rng = random.Random(seed)
    for _ in range(ROUNDS):
        rng.choice(actions)()

threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()

def consumers():
    return len(os.listdir("/proc/self/task")) - 1

deadline = time.monotonic() + 5
while consumers() != (1 if engine.running else 0) and time.monotonic() < deadline:
    time.sleep(0.01)
assert consumers() == (1 if engine.running else 0), (engine.running, consumers())
engine.stop()
assert not engine.running
engine.drain()
assert sorted(seen) == sorted(sent), (len(seen), len(sent))
deadline = time.monotonic() + 5
while consumers() and time.monotonic() < deadline:
    time.sleep(0.01)
assert consumers() == 0
print("ok", len(sent))
"""


def test_threads_may_start_stop_put_drain_and_register_at_once(python_subprocess):
    # In a child, bounded in time: a regression hangs or aborts there, and fails here.
    done = python_subprocess("ROUNDS = 400\n" + RACE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")


SLOW_CONSUMER = """
import threading, time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

engine, topic = EventEngine(), Topic("slow")
busy = threading.Event()

def handler(**_):
    busy.set()
    time.sleep(0.05)
    busy.clear()

engine.register_handler(topic=topic, handler=handler)

def race(*calls):
    \"\"\"Starts the consumer, lets it enter a slow handler, then makes `calls` from threads at once.\"\"\"
    engine.start()
    for _ in range(3):
        engine.put(topic=topic)
    assert busy.wait(5)
    barrier, results = threading.Barrier(len(calls)), []

    def run(call):
        barrier.wait()
        call()
        results.append((call.__name__, engine.running, busy.is_set()))
    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads), "a call hangs"
    return results
"""


def test_concurrent_stops_all_return_once_the_consumer_has_ended(python_subprocess):
    done = python_subprocess(SLOW_CONSUMER + """
for _ in range(3):
    results = race(engine.stop, engine.stop, engine.stop, engine.stop)
    # Each stop() returned with no consumer left: none running, none in a handler.
    assert results == [("stop", False, False)] * 4, results
    engine.drain()
print("ok")
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_start_racing_stop_leaves_a_consumer_that_runs_or_none(python_subprocess):
    done = python_subprocess(SLOW_CONSUMER + """
seen = []
engine.register_handler(topic=Topic("probe"), handler=lambda **kw: seen.append(1))
for round_ in range(4):
    engine.start()
    engine.put(topic=topic)
    assert busy.wait(5)
    stop = threading.Thread(target=engine.stop)
    stop.start()
    time.sleep(0.01)  # stop() is joining the consumer, which sits in the slow handler
    engine.start()
    stop.join(10)
    assert not stop.is_alive()
    # start() waited for the stop and started a new consumer, which dispatches.
    assert engine.running
    engine.put(topic=Topic("probe"))
    deadline = time.monotonic() + 5
    while len(seen) <= round_ and time.monotonic() < deadline:
        time.sleep(0.001)
    assert len(seen) == round_ + 1, "no consumer runs"
    engine.stop()
    engine.drain()
print("ok")
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


EXIT_RACES = {
    # A stop() from another thread is joining the consumer when the exit-time stop comes.
    "joining": """
import threading, time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

engine, topic, busy = EventEngine(), Topic("exit-race"), threading.Event()

def slow(**_):
    busy.set()
    time.sleep(0.3)

engine.register_handler(topic=topic, handler=slow)
engine.start()
engine.put(topic=topic)
assert busy.wait(5)
threading.Thread(target=engine.stop, daemon=True).start()
time.sleep(0.05)
print("done")
""",
    # Threads start and stop all the time, before the exit-time stop and after it.
    "churning": """
import threading, time
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

engine, topic = EventEngine(), Topic("exit-race")
engine.register_handler(topic=topic, handler=lambda **kw: time.sleep(0.02))

def churn():
    while True:
        try:
            engine.start()
            engine.put(topic=topic)
            time.sleep(0.001)
            engine.stop()
        except RuntimeError:  # after the exit-time stop no consumer may start
            time.sleep(0.001)

for _ in range(3):
    threading.Thread(target=churn, daemon=True).start()
time.sleep(0.2)
print("done")
""",
}


@pytest.mark.parametrize("race", sorted(EXIT_RACES))
def test_the_exit_time_stop_races_other_stops_safely(python_subprocess, race):
    done = python_subprocess(EXIT_RACES[race])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"


# ---- fork ----

# A forked child has only the thread that forked: its engines have no consumer, whatever ran in the parent. Each
# child reports through its exit code, and one that hangs is killed and fails the run.
FORKING = """
import os, sys, threading, time, traceback, warnings
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic

warnings.simplefilter("ignore", DeprecationWarning)  # 3.12 and later: forking a process that has threads

def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)

def reap(pid, timeout=30):
    \"\"\"The exit code of the child `pid`; one still alive after `timeout` s is killed and fails.\"\"\"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("the forked child hangs")

def in_child(check):
    \"\"\"Runs `check` in the child, which leaves through sys.exit (the exit-time stop runs) unless it fails.\"\"\"
    try:
        check()
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    sys.exit(0)
"""


# os.fork runs the interpreter's fork hooks; a fork() from C code runs only the C library's handlers, and the
# engine's first entry point in the child finishes what the hooks would have done. The C fork() is called with
# the interpreter lock held, as an extension's code would: with the lock released, a parent consumer could take
# it, or be inside the allocator, at the instant of the fork, and the child could never take either back.
@pytest.mark.parametrize("fork", ["os.fork()", "ctypes.PyDLL(None).fork()"], ids=["os.fork", "from C"])
def test_a_forked_child_has_engines_without_consumer(python_subprocess, fork):
    done = python_subprocess(FORKING + """
import ctypes, gc, weakref
topic, seen = Topic("fork"), []
engine, inherited, dropped = EventEngine(capacity=4), EventEngine(), EventEngine()
for e in (engine, inherited, dropped):
    e.register_handler(topic=topic, handler=lambda n, **_: seen.append(n))
    e.start()
    e.put(topic=topic, n=0)
del e
# Every consumer has dispatched once before the fork, so none is still starting: a starting thread allocates
# without the interpreter lock, and an allocator lock it holds at the fork stays held in the child for good
# (the sanitizer's allocator has no fork handlers), hanging the child's first consumer.
wait_until(lambda: seen == [0, 0, 0])

def check():
    global dropped
    assert not engine.running and not inherited.running and not dropped.running
    gone = weakref.ref(dropped)
    del dropped  # the parent's consumer held it; nothing does here
    gc.collect()
    assert gone() is None
    engine.stop()  # no consumer to wait for
    for n in range(1, 5):
        engine.put(topic=topic, n=n)
    try:
        engine.put(topic=topic, n=5)
        raise AssertionError("put() on a full queue waited for a consumer")
    except BufferError:
        pass
    assert engine.drain() == 4 and seen == [0, 0, 0, 1, 2, 3, 4]
    for round_ in range(3):  # fresh consumers of the child's own
        engine.start()
        assert engine.running
        engine.put(topic=topic, n=10 + round_)
        wait_until(lambda: seen[-1] == 10 + round_)
        engine.stop()
        assert not engine.running
    engine.start()  # left running, like `inherited`'s parent consumer: the exit-time stop ends both

pid = """ + fork + """
if pid == 0:
    in_child(check)
engine.put(topic=topic, n=100)  # the parent's consumers are untouched
inherited.put(topic=topic, n=101)
wait_until(lambda: seen[3:] in ([100, 101], [101, 100]))
assert engine.running and inherited.running and dropped.running
for e in (engine, inherited, dropped):
    e.stop()
assert not engine.running
print("child", reap(pid))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "child 0", done.stdout + done.stderr


def test_a_child_forked_while_threads_wait_on_the_consumer_takes_the_engine_back(python_subprocess):
    # The parent's consumer waits in a handler while other threads wait on it: a producer for room in the full
    # queue, then a stopper joining it and a starter waiting for that stop. In the child none of them exists,
    # and the locks and condition variables they used work.
    done = python_subprocess(FORKING + """
engine, topic = EventEngine(capacity=1), Topic("slow")
busy, release, seen = threading.Event(), threading.Event(), []

def handler(n, **_):
    if n % 10 == 0:  # held until the parent has forked
        busy.set()
        assert release.wait(10)
        release.clear()
        busy.clear()
    seen.append(n)

def put_waiting(n):
    try:
        engine.put(topic=topic, n=n)
    except BufferError:  # the consumer stopped before making room
        pass

def fork_and_check(expect_pending):
    pid = os.fork()
    if pid == 0:
        def check():
            assert not engine.running
            assert engine.pending == expect_pending, engine.pending
            assert engine.drain() == expect_pending
            for n in range(3):
                engine.start()
                engine.put(topic=topic, n=n + 1)
                wait_until(lambda: seen[-1] == n + 1)
                engine.stop()
            engine.put(topic=topic, n=7)
            assert engine.drain() == 1 and seen[-1] == 7
        in_child(check)
    return pid

engine.register_handler(topic=topic, handler=handler)
engine.start()
engine.put(topic=topic, n=0)
assert busy.wait(5)
engine.put(topic=topic, n=1)  # the queue is full
producer = threading.Thread(target=put_waiting, args=(2,))
producer.start()
time.sleep(0.05)
children = [fork_and_check(1)]
release.set()
producer.join(10)
wait_until(lambda: seen == [0, 1, 2])

engine.put(topic=topic, n=10)
assert busy.wait(5)
waiters = [threading.Thread(target=engine.stop)]
waiters[0].start()
wait_until(lambda: not engine.running)  # stopping
waiters.append(threading.Thread(target=engine.start))
waiters[1].start()
time.sleep(0.05)
children.append(fork_and_check(0))
release.set()
for t in waiters:
    t.join(10)
assert not any(t.is_alive() for t in waiters)
assert engine.running  # the starter waited for the stop and started a consumer anew
engine.put(topic=topic, n=11)
wait_until(lambda: seen[-1] == 11)
engine.stop()
print("children", *[reap(pid) for pid in children])
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "children 0 0", done.stdout + done.stderr


def test_a_child_forked_by_a_handler_ends_when_the_handler_returns(python_subprocess):
    # The consumer thread itself forks: in the child it goes on only until the handler returns, and the child
    # ends with it, like a child forked by any other thread that is not its main one.
    done = python_subprocess(FORKING + """
engine, topic = EventEngine(), Topic("forking")
read_end, write_end = os.pipe()
children, seen = [], []

def handler(n, **_):
    seen.append(n)
    if n != 0:
        return
    pid = os.fork()
    if pid:
        children.append(pid)
        return
    ok = not engine.running
    engine.stop()  # returns at once: this thread is no consumer here
    engine.put(topic=topic, n=-1)
    ok = ok and engine.drain() == 1 and seen == [0, -1]
    os.write(write_end, b"ok" if ok else b"wrong")

engine.register_handler(topic=topic, handler=handler)
engine.start()
engine.put(topic=topic, n=0)
wait_until(lambda: children)
code = reap(children[0])
os.close(write_end)
report = os.read(read_end, 16).decode()
engine.put(topic=topic, n=1)  # the parent's consumer goes on
wait_until(lambda: seen == [0, 1])
engine.stop()
print(code, report)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0 ok", done.stdout + done.stderr


def test_a_topic_set_is_never_reachable_half_built(python_subprocess):
    # Each allocation runs a collection; each collection a finalizer that looks for topic sets.
    done = python_subprocess("""
import gc
from tramsel.engine.c_busbridge import TopicSet
FIELDS = ("on_order", "on_report", "launch_order", "cancel_order", "realtime")
found, spying = [], True

class Spy:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        for obj in gc.get_objects():
            if type(obj) is TopicSet:
                found.append(all(hasattr(obj, name) for name in FIELDS))
        if spying:
            Spy()

kept = [TopicSet() for _ in range(2)]
gc.collect()
gc.set_threshold(1)
Spy()
made = [TopicSet() for _ in range(3)]
spying = False
gc.set_threshold(700)
gc.collect()
assert found and all(found), found
print("ok", len(found))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")


def test_an_engine_is_whole_before_its_capacity_runs_python_code():
    class Capacity:
        def __int__(self):
            # Every engine Python code can reach here works.
            for obj in gc.get_objects():
                if isinstance(obj, c_busloop.EventEngine):
                    obj.pending, obj.running
            return 4
    engine = c_busloop.EventEngine(capacity=Capacity())
    engine.put(topic=Topic("whole"))
    assert engine.drain() == 1


def test_the_default_engines():
    assert type(c_busbridge.TOPIC) is c_busbridge.TopicSet
    assert type(c_busbridge.MSGBUS) is c_busloop.EventEngineEx
    assert isinstance(c_busbridge.MSGBUS, c_busloop.EventEngine)
    assert type(c_busdriver.MSGBUS) is c_busdriver.EventEngineEx
    assert isinstance(c_busdriver.MSGBUS, c_busloop.EventEngine)
    # C_MSGBUS is the driver engine's C engine; its queue is empty with the default capacity.
    c_engine = ctypes.c_void_p.from_address(id(c_busdriver.MSGBUS) + 24).value
    assert c_busdriver.C_MSGBUS == c_engine
    assert ctypes.c_uint64.from_address(c_engine).value == 65536


def test_the_queue_layout_follows_the_messages():
    engine = c_busloop.EventEngine(capacity=3)
    c_engine = ctypes.c_void_p.from_address(id(engine) + 24).value
    fields = lambda: [ctypes.c_uint64.from_address(c_engine + off).value for off in (0, 8, 16, 24)]
    assert fields() == [3, 0, 0, 0]
    for n in range(3):
        engine.put(topic=Topic("l"), n=n)
    assert fields() == [3, 0, 0, 3]
    assert all(ctypes.c_void_p.from_address(c_engine + 96 + 8 * i).value for i in range(3))
    engine.drain()
    engine.put(topic=Topic("l"))
    assert fields() == [3, 0, 1, 1]
    engine.drain()


def test_soak_of_put_and_drain_keeps_the_resident_set_flat(soak):
    done = soak("soak_engine.py", 100000, 4)
    assert done.returncode == 0, done.stdout + done.stderr
