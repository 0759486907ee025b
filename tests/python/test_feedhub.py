"""The market data service module: monitors, the monitor manager, MarketDataService, MDS and the start-up."""
import copy
import ctypes
import datetime
import gc
import importlib
import importlib.util
import itertools
import math
import os
import pickle
import struct
import subprocess
import sys
import uuid
import weakref

import pytest

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
quote = importlib.import_module("tramsel.base.c_feedcore.c_quote")
bars = importlib.import_module("tramsel.base.c_feedcore.c_bars")
auxrec = importlib.import_module("tramsel.base.c_feedcore.c_auxrec")
hours = importlib.import_module("tramsel.exchange_profile.c_tradehours")
fh = importlib.import_module("tramsel.engine.c_feedhub")

MarketData = core.MarketData
MarketDataMonitor, MonitorManager, MarketDataService = fh.MarketDataMonitor, fh.MonitorManager, fh.MarketDataService
T = 1_700_000_000.0
MD_NAME = "tramsel.base.c_feedcore.c_feedcore.MarketData"


def lite(ticker="AAA", timestamp=T, last_price=10.0):
    return quote.TickDataLite(ticker=ticker, timestamp=timestamp, last_price=last_price, bid_price=9.0,
                              bid_volume=1.0, ask_price=11.0, ask_volume=1.0)


def tick(ticker="AAA", timestamp=T, last_price=10.0):
    return quote.TickData(ticker=ticker, timestamp=timestamp, last_price=last_price)


def bar(ticker="AAA", timestamp=T, close_price=12.0):
    return bars.BarData(ticker=ticker, timestamp=timestamp, high_price=13.0, low_price=9.0, open_price=10.0,
                        close_price=close_price, bar_span=60)


def internal(ticker="AAA", timestamp=T):
    return auxrec.InternalData(ticker=ticker, timestamp=timestamp, code=3)


def set_dtype(record, code):
    """Rewrites the type code of a constructor-built record in place (the service reads only its header and
    price); returns the old code."""
    cell = ctypes.c_int32.from_address(record.data_addr)
    old, cell.value = cell.value, code
    return old


class Recorder(MarketDataMonitor):
    """Keeps every record object it is fed and the last price."""

    def __init__(self, name="rec", monitor_id=None, log=None):
        super().__init__(name, monitor_id)
        self.seen = []
        self.log = log

    def __call__(self, market_data, **kwargs):
        self.seen.append(market_data)
        if self.log is not None:
            self.log.append(self.name)

    def clear(self):
        self.seen.clear()

    @property
    def value(self):
        return {self.name: len(self.seen)}


class Lines:
    """Stands in for the package's LOGGER and keeps what the module logs."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(("info", text))

    def error(self, text):
        self.lines.append(("error", text))


@pytest.fixture
def lines(monkeypatch):
    recorder = Lines()
    monkeypatch.setattr(fh, "LOGGER", recorder)
    return recorder.lines


@pytest.fixture
def svc(lines):
    return MarketDataService()


# ---- the subscription table as the service lays it out ----

def table(service):
    """(capacity, buffer address) of the service's subscription array."""
    base = id(service)
    return ctypes.c_size_t.from_address(base + 24).value, ctypes.c_void_p.from_address(base + 40).value


def entry(service, index):
    """(ticker, timestamp, price, n_updates, flags: transaction, order, tick lite, tick, bar) of one entry."""
    _, buffer = table(service)
    ticker, ts, price, n, *flags = struct.unpack("<Qddq5B3x", ctypes.string_at(buffer + 40 * index, 40))
    return ctypes.string_at(ticker).decode(), ts, price, n, tuple(flags)


# ---- MarketDataMonitor ----

def test_monitor_class_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        MarketDataMonitor("m")

    class NoValue(MarketDataMonitor):
        def __call__(self, market_data, **kwargs):
            pass

        def clear(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        NoValue("m")
    assert MarketDataMonitor.__abstractmethods__ == frozenset({"__call__", "clear", "value"})
    assert type(MarketDataMonitor).__name__ == "ABCMeta" and MarketDataMonitor.__module__ == fh.__name__
    assert MarketDataMonitor.__init__.__annotations__ == {"name": "str", "monitor_id": "Any"}
    assert MarketDataMonitor.__call__.__annotations__ == {"market_data": "MarketData"}
    assert MarketDataMonitor.clear.__annotations__ == {"return": "None"}
    assert MarketDataMonitor.value.fget.__annotations__ == {"return": "dict[str, float] | float"}
    assert MarketDataMonitor.is_ready.fget.__annotations__ == {"return": "bool"}
    assert Recorder().is_ready is True


@pytest.mark.parametrize("given", [None, 0, "", False, ()])
def test_false_monitor_id_gets_a_fresh_uuid(given):
    first, second = Recorder(monitor_id=given), Recorder(monitor_id=given)
    assert isinstance(first.monitor_id, uuid.UUID) and first.monitor_id != second.monitor_id
    assert first.enabled is True and first.name == "rec"


@pytest.mark.parametrize("given", [7, "m-1", uuid.UUID(int=5), (0,)])
def test_true_monitor_id_is_kept(given):
    assert Recorder(monitor_id=given).monitor_id is given


def test_monitor_constructor_sets_attributes_through_normal_assignment():
    seen = []

    class Watched(Recorder):
        def __setattr__(self, key, value):
            seen.append(key)
            super().__setattr__(key, value)

    Watched(monitor_id=1)
    assert seen[:3] == ["name", "monitor_id", "enabled"]


class StrSub(str):
    pass


class Plain(MarketDataMonitor):
    def __call__(self, market_data, **kwargs):
        return super().__call__(market_data, **kwargs)

    def clear(self):
        pass

    value = 0


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((StrSub("m"),), {}, "Argument 'name' has incorrect type (expected str, got StrSub)"),
        ((b"m",), {}, "Argument 'name' has incorrect type (expected str, got bytes)"),
        ((None,), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ((), {}, "__init__() takes at least 2 positional arguments (1 given)"),
        (("m", 1, 2), {}, "__init__() takes at most 3 positional arguments (4 given)"),
        (("m",), {"colour": 1}, "__init__() got an unexpected keyword argument 'colour'"),
        (("m",), {"name": "n"}, "__init__() got multiple values for keyword argument 'name'"),
    ],
)
def test_monitor_constructor_errors(args, kwargs, text):
    with pytest.raises(TypeError) as caught:
        Plain(*args, **kwargs)
    assert str(caught.value) == text


def test_base_call_checks_the_record_and_ignores_keywords():
    m = Plain("m")
    assert m(lite(), extra=1) is None
    for bad, name in [(None, "NoneType"), (3, "int")]:
        with pytest.raises(TypeError) as caught:
            m(bad)
        assert str(caught.value) == f"Argument 'market_data' has incorrect type (expected {MD_NAME}, got {name})"
    # The manager hands None on, so a monitor that keeps the base check refuses it there.
    mgr = MonitorManager()
    mgr.add_monitor(m)
    with pytest.raises(TypeError, match="got NoneType"):
        mgr(None)


# ---- MonitorManager ----

def test_manager_construction_and_pickling():
    mgr = MonitorManager(1, 2, x=3)
    assert mgr.monitor == {} and mgr.values == {} and 1 not in mgr
    for attempt in (lambda: pickle.dumps(mgr), lambda: copy.copy(mgr), lambda: copy.deepcopy(mgr),
                    lambda: mgr.__setstate__({})):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            attempt()
    with pytest.raises(AttributeError):
        mgr.monitor = {}


def test_feeding_order_replacement_and_re_registration():
    order = []
    a, b = Recorder("a", 1, order), Recorder("b", 2, order)
    mgr = MonitorManager()
    mgr.add_monitor(a)
    mgr.add_monitor(b)
    mgr(lite())
    assert order == ["a", "b"]
    c = Recorder("c", 1, order)
    mgr.add_monitor(c)  # replaces a, in a's place
    order.clear()
    mgr.on_market_data(lite())
    assert order == ["c", "b"] and not a.seen[1:]
    mgr.pop_monitor(1)
    mgr.add_monitor(a)
    order.clear()
    mgr(lite())
    assert order == ["b", "a"] and list(mgr.monitor) == [2, 1] and 1 in mgr


def test_enabled_is_read_for_every_record():
    m = Recorder()
    m.enabled = False
    mgr = MonitorManager()
    mgr.add_monitor(m)
    mgr(lite())
    assert m.seen == []
    m.enabled = 1
    mgr(lite())
    assert len(m.seen) == 1

    class Broken:
        monitor_id = "broken"

        @property
        def enabled(self):
            raise LookupError("enabled")

    mgr.add_monitor(Broken())
    with pytest.raises(LookupError):
        mgr(lite())


def test_feed_monitor_of_unknown_or_none_entry_calls_nothing():
    m = Recorder(monitor_id=1)
    mgr = MonitorManager()
    mgr.add_monitor(m)
    assert mgr.feed_monitor(2, lite()) is None
    mgr.monitor[3] = None
    assert mgr.feed_monitor(3, lite()) is None and mgr(lite()) is None
    assert mgr.feed_monitor(monitor_id=1, market_data=None) is None and m.seen[-1] is None
    m.seen.clear()
    mgr.on_market_data(None)
    assert m.seen == [None]
    with pytest.raises(TypeError, match="unhashable"):
        mgr.feed_monitor([], None)


def test_a_monitor_that_raises_stops_the_record(svc):
    order = []

    class Failing(Recorder):
        def __call__(self, market_data, **kwargs):
            super().__call__(market_data)
            raise ArithmeticError("monitor failed")

    for m in (Recorder("a", 1, order), Failing("b", 2, order), Recorder("c", 3, order)):
        svc.add_monitor(m)
    with pytest.raises(ArithmeticError, match="monitor failed"):
        svc.on_market_data(lite(timestamp=T + 5))
    assert order == ["a", "b"]
    # The subscription and the service time were updated before the monitors ran.
    assert svc.timestamp == T + 5 and svc.get_market_price("AAA") == 10.0


@pytest.mark.parametrize("change", ["add", "pop", "clear"])
def test_registry_change_during_feeding_raises_even_from_the_last_monitor(change):
    mgr = MonitorManager()
    later = Recorder("later", 99)

    class Changer(Recorder):
        def __call__(self, market_data, **kwargs):
            super().__call__(market_data)
            if change == "add":
                mgr.add_monitor(later)
            elif change == "pop":
                mgr.pop_monitor(self.monitor_id)
            else:
                mgr.clear()  # drops every monitor, this one included, while it runs

    first, last = Recorder("first", 1), Changer("last", 2)
    mgr.add_monitor(first)
    mgr.add_monitor(last)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        mgr(lite())
    assert len(first.seen) == len(last.seen) == 1


def test_manager_argument_errors():
    mgr = MonitorManager()
    cases = [
        (lambda: mgr.on_market_data(3), f"Argument 'market_data' has incorrect type (expected {MD_NAME}, got int)"),
        (lambda: mgr("x"), f"Argument 'market_data' has incorrect type (expected {MD_NAME}, got str)"),
        (lambda: mgr.feed_monitor(1), "feed_monitor() takes exactly 2 positional arguments (1 given)"),
        (lambda: mgr.clear(1), "clear() takes exactly 0 positional arguments (1 given)"),
        (lambda: mgr.start(now=1), "start() got an unexpected keyword argument 'now'"),
        (lambda: mgr.pop_monitor(1, monitor_id=1), "pop_monitor() got multiple values for keyword argument 'monitor_id'"),
        (lambda: mgr.__exit__(None, None), "__exit__() takes exactly 3 positional arguments (2 given)"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text


def test_values_merge_in_registration_order():
    class Fixed(Recorder):
        def __init__(self, monitor_id, value):
            super().__init__(monitor_id=monitor_id)
            self._value = value

        @property
        def value(self):
            return self._value

    mgr = MonitorManager()
    mgr.add_monitor(Fixed(1, {"a": 1.0}))
    mgr.add_monitor(Fixed(2, [("a", 2.0), ("b", 3.0)]))
    assert mgr.get_values() == mgr.values == {"a": 2.0, "b": 3.0}
    mgr.add_monitor(Fixed(3, 1.5))
    for read in (mgr.get_values, lambda: mgr.values):
        with pytest.raises(TypeError):
            read()
    mgr.pop_monitor(3)
    with pytest.raises(KeyError) as caught:
        mgr.pop_monitor(3)
    assert caught.value.args == (3,)
    mgr.clear_monitors()
    assert mgr.monitor == {}


def test_with_block_runs_start_and_stop_through_overrides():
    calls = []

    class Hooked(MonitorManager):
        def start(self):
            calls.append("start")

        def stop(self):
            calls.append("stop")

    with Hooked() as mgr:
        assert isinstance(mgr, Hooked)
    assert calls == ["start", "stop"]
    with pytest.raises(KeyError, match="inside"):
        with mgr:
            raise KeyError("inside")
    assert calls == ["start", "stop"] * 2
    plain = MonitorManager()
    with plain as bound:
        assert bound is plain


def test_manager_overrides_reach_the_service_paths(svc):
    feeds, cleared = [], []

    class Counting(MonitorManager):
        def feed_monitor(self, monitor_id, market_data):
            feeds.append((monitor_id, type(market_data).__name__))
            super().feed_monitor(monitor_id, market_data)  # the base body, not the override again

        def clear(self):
            cleared.append(True)
            super().clear()

        def get_values(self):
            return {"override": 1}

        def on_market_data(self, market_data):
            raise AssertionError("calling the manager never goes through on_market_data")

    mgr = Counting()
    m = Recorder(monitor_id=5)
    svc.set_manager(mgr)
    svc.add_monitor(m)
    svc(lite())
    mgr(lite())
    assert feeds == [(5, "TickDataLite")] * 2 and len(m.seen) == 2
    assert mgr.values == {"rec": 2} and mgr.get_values() == {"override": 1}
    svc.clear()
    assert cleared == [True] and mgr.monitor == {}


def test_monitors_get_a_borrowing_wrapper_of_the_routed_record(svc):
    during = []

    class Noting(Recorder):
        def __call__(self, market_data, **kwargs):
            super().__call__(market_data)
            during.append((market_data.owner, market_data.data_addr, market_data.address))

    m = Noting()
    svc.add_monitor(m)
    records = [lite(), tick(), bar(), internal()]
    for record in records[:3]:
        svc(record)
    svc.on_internal_data(records[3])
    assert during == [(False, 0, record.address) for record in records]
    # Kept past the call, each reads a copy of its own with the values it was handed.
    for record, wrapper in zip(records, m.seen):
        assert wrapper is not record and type(wrapper) is type(record)
        assert wrapper.owner is True and wrapper.address != record.address
        assert wrapper.to_bytes() == record.to_bytes()


def fresh_state(wrapper, record):
    """What a wrapper handed to a monitor must show: a borrowing wrapper of the routed record, of its class,
    with an instance dictionary of its own that never had an item, tracked by the collector like any other."""
    # Nothing of the wrapper is kept, so that it stays free to serve again.
    return (type(wrapper), wrapper.owner, wrapper.data_addr, wrapper.address, dict(wrapper.__dict__),
            sys.getsizeof(wrapper.__dict__), gc.is_tracked(wrapper.__dict__), gc.is_tracked(wrapper))


def expected_state(record):
    return type(record), False, 0, record.address, {}, sys.getsizeof({}), False, True


class Observer(MarketDataMonitor):
    """Notes what each wrapper looks like while it is being fed."""

    def __init__(self):
        super().__init__("observer")
        self.states = []

    def __call__(self, market_data, **kwargs):
        self.states.append(fresh_state(market_data, market_data))

    def clear(self):
        pass

    value = {}


def test_every_record_of_every_kind_gets_a_wrapper_as_new(svc):
    trades = importlib.import_module("tramsel.base.c_feedcore.c_trades")
    observer = Observer()
    svc.add_monitor(observer)
    transaction = trades.TransactionData(ticker="TR", timestamp=T, price=3.5, volume=1, side=2)
    daily = bars.DailyBar(ticker="AAA", market_date=datetime.date(2024, 1, 2), high_price=2, low_price=1,
                          open_price=1, close_price=1)
    # Kinds alternate and repeat, so that a wrapper of one record could serve the next of its kind; a bar's
    # class follows its record.
    records = [lite(), lite("BBB"), transaction, lite(), bar(), daily, bar(), tick(), tick(), transaction, lite()]
    for record in records:
        svc(record)
    internals = [internal(), internal("BBB"), internal()]
    for record in internals:
        svc.on_internal_data(record)
    assert observer.states == [expected_state(r) for r in records + internals]


class Misbehaving(MarketDataMonitor):
    """Does one thing to the first wrapper it is fed that a fresh wrapper of the next record must not show,
    and keeps whatever it took."""

    def __init__(self, act):
        super().__init__("misbehaving")
        self.act, self.kept, self.calls = act, [], 0

    def __call__(self, market_data, **kwargs):
        self.calls += 1
        if self.calls == 1:
            self.act(self, market_data)

    def clear(self):
        pass

    value = {}


class LiteView(quote.TickDataLite):
    __slots__ = ()  # the layout of its base, so that a wrapper's class can be switched to it


MISDEEDS = {
    "keeps the wrapper": lambda m, md: m.kept.append(md),
    "keeps its dictionary": lambda m, md: m.kept.append(md.__dict__),
    "sets an attribute": lambda m, md: setattr(md, "note", 1),
    "sets and deletes an attribute": lambda m, md: (setattr(md, "note", 1), delattr(md, "note")),
    "empties its dictionary after use": lambda m, md: (setattr(md, "note", [1]), md.__dict__.clear()),
    "gives it a record of its own": lambda m, md: md.__init__(ticker="OWN", timestamp=T, last_price=1.0,
                                                                 bid_price=1.0, bid_volume=1.0, ask_price=1.0,
                                                                 ask_volume=1.0),
    "changes its class": lambda m, md: setattr(md, "__class__", LiteView),
    "raises": lambda m, md: 1 / 0,
}


@pytest.mark.parametrize("misdeed", list(MISDEEDS))
def test_a_wrapper_that_a_monitor_changed_or_kept_never_serves_again(svc, misdeed):
    misbehaving, observer = Misbehaving(MISDEEDS[misdeed]), Observer()
    svc.add_monitor(misbehaving)
    svc.add_monitor(observer)
    first, second = lite("AAA", last_price=1.0), lite("AAA", last_price=2.0)
    try:
        svc(first)
    except ZeroDivisionError:
        pass
    svc(second)
    for kept in misbehaving.kept:  # what the monitor kept still shows the first record and nothing else
        if isinstance(kept, dict):
            assert kept == {}
            kept["late"] = True  # and it belongs to no later wrapper
        else:
            assert kept.owner and kept.market_price == 1.0 and kept.__dict__ == {}
    svc(first)
    assert observer.states[-2:] == [expected_state(second), expected_state(first)]


def test_a_monitor_feeding_the_service_again_keeps_its_own_wrapper(svc):
    inner_record = lite("INNER", last_price=5.0)
    seen = []

    class Reentrant(Recorder):
        def __call__(self, market_data, **kwargs):
            if market_data.ticker == "OUTER":
                svc(inner_record)  # the nested feed needs a wrapper while this one is in use
                seen.append((market_data.ticker, market_data.market_price, market_data.address))

    svc.add_monitor(Reentrant())
    observer = Observer()
    svc.add_monitor(observer)
    outer = lite("OUTER", last_price=4.0)
    for _ in range(3):
        svc(outer)
    assert seen == [("OUTER", 4.0, outer.address)] * 3
    assert observer.states == [expected_state(inner_record), expected_state(outer)] * 3


# A monitor constructs the record it is fed again, then something else is allocated (the decoy, whose values
# nobody fed): a second monitor reading the same wrapper must see the record's new values, never the decoy's.
# In a fresh interpreter, as a record read after its block was freed crashes or shows whatever took the block.
REFILLED_WHILE_FED = """
from tramsel.base.c_feedcore import c_feedcore as core
from tramsel.base.c_feedcore.c_bars import BarData
from tramsel.base.c_feedcore.c_quote import TickData, TickDataLite
from tramsel.engine.c_feedhub import MarketDataMonitor, MarketDataService
T = 1_700_000_000.0
KIND, TARGET, DEPTH = {kind!r}, {target!r}, {depth!r}

def make(obj, ticker, timestamp, price, book):
    if KIND == "light":
        return obj(ticker=ticker, timestamp=timestamp, last_price=price, bid_price=book, bid_volume=1.0,
                   ask_price=book, ask_volume=1.0)
    if KIND == "tick":
        return obj(ticker=ticker, timestamp=timestamp, last_price=price, bid_price_1=book, bid_volume_1=1.0,
                   ask_price_1=book + 2, ask_price_2=book + 3)
    return obj(ticker=ticker, timestamp=timestamp, high_price=book, low_price=book, open_price=book,
               close_price=price, bar_span=60)

cls = {{"light": TickDataLite, "tick": TickData, "bar": BarData}}[KIND]
record = make(cls, "AAA", T, 10.0, 9.0)
decoys = []

def seen(md):
    books = (md.best_bid_price, md.best_ask_price, list(md.ask), md.bid.capacity) if KIND == "tick" else ()
    return (md.ticker, md.timestamp, md.market_price) + books

class Refiller(MarketDataMonitor):
    def __call__(self, md, **kw):
        target = record if TARGET == "record" else md
        with getattr(core, DEPTH):
            make(lambda **kw: target.__init__(**kw), "AAA", T + 5, 20.0, 19.0)
        decoys.extend(make(cls, "DECOY", 42.0, 77.0, 77.0) for _ in range(4))
    def clear(self): pass
    value = {{}}

class Reader(MarketDataMonitor):
    def __call__(self, md, **kw):
        print(seen(md))
    def clear(self): pass
    value = {{}}

svc = MarketDataService()
svc.add_monitor(Refiller("refiller"))
svc.add_monitor(Reader("reader"))
svc(record)
"""


@pytest.mark.parametrize("kind, target, depth", [
    ("light", "record", "MD_BOOK10"), ("light", "wrapper", "MD_BOOK10"), ("bar", "record", "MD_BOOK10"),
    ("tick", "record", "MD_BOOK10"), ("tick", "wrapper", "MD_BOOK10"), ("tick", "record", "MD_BOOK20"),
])
def test_a_record_constructed_again_by_a_monitor_is_read_by_the_next(python_subprocess, kind, target, depth):
    done = python_subprocess(REFILLED_WHILE_FED.format(kind=kind, target=target, depth=depth))
    assert done.returncode == 0, done.stderr
    # A tick's books keep their blocks, and with them their depth when a deeper one is configured.
    books = {"tick": (19.0, 21.0, [(21.0, 0.0, 1), (22.0, 0.0, 1)], 10)}.get(kind, ())
    assert done.stdout.splitlines() == [repr(("AAA", T + 5, 20.0) + books)]


def test_a_monitor_keeps_the_values_of_a_wrapper(svc):
    kept = []

    class Keeper(Recorder):
        def __call__(self, market_data, **kwargs):
            market_data.note = market_data.market_price
            kept.append(vars(market_data))

    svc.add_monitor(Keeper())
    svc(lite(last_price=1.0))
    svc(tick(last_price=2.0))
    gc.collect()
    assert kept == [{"note": 1.0}, {"note": 2.0}]


def test_no_wrapper_is_left_where_the_collector_finds_it(svc):
    # Afterwards nothing reaches the routed records through a wrapper (under the sanitizer, reading such a
    # wrapper's record after the record is gone would be reported).
    svc.add_monitor(Observer())
    records = [lite(f"T{i}") for i in range(3)]
    before = {id(o) for o in gc.get_objects() if isinstance(o, MarketData)}
    for record in records * 2:
        svc(record)
    ours = {id(r) for r in records}
    after = [o for o in gc.get_objects() if isinstance(o, MarketData) and id(o) not in before | ours]
    assert after == []


def test_records_are_wrapped_even_without_monitors(python_subprocess):
    # The report slot stays empty only until the trade-record module is imported, which other tests of this
    # run do: a fresh interpreter that never imports it.
    done = python_subprocess(
        "import ctypes\n"
        "from tramsel.base.c_feedcore.c_auxrec import InternalData\n"
        "from tramsel.engine.c_feedhub import MarketDataService\n"
        "svc = MarketDataService()\n"
        "record = InternalData(ticker='AAA', timestamp=1.7e9, code=3)\n"
        "cell = ctypes.c_int32.from_address(record.data_addr)\n"
        "old = cell.value\n"
        "for code, error in ((50, RuntimeError), (10, NotImplementedError)):\n"
        "    cell.value = code\n"
        "    try:\n"
        "        svc.on_internal_data(record)\n"
        "    except error as exc:\n"
        "        print(type(exc).__name__, exc)\n"
        "cell.value = old\n")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("RuntimeError") and "No class is registered" in lines[0]
    assert lines[1].startswith("NotImplementedError")


# ---- MarketDataService: subscriptions and routing ----

def test_first_record_of_a_ticker_logs_one_line(svc, lines):
    svc(lite())
    svc(lite())
    svc(bar())
    svc(lite("BBB"))
    assert lines == [("info", "MDS confirmed [AAA] <TickDataLite> subscribed!"),
                     ("info", "MDS confirmed [BBB] <TickDataLite> subscribed!")]
    assert svc.subscriptions == {"AAA": 0, "BBB": 1} and len(svc) == svc.n_subscribed == 2 and svc


def test_flags_count_and_price_by_record_type(svc):
    trades = importlib.import_module("tramsel.base.c_feedcore.c_trades")
    svc(tick(last_price=10.5, timestamp=T + 1))
    svc(bar(close_price=12.25, timestamp=T + 2))
    assert entry(svc, 0) == ("AAA", T + 2, 12.25, 2, (0, 0, 0, 1, 1))
    svc(trades.TransactionData(ticker="TR", timestamp=T, price=3.5, volume=1, side=2))
    svc(trades.OrderData(ticker="TR", timestamp=T + 3, price=4.5, volume=1, side=2))
    svc(lite("TR", T + 4, 5.5))
    assert entry(svc, 1) == ("TR", T + 4, 5.5, 3, (1, 1, 1, 0, 0))
    assert svc.market_price == {"AAA": 12.25, "TR": 5.5} and svc.timestamp == T + 4


def test_a_trade_report_updates_its_entry_then_fails(svc, lines):
    m = Recorder()
    svc.add_monitor(m)
    record = lite("REP", T + 9)  # bid_price (9.0) sits at byte 72, where a report keeps its price
    old = set_dtype(record, 50)
    try:
        with pytest.raises(ValueError, match="^Unknown md_data_type 50$"):
            svc(record)
    finally:
        set_dtype(record, old)
    assert lines == [("info", "MDS confirmed [REP] <TradeReport> subscribed!")]
    assert entry(svc, 0) == ("REP", T + 9, 9.0, 1, (0,) * 5)
    assert len(svc) == 1 and math.isnan(svc.timestamp) and m.seen == []


def test_a_type_code_outside_the_table(svc, lines):
    record = lite("ODD")
    old = set_dtype(record, 77)
    try:
        with pytest.raises(ValueError, match="^Unknown md_data_type 77$"):
            svc.on_market_data(record)
    finally:
        set_dtype(record, old)
    assert lines == [("info", "MDS confirmed [ODD] <Unknown dtype 77> subscribed!")]
    assert entry(svc, 0)[2:4] == (0.0, 1) and svc.market_price == {"ODD": 0.0}


def test_a_record_without_ticker_is_refused(svc, lines):
    record = lite()
    record.ticker = None
    with pytest.raises(ValueError, match="^record has no ticker$"):
        svc(record)
    assert len(svc) == 0 and svc.subscriptions == {} and lines == [] and math.isnan(svc.timestamp)


def test_internal_records_reach_monitors_without_an_entry(svc):
    m = Recorder()
    svc.add_monitor(m)
    svc.on_internal_data(internal())
    assert len(m.seen) == 1 and len(svc) == 0 and math.isnan(svc.timestamp)
    for route in (svc, svc.on_market_data):
        with pytest.raises(TypeError, match="^Internal data must be passed in using on_internal_data method$"):
            route(internal())
    assert len(m.seen) == 1 and len(svc) == 0


def test_the_65536th_ticker_doubles_the_table(svc, monkeypatch):
    monkeypatch.setattr(fh, "LOGGER", type("Quiet", (), {"info": staticmethod(len)})())
    record = lite()
    for i in range(65535):
        record.ticker = f"G{i}"
        svc(record)
    assert table(svc)[0] == 65535
    record.ticker = "G65535"
    svc(record)
    assert table(svc)[0] == 131070 and len(svc) == 65536
    for i in (0, 1, 65534, 65535):
        assert entry(svc, i) == (f"G{i}", T, 10.0, 1, (0, 0, 1, 0, 0))
    assert svc.subscriptions["G65535"] == 65535


def test_clear_returns_to_the_empty_state(svc, lines):
    profile, manager = svc.profile, svc.monitor_manager
    svc.add_monitor(Recorder())
    svc(lite())
    svc(lite("BBB"))
    svc.clear()
    assert (len(svc), svc.subscriptions, svc.monitor, manager.monitor, svc.market_price) == (0, {}, {}, {}, {})
    assert math.isnan(svc.timestamp) and svc.market_time is None and table(svc) == (0, None)
    assert svc.profile is profile and svc.monitor_manager is manager
    svc(lite("BBB"))
    assert svc.subscriptions == {"BBB": 0} and lines[-1] == ("info", "MDS confirmed [BBB] <TickDataLite> subscribed!")


def test_tickers_are_told_apart_by_text_not_by_address(svc, lines):
    record = lite("AAA", last_price=1.0)
    svc(record)
    text = ctypes.create_string_buffer(b"AAA")
    cell = ctypes.c_void_p.from_address(record.data_addr + 8)
    interned, cell.value = cell.value, ctypes.addressof(text)
    try:
        svc(record)  # the same text at another address: the same entry
        assert entry(svc, 0)[3] == 2 and len(svc) == 1
        text.value = b"BBB"  # other text at an address seen before: a new ticker
        svc(record)
    finally:
        cell.value = interned
    assert svc.subscriptions == {"AAA": 0, "BBB": 1} and entry(svc, 1)[:4] == ("BBB", T, 1.0, 1)


# ---- MarketDataService: the Python interface ----

def test_construction_and_profile():
    assert MarketDataService().profile is hours.PROFILE
    other = hours.PROFILE_DEFAULT
    assert MarketDataService(other).profile is other and MarketDataService(profile=None).profile is hours.PROFILE
    for args, kwargs, exc, text in [
        ((1, 2), {}, TypeError, "__cinit__() takes at most 1 positional argument (2 given)"),
        (("x",), {}, TypeError,
         "Argument 'profile' has incorrect type (expected tramsel.exchange_profile.c_tradehours.ExchangeProfile, "
         "got str)"),
        ((), {"zone": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'zone'"),
    ]:
        with pytest.raises(exc) as caught:
            MarketDataService(*args, **kwargs)
        assert str(caught.value) == text


def test_a_fresh_service(svc):
    assert len(svc) == 0 and not svc and svc.market_time is None and svc.market_date is None
    assert svc.market_price == {} and svc.subscriptions == {} and svc.monitor == {} and svc.n_subscribed == 0
    assert math.isnan(svc.get_market_price("AAA")) and math.isnan(svc.timestamp)
    assert isinstance(svc.monitor_manager, MonitorManager) and svc.monitor_manager.monitor == {}
    for name in ("market_price", "timestamp", "subscriptions", "monitor", "monitor_manager", "profile"):
        with pytest.raises(AttributeError):
            setattr(svc, name, None)


def test_market_time_and_date_follow_the_service_time(svc):
    record = lite(timestamp=T + 0.25)
    svc(record)
    assert svc.market_time == record.market_time and svc.market_time.microsecond == 250000
    assert svc.market_date == svc.market_time.date()


def test_calling_and_on_market_data_route_alike(lines):
    a, b = MarketDataService(), MarketDataService()
    a(lite(timestamp=T + 1))
    a(market_data=lite("BBB", timestamp=T + 1))
    b.on_market_data(market_data=lite(timestamp=T + 1))
    b.on_market_data(lite("BBB", timestamp=T + 1))
    assert (a.subscriptions, a.market_price, a.timestamp) == (b.subscriptions, b.market_price, b.timestamp)
    with pytest.raises(TypeError) as caught:
        a.on_market_data(None)
    assert str(caught.value) == f"Argument 'market_data' has incorrect type (expected {MD_NAME}, got NoneType)"
    with pytest.raises(TypeError, match="got NoneType"):
        a(None)
    with pytest.raises(TypeError, match=r"^__call__\(\) takes exactly 1 positional argument \(2 given\)$"):
        a(lite(), lite())
    with pytest.raises(TypeError, match="expected tramsel.base.c_feedcore.c_auxrec.InternalData, got .*TickDataLite"):
        a.on_internal_data(lite())
    with pytest.raises(RuntimeError, match="has no record"):
        a(MarketData())
    assert a.timestamp == T + 1 and len(a) == 2


def test_get_market_price(svc):
    svc(lite(last_price=7.5))
    assert svc.get_market_price("AAA") == svc.get_market_price(ticker="AAA") == 7.5
    with pytest.raises(TypeError, match=r"expected str, got StrSub"):
        svc.get_market_price(StrSub("AAA"))
    with pytest.raises(TypeError):
        svc.get_market_price(None)


def test_add_monitor_refuses_a_registered_id(svc):
    first, second = Recorder("first", 7), Recorder("second", 7)
    svc.add_monitor(first)
    with pytest.raises(KeyError) as caught:
        svc.add_monitor(second)
    assert caught.value.args == ("monitor_id 7 already exists.",)
    assert svc.monitor == {7: first} and svc.monitor_manager.monitor == {} and svc[7] is first
    with pytest.raises(AttributeError):
        svc.add_monitor(object())


def test_pop_monitor_by_id_name_and_object(svc, lines):
    a, b, c = Recorder("x", 1), Recorder("x", 2), Recorder("y", 3)
    for m in (a, b, c):
        svc.add_monitor(m)
    assert svc.pop_monitor() is None and lines == [("error", "must assign a monitor, or monitor_id, or monitor_name to pop.")]
    svc.pop_monitor(monitor_name="x")  # the later of the two
    assert list(svc.monitor) == [1, 3] and list(svc.monitor_manager.monitor) == [1, 3]
    svc.pop_monitor(c)
    svc.pop_monitor(monitor=b, monitor_id=1, monitor_name="y")  # the id beats the rest
    assert svc.monitor == {} and svc.monitor_manager.monitor == {}
    with pytest.raises(KeyError) as caught:
        svc.pop_monitor(monitor_name="nobody")
    assert caught.value.args == (None,) and lines[-1] == ("error", "monitor_name nobody not registered.")
    with pytest.raises(KeyError) as caught:
        svc.pop_monitor(None, 42)
    assert caught.value.args == (42,)
    with pytest.raises(TypeError, match=r"expected str, got bytes"):
        svc.pop_monitor(monitor_name=b"x")
    with pytest.raises(TypeError, match=r"^pop_monitor\(\) takes at most 3 positional arguments \(4 given\)$"):
        svc.pop_monitor(1, 2, 3, 4)


def test_set_manager_moves_monitors_in_order(svc):
    monitors = [Recorder(n, i) for i, n in enumerate("abc", 1)]
    for m in monitors:
        svc.add_monitor(m)
    old, new = svc.monitor_manager, MonitorManager()
    svc.set_manager(new)
    assert svc.monitor_manager is new and old.monitor == {}
    assert list(new.monitor.values()) == monitors and list(svc.monitor.values()) == monitors
    with pytest.raises(TypeError, match=r"expected tramsel.engine.c_feedhub.MonitorManager, got NoneType"):
        svc.set_manager(None)


def test_service_overrides_run_where_the_service_calls_through_its_table(lines):
    calls = []

    class Sub(MarketDataService):
        def add_monitor(self, monitor):
            calls.append(("add", monitor.name))
            super().add_monitor(monitor)

        def pop_monitor(self, monitor=None, monitor_id=None, monitor_name=None):
            calls.append(("pop", monitor_id))
            super().pop_monitor(monitor, monitor_id, monitor_name)

        def on_market_data(self, market_data):
            calls.append(("on_market_data", market_data.ticker))
            super().on_market_data(market_data)

        def clear(self):
            calls.append(("clear",))
            super().clear()

    s = Sub()
    s.add_monitor(Recorder("a", 1))
    s(lite())  # calling routes directly, never through on_market_data
    s.set_manager(MonitorManager())
    assert calls == [("add", "a"), ("pop", 1), ("add", "a")]
    del s
    gc.collect()
    assert calls[-1] == ("clear",)


def test_a_failing_clear_in_the_destructor_goes_to_the_unraisable_hook(monkeypatch, capsys):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    class Failing(MarketDataService):
        def clear(self):
            raise OSError("clear failed")

    s = Failing()
    del s
    gc.collect()
    assert len(reports) == 1 and isinstance(reports[0].exc_value, OSError)
    assert reports[0].object == "tramsel.engine.c_feedhub.MarketDataService.__dealloc__"
    assert "OSError: clear failed" in capsys.readouterr().err


def test_item_access_and_pickling(svc):
    class Bare:
        def __init__(self, monitor_id):
            self.monitor_id, self.enabled = monitor_id, True

        def __call__(self, market_data):
            pass

    zero = Bare(0)
    svc.add_monitor(zero)
    assert svc[0] is zero and next(iter(svc)) is zero
    with pytest.raises(KeyError) as caught:
        svc["missing"]
    assert caught.value.args == ("missing",)
    for attempt in (lambda: pickle.dumps(svc), lambda: copy.copy(svc), lambda: svc.__setstate__(None)):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            attempt()


def test_cycles_through_the_service_are_collected(svc, monkeypatch):
    referents = gc.get_referents(svc)
    for field in (svc.subscriptions, svc.profile, svc.monitor, svc.monitor_manager):
        assert any(r is field for r in referents)
    # The service's clear runs before the collector breaks the cycle, so it finds its fields whole.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    m = Recorder()
    m.service = MarketDataService()
    m.service.add_monitor(m)
    alive = weakref.ref(m)
    del m
    gc.collect()
    assert alive() is None and reports == []


# ---- the two faults the service guards against ----

def test_a_failing_log_line_leaves_no_half_made_subscription(svc, monkeypatch):
    class Refusing(Lines):
        def info(self, text):
            if "FIRST" in text:
                raise OSError("log failed")
            super().info(text)

    monkeypatch.setattr(fh, "LOGGER", Refusing())
    with pytest.raises(OSError, match="log failed"):
        svc(lite("FIRST", last_price=1.0))
    assert svc.subscriptions == {} and len(svc) == 0
    svc(lite("SECOND", last_price=2.0))
    svc(lite("THIRD", last_price=3.0))
    assert svc.subscriptions == {"SECOND": 0, "THIRD": 1}
    assert svc.market_price == {"SECOND": 2.0, "THIRD": 3.0}
    monkeypatch.delattr(fh, "LOGGER")
    with pytest.raises(NameError, match="^name 'LOGGER' is not defined$"):
        svc(lite("FOURTH"))
    assert len(svc) == 2 and "FOURTH" not in svc.subscriptions


def test_a_failing_removal_of_a_half_made_subscription_is_reported(svc, monkeypatch):
    # The logger fails after putting a key in the ticker's place whose comparison fails too: the logger's
    # error propagates, the removal's goes to the unraisable hook.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    class Collider:
        def __hash__(self):
            return hash("FIRST")

        def __eq__(self, other):
            raise LookupError("comparison failed")

    class Meddling(Lines):
        def info(self, text):
            del svc.subscriptions["FIRST"]
            svc.subscriptions[Collider()] = 0
            raise OSError("log failed")

    monkeypatch.setattr(fh, "LOGGER", Meddling())
    with pytest.raises(OSError, match="log failed"):
        svc(lite("FIRST"))
    assert [(type(r.exc_value), str(r.exc_value), r.object) for r in reports] == [
        (LookupError, "comparison failed", "removing the subscription of 'FIRST'")]
    assert len(svc) == 0


REFILLED_WHILE_LOGGED = """
import tramsel.engine.c_feedhub as fh
from tramsel.base.c_feedcore.c_quote import TickDataLite
T = 1_700_000_000.0

def light(ticker, timestamp, price):
    return TickDataLite(ticker=ticker, timestamp=timestamp, last_price=price, bid_price=1.0, bid_volume=1.0,
                        ask_price=1.0, ask_volume=1.0)

record = light("AAA", T, 10.0)
decoys = []

class Refilling:
    def info(self, text):
        record.__init__(ticker="ZZZ", timestamp=T + 5, last_price=20.0, bid_price=1.0, bid_volume=1.0,
                        ask_price=1.0, ask_volume=1.0)
        decoys.extend(light("DECOY", 42.0, 77.0) for _ in range(4))

fh.LOGGER = Refilling()
svc = fh.MarketDataService()
svc(record)
print(svc.market_price, svc.timestamp, record.ticker)
"""


def test_a_new_tickers_entry_takes_the_values_the_record_came_with(python_subprocess):
    # The log line of a new ticker runs Python code, which here constructs the record again with another
    # ticker's values; the entry made for the record's ticker takes the values that came with that ticker.
    done = python_subprocess(REFILLED_WHILE_LOGGED)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["{'AAA':", "10.0}", repr(T), "ZZZ"]


# A light view that alone keeps its tick alive, and decoys that take the memory a freed record leaves.
VIEW_OF_A_TICK_ALONE = """
import tramsel.engine.c_feedhub as fh
from tramsel.base.c_feedcore.c_quote import TickData
T = 1_700_000_000.0

def tick(ticker, price):
    return TickData(ticker=ticker, timestamp=T, last_price=price, bid_price_1=price - 1, bid_volume_1=1.0,
                    ask_price_1=price + 1, ask_volume_1=1.0)

view = tick("AAA", 10.0).lite(copy=False)
decoys = []
"""


# The routed object is a light view that alone keeps its tick alive; the log line constructs the view again, so
# the view lets go of the tick and the tick's record is freed, then taken by decoys. The monitors must read the
# view's new record, never the freed block.
VIEW_REBUILT_WHILE_LOGGED = VIEW_OF_A_TICK_ALONE + """
class Rebuilding:
    def info(self, text):
        view.__init__(ticker="BBB", timestamp=T + 1, last_price=20.0, bid_price=19.0, bid_volume=1.0,
                      ask_price=21.0, ask_volume=1.0)
        decoys.extend(tick("DECOY", 77.0) for _ in range(8))

class Reader(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        print(md.ticker, md.last_price, md.bid_price)
    def clear(self): pass
    value = {}

fh.LOGGER = Rebuilding()
svc = fh.MarketDataService()
svc.add_monitor(Reader("reader"))
svc(view)
print(svc.market_price)
"""


def test_the_monitors_read_the_record_the_routed_object_holds_after_the_log_line(python_subprocess):
    done = python_subprocess(VIEW_REBUILT_WHILE_LOGGED)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["BBB 20.0 19.0", "{'AAA': 10.0}"]


# The same view constructed again by the first monitor: the second is fed the tick's record, which must stay
# alive for the rest of the feed (and for the copy that the second one keeps).
VIEW_REBUILT_WHILE_FED = VIEW_OF_A_TICK_ALONE + """
class Rebuilder(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        view.__init__(ticker="BBB", timestamp=T + 1, last_price=20.0, bid_price=19.0, bid_volume=1.0,
                      ask_price=21.0, ask_volume=1.0)
        decoys.extend(tick("DECOY", 77.0) for _ in range(8))
    def clear(self): pass
    value = {}

class Reader(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        print(md.ticker, md.last_price, md.best_bid_price)
        self.kept = md
    def clear(self): pass
    value = {}

svc = fh.MarketDataService()
svc.add_monitor(Rebuilder("rebuilder"))
svc.add_monitor(reader := Reader("reader"))
svc(view)
decoys.extend(tick("DECOY", 77.0) for _ in range(8))
print(reader.kept.ticker, reader.kept.last_price, reader.kept.best_bid_price, view.ticker)
"""


def test_a_routed_view_constructed_again_by_a_monitor_keeps_its_record_for_the_feed(python_subprocess):
    done = python_subprocess(VIEW_REBUILT_WHILE_FED)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["AAA 10.0 9.0", "AAA 10.0 9.0 BBB"]


SUBSCRIBED_FROM_TWO_THREADS = """
import threading, time
import tramsel.engine.c_feedhub as fh
from tramsel.base.c_feedcore.c_quote import TickDataLite

logging_first = threading.Event()

class SlowLog:
    def __init__(self):
        self.lines = []
    def info(self, text):
        if "FIRST" in text:  # a log line that does I/O: other threads run meanwhile
            logging_first.set()
            time.sleep(0.3)
        self.lines.append(text)

class Router(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        routed.append(md.ticker)
    def clear(self): pass
    value = {}

fh.LOGGER = log = SlowLog()
routed, errors = [], []
svc = fh.MarketDataService()
svc.add_monitor(Router("router"))

def feed(ticker, price):
    try:
        svc(TickDataLite(ticker=ticker, timestamp=1.0, last_price=price, bid_price=1.0, bid_volume=1.0,
                         ask_price=1.0, ask_volume=1.0))
    except Exception as exc:
        errors.append(repr(exc))

first = threading.Thread(target=feed, args=("FIRST", 1.0))
first.start()
logging_first.wait(10)
second = threading.Thread(target=feed, args=("SECOND", 2.0))
second.start()
first.join()
second.join()
print(errors, sorted(routed), svc.subscriptions, svc.market_price, len(log.lines))
"""


def test_two_threads_subscribing_new_tickers_both_get_routed(python_subprocess):
    done = python_subprocess(SUBSCRIBED_FROM_TWO_THREADS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("[] ['FIRST', 'SECOND'] {'FIRST': 0, 'SECOND': 1} "
                                   "{'FIRST': 1.0, 'SECOND': 2.0} 2")


def test_a_failing_log_line_keeps_an_entry_that_another_ticker_follows(svc, monkeypatch):
    # The log line of FIRST subscribes SECOND before failing: FIRST's entry cannot be taken back without moving
    # SECOND's, so it stays, and the error still reaches the caller.
    class Nested(Lines):
        def info(self, text):
            super().info(text)
            if "FIRST" in text:
                svc(lite("SECOND", last_price=2.0))
                raise OSError("log failed")

    monkeypatch.setattr(fh, "LOGGER", Nested())
    with pytest.raises(OSError, match="log failed"):
        svc(lite("FIRST", last_price=1.0))
    assert svc.subscriptions == {"FIRST": 0, "SECOND": 1} and svc.market_price == {"SECOND": 2.0}
    svc(lite("FIRST", last_price=3.0))
    assert svc.market_price == {"FIRST": 3.0, "SECOND": 2.0} and len(svc) == 2


HALF_BUILT = """
import gc
import tramsel.engine.c_feedhub as fh
classes = (fh.MonitorManager, fh.MarketDataService)
infos, keep, reached = [], [], set()

class Bare:
    monitor_id, enabled = "bare", True
    def __call__(self, market_data):
        pass

def uses(obj):
    yield lambda: obj.monitor
    yield lambda: 1 in obj
    yield lambda: obj.values
    yield lambda: obj(None)
    yield lambda: obj.add_monitor(Bare())
    yield lambda: obj.pop_monitor(monitor_id="bare")
    yield lambda: obj.clear()
    yield lambda: (obj.subscriptions, obj.monitor_manager, len(obj), obj.market_price)

def probe(phase, info):
    infos.append(info)  # kept: a freed info dict would serve the next dict a constructor asks for
    if phase != "start":
        return
    for obj in gc.get_objects(generation=0):
        if type(obj) in classes and id(obj) not in reached:
            reached.add(id(obj))
            for use in uses(obj):
                try:
                    use()
                except Exception:
                    pass

hold = [{} for _ in range(200)]  # the free list of dicts is empty: constructors allocate theirs
gc.callbacks.append(probe)
gc.set_threshold(1)  # a collection at nearly every allocation, constructors' included
try:
    for _ in range(200):
        keep.append(fh.MonitorManager())
        keep.append(fh.MarketDataService())
finally:
    gc.set_threshold(700)
    gc.callbacks.remove(probe)
assert all(isinstance(obj.monitor, dict) for obj in keep)
print("ok", len(reached))
"""


def test_what_the_collector_finds_during_construction_is_usable(python_subprocess):
    # Every allocation may start a collection, whose callbacks can reach any tracked object; a manager once
    # existed there before its registry did, and any use of it crashed.
    done = python_subprocess(HALF_BUILT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "ok" and int(done.stdout.split()[1]) > 0


@pytest.mark.parametrize("index", [2, 10**6, -1, 2**64, "0", 0.0, None])
def test_an_index_written_from_python_is_checked(svc, index):
    svc(lite("AAA", last_price=1.0))
    svc(lite("BBB", last_price=2.0))
    svc.subscriptions["AAA"] = index
    for call in (lambda: svc(lite("AAA")), lambda: svc.get_market_price("AAA")):
        with pytest.raises(RuntimeError, match=r"^subscriptions\['AAA'\] holds "):
            call()
    assert entry(svc, 0)[2:4] == (1.0, 1) and entry(svc, 1)[2:4] == (2.0, 1)
    svc.subscriptions["AAA"] = 1  # a valid index is honoured: AAA now updates BBB's entry
    svc(lite("AAA", last_price=5.0))
    assert svc.get_market_price("BBB") == 5.0


def test_a_ticker_removed_from_python_is_subscribed_again(svc, lines):
    svc(lite("AAA"))
    del svc.subscriptions["AAA"]
    svc(lite("AAA", last_price=4.0))
    assert svc.subscriptions == {"AAA": 1} and len(svc) == 2 and len(lines) == 2


# ---- the module ----

def test_module_exports_and_mds():
    assert isinstance(fh.MDS, MarketDataService) and fh.__test__ == {}
    assert list(fh.__pyx_capi__) == ["MDS"]
    capsule = fh.__pyx_capi__["MDS"]
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert name(capsule) == b"struct __pyx_obj_7tramsel_6engine_9c_feedhub_MarketDataService *"
    pointer = ctypes.pythonapi.PyCapsule_GetPointer
    pointer.restype, pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    assert ctypes.c_void_p.from_address(pointer(capsule, name(capsule))).value == id(fh.MDS)
    for cls in (MonitorManager, MarketDataService):
        assert type(cls.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert fh.abc.ABCMeta is type(MarketDataMonitor) and fh.uuid is uuid and fh.Any is __import__("typing").Any
    assert fh.LOGGER is importlib.import_module("tramsel.engine").LOGGER


def exec_step():
    """The module's exec step, taken from its definition's slots (Py_mod_exec is slot 2)."""
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
    slots = ctypes.c_void_p.from_address(get_def(fh) + 72).value
    while True:
        kind, function = struct.unpack("<i4xQ", ctypes.string_at(slots, 16))
        if kind == 2:
            return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(function)
        assert kind != 0
        slots += 16


def test_module_runs_its_code_once():
    spec = importlib.util.find_spec(fh.__name__)
    again = importlib.util.module_from_spec(spec)
    assert again is fh
    spec.loader.exec_module(again)
    assert again.MDS is fh.MDS
    run = exec_step()
    assert run(fh) == 0
    with pytest.raises(RuntimeError) as caught:
        run(type(fh)(fh.__name__))
    assert str(caught.value) == "Module 'c_feedhub' has already been imported. Re-initialisation is not supported."


START_UP = """
import importlib, importlib.util, sys
import tramsel.engine.c_feedhub as fh
mds = fh.MDS
assert len(mds) == 0 and mds.monitor == {} and mds.monitor_manager.monitor == {}
del sys.modules["tramsel.engine.c_feedhub"]
again = importlib.import_module("tramsel.engine.c_feedhub")
assert again is fh and again.MDS is mds
print("ok")
"""


def test_start_up_in_a_fresh_interpreter(python_subprocess):
    done = python_subprocess(START_UP)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_import_fails_without_the_parent_logger(python_subprocess):
    done = python_subprocess(
        "import tramsel.engine\n"
        "del tramsel.engine.LOGGER\n"
        "try:\n"
        "    import tramsel.engine.c_feedhub\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n")
    assert done.stdout.strip() == "ImportError cannot import name LOGGER", done.stderr


ROUTE_IN_ORDER = """
import importlib, sys
modules = {}
for name in sys.argv[1:]:
    modules[name] = importlib.import_module(name)
q, b, a, f = (modules["tramsel.base.c_feedcore." + n] if n != "c_feedhub" else modules["tramsel.engine.c_feedhub"]
              for n in ("c_quote", "c_bars", "c_auxrec", "c_feedhub"))
seen = []
class M(f.MarketDataMonitor):
    def __call__(self, market_data, **kw):
        seen.append(type(market_data).__name__)
    def clear(self):
        pass
    value = {}
f.LOGGER.disabled = True
f.MDS.add_monitor(M("m"))
f.MDS(q.TickDataLite(ticker="A", timestamp=1e9, last_price=1.0, bid_price=1.0, bid_volume=1.0, ask_price=1.0,
                     ask_volume=1.0))
f.MDS(q.TickData(ticker="A", timestamp=1e9, last_price=1.0))
f.MDS(b.BarData(ticker="A", timestamp=1e9, high_price=1, low_price=1, open_price=1, close_price=1, bar_span=60))
f.MDS.on_internal_data(a.InternalData(ticker="A", timestamp=1e9, code=1))
print(",".join(seen))
"""


def test_routing_works_in_every_import_order():
    names = ["tramsel.base.c_feedcore.c_quote", "tramsel.base.c_feedcore.c_bars", "tramsel.base.c_feedcore.c_auxrec",
             "tramsel.engine.c_feedhub"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    orders = list(itertools.permutations(names))
    for start in range(0, len(orders), 6):  # a few interpreters at a time: the machine is shared
        runs = [subprocess.Popen([sys.executable, "-c", ROUTE_IN_ORDER, *order], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
                for order in orders[start:start + 6]]
        for order, run in zip(orders[start:start + 6], runs):
            out, err = run.communicate(timeout=300)
            assert run.returncode == 0 and out.strip() == "TickDataLite,TickData,BarData,InternalData", (order, err)


def test_soak_keeps_the_resident_set_flat(soak):
    done = soak("soak_feedhub.py", 100000, 2)
    assert done.returncode == 0, done.stdout + done.stderr
