"""The simulated exchange bound to the C event engine: orders and market data arrive as messages, orders and
reports leave as messages, and binding leaves the engine as it found it."""
import gc
import logging
import sys
import types

import pytest

from msgbus.capi import c_busloop
from tramsel.backtest import c_fillsim
from tramsel.base.c_feedcore import c_feedcore as core
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

SimMatchEx = c_fillsim.SimMatchEx
BUY, SELL = c_trades.TransactionSide.SIDE_LONG_OPEN, c_trades.TransactionSide.SIDE_SHORT_OPEN


def order(volume=10.0, limit=10.5, **kw):
    return c_tradekit.TradeInstruction("AAA", timestamp=0.0, side=BUY, volume=volume, limit_price=limit, **kw)


def lite(ts=1.0, ask=10.2, ask_volume=4.0):
    return c_quote.TickDataLite(ticker="AAA", timestamp=ts, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                ask_price=ask, ask_volume=ask_volume)


class Silent(SimMatchEx):
    """Counts the calls of the Python hooks, which a bound matcher must not make."""

    def on_order(self, order, **kw):
        self.python_calls.append("order")

    def on_report(self, report, **kw):
        self.python_calls.append("report")


class Setup:
    def __init__(self, capacity=1024, cls=Silent, **kw):
        self.engine = c_busloop.EventEngine(capacity=capacity)
        self.topics = c_busbridge.TopicSet()
        self.orders, self.reports = [], []
        self.engine.register_handler(topic=self.topics.on_order, handler=lambda **kw: self.orders.append(kw))
        self.engine.register_handler(topic=self.topics.on_report, handler=lambda **kw: self.reports.append(kw))
        self.m = cls("AAA", self.engine, self.topics, seed=42, **kw)
        self.m.python_calls = []
        self.m.register()

    def put(self, **kw):
        self.engine.put(**kw)
        return self.engine.drain()

    def launch(self, o):
        return self.put(topic=self.topics.launch_order(ticker="AAA"), order=o)

    def cancel(self, o):
        return self.put(topic=self.topics.cancel_order(ticker="AAA"), order=o)

    def feed(self, md):
        return self.put(topic=self.topics.realtime(ticker="AAA"), market_data=md)


def test_bound_matcher_is_driven_by_messages_and_publishes_to_the_engine():
    s = Setup()
    o = order(volume=6.0)
    s.launch(o)
    assert o.order_state_int == 5 and s.m.working == {o.order_id: o}
    assert not hasattr(o, "transaction_count_at_placement")  # the Python checks are skipped
    s.feed(lite())
    s.feed(lite(ts=2.0))
    assert o.order_state_int == 7 and s.m.history == {o.order_id: o}
    assert s.m.python_calls == []
    reports = [kw["report"] for kw in s.reports]
    assert [type(r) for r in reports] == [c_tradekit.TradeReport] * 2 and [r.volume for r in reports] == [4.0, 2.0]
    assert [r.trade_id for r in reports] == list(o.fills)
    assert all(kw["order"] is o for kw in s.orders) and len(s.orders) == 3  # launch and two fills
    # each message carries its own copy
    assert reports[0].volume == 4.0 and reports[0] is not o.fills[reports[0].trade_id]

    second = order()
    s.launch(second)
    s.cancel(second)
    assert second.order_state_int == 9 and s.orders[-1]["order"] is second and len(s.orders) == 5


def test_register_twice_keeps_one_entry_per_hook():
    s = Setup()
    s.m.register()
    o = order(volume=100.0)
    s.launch(o)
    s.feed(lite())
    assert o.filled_volume == 4.0  # one fill, not two


def test_records_without_a_data_address_still_reach_the_matcher():
    s = Setup()
    o = order()
    s.launch(core.MarketData.from_bytes(o.to_bytes()))  # a copy: the matcher works on the copy's record
    tick = core.MarketData.from_bytes(lite().to_bytes())
    assert tick.data_addr == 0
    s.feed(tick)
    [launched] = s.m.working.values() or s.m.history.values()
    assert launched.filled_volume == 4.0


def test_messages_without_a_usable_record_are_ignored(unraisable):
    s = Setup()
    o = order()
    s.launch(o)

    class Fake:
        data_addr = 0

    for bad in (Fake(), 5, None, lite()):  # a tick is no order
        s.cancel(bad)
    s.put(topic=s.topics.cancel_order(ticker="AAA"))  # no "order" at all
    s.feed(Fake())
    s.put(topic=s.topics.realtime(ticker="AAA"), other=1)
    assert o.order_state_int == 5
    s.put(topic=c_busbridge.TOPIC.launch_order(ticker="OTHER"), market_data=lite())  # not hooked: nothing
    s.engine.register_handler(topic=s.topics.on_order, handler=lambda **kw: None)
    assert o.order_state_int == 5 and unraisable == []


def test_an_address_that_raises_is_reported(unraisable):
    s = Setup()

    class Broken:
        @property
        def data_addr(self):
            raise ValueError("no address")

    broken = Broken()
    s.feed(broken)
    s.cancel(broken)
    assert [(type(e), str(e), where) for e, where in unraisable] == [(ValueError, "no address", broken)] * 2
    assert s.m.timestamp == 0.0


def test_full_queue_drops_messages_with_one_logged_line(caplog):
    s = Setup(capacity=4)
    o = order()
    s.launch(o)
    s.orders.clear()
    for i in range(4):
        s.engine.put(topic=s.topics.on_order, order=i)
    with caplog.at_level(logging.ERROR, logger="tramsel"):
        s.m(market_data=lite())
    assert o.filled_volume == 4.0 and o.order_state_int == 6 and o.order_id in s.m.working
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 2 and all("AAA" in e and str(o.order_id) in e for e in errors)
    assert "report" in errors[0] and "order" in errors[1]
    assert s.engine.drain() == 4 and [kw["order"] for kw in s.orders] == [0, 1, 2, 3] and s.reports == []


def test_same_seed_same_trade_ids_bound_or_driven_from_python():
    def bound_ids():
        s = Setup(hit_prob=0.5)
        o = order(volume=100.0, order_id=1)
        s.launch(o)
        for i in range(12):
            s.feed(lite(ts=1.0 + i, ask_volume=1.0))
        return list(o.fills)

    def python_ids():
        bus = types.SimpleNamespace(put=lambda **kw: None)
        m = SimMatchEx("AAA", bus, types.SimpleNamespace(on_order=1, on_report=2), seed=42, hit_prob=0.5)
        o = order(volume=100.0, order_id=1)
        m.launch_order(o)
        for i in range(12):
            m(market_data=lite(ts=1.0 + i, ask_volume=1.0))
        return list(o.fills)

    ids = bound_ids()
    assert ids == python_ids() and 0 < len(ids) < 12


def test_binding_keeps_handlers_registered_before_and_unbinding_restores_them():
    engine = c_busloop.EventEngine(capacity=64)
    topics = c_busbridge.TopicSet()
    launch_topic = topics.launch_order(ticker="AAA")
    seen = []
    engine.register_handler(topic=launch_topic, handler=lambda **kw: seen.append(kw["order"]))
    m = SimMatchEx("AAA", engine, topics, seed=1)
    m.register()
    o = order()
    engine.put(topic=launch_topic, order=o)
    engine.drain()
    assert seen == [o] and o.order_state_int == 5
    m.unregister()
    p = order()
    engine.put(topic=launch_topic, order=p)
    engine.drain()
    assert seen == [o, p] and p.order_state_int == 0
    m.unregister()  # not bound: nothing happens


def test_unregister_and_destruction_unbind():
    s = Setup()
    s.m.unregister()
    o = order()
    s.launch(o)
    assert o.order_state_int == 0
    s.m.register()
    s.launch(o)
    assert o.order_state_int == 5
    del s.m
    gc.collect()
    s.feed(lite())  # the hooks are gone with the matcher
    assert o.filled_volume == 0.0


def test_register_type_checks():
    engine = c_busloop.EventEngine(capacity=8)

    class Strings:
        on_order = on_report = None

        @staticmethod
        def launch_order(ticker):
            return "not a topic"

        cancel_order = realtime = launch_order

    m = SimMatchEx("AAA", engine, Strings(), seed=1)
    with pytest.raises(TypeError, match="Cannot convert str to msgbus.capi.c_subject.Topic"):
        m.register()


def test_two_matchers_on_one_topic_and_handlers_added_while_bound_survive_unbinding(unraisable):
    s = Setup()
    twin = Silent("AAA", s.engine, s.topics, seed=5)
    twin.python_calls = []
    twin.register()
    late = []
    s.engine.register_handler(topic=s.topics.realtime(ticker="AAA"), handler=lambda **kw: late.append(1))
    a, b = order(order_id="A"), order(order_id="B")
    s.launch(a)
    # one message reaches both matchers; an order works in one matcher at a time, so the second refuses it
    assert a.order_id in s.m.working and a.order_id not in twin.working
    assert [(type(e), o) for e, o in unraisable] == [(ValueError, twin)]
    assert str(unraisable[0][0]) == f"Invalid instruction {a}, the order is working in another matcher"
    s.m.unregister()
    twin.unregister()
    s.engine.register_handler(topic=s.topics.launch_order(ticker="AAA"), handler=lambda **kw: None)
    twin.register()
    s.launch(b)
    s.feed(lite())
    assert b.order_id in twin.working and b.filled_volume == 4.0 and b.order_id not in s.m.working
    assert late == [1]  # the handler added while bound still hears the topic


def test_a_launch_with_working_none_leaves_no_python_trace_but_the_report_of_its_error(unraisable):
    s = Setup()
    s.m.working = None
    o = order()
    s.launch(o)
    assert o.order_state_int == 5 and s.m.history == {}  # working in the matcher all the same
    assert [(type(e), str(e), where) for e, where in unraisable] == [
        (TypeError, "'NoneType' object is not subscriptable", s.m)]
    s.m.working = {}
    s.feed(lite(ask_volume=100.0))
    assert o.order_state_int == 7 and s.m.history == {o.order_id: o}


def test_the_engine_outlives_a_binding_that_its_owner_forgot():
    s = Setup()
    s.m.msgbus = None  # the binding keeps its own reference to the engine
    engine = s.engine
    del s.engine
    del engine
    gc.collect()
    s.m(market_data=lite())
    del s.m
    gc.collect()


def test_a_bound_matcher_in_a_cycle_through_the_engine_is_collected():
    freed = []

    class Tracked(SimMatchEx):
        def __del__(self):
            freed.append(True)

    engine = c_busloop.EventEngine(capacity=8)
    topics = c_busbridge.TopicSet()
    m = Tracked("AAA", engine, topics, seed=1)
    m.register()
    engine.register_handler(topic=topics.on_report, handler=m.on_report)  # engine -> matcher -> engine
    del m, engine
    gc.collect()
    assert freed == [True]


def test_orders_and_market_data_of_another_ticker(unraisable):
    s = Setup()
    mine = order(volume=100.0)
    s.launch(mine)
    s.orders.clear()
    other = c_tradekit.TradeInstruction("BBB", timestamp=0.0, side=BUY, volume=10.0, limit_price=10.5)
    s.launch(other)  # sent on this matcher's launch topic all the same
    [(error, where)] = unraisable
    assert type(error) is ValueError and where is s.m
    assert str(error) == f"Invalid instruction {other}, ticker 'BBB' is not the matcher's ticker 'AAA'"
    assert other.order_state_int == 0 and list(s.m.working) == [mine.order_id] and s.orders == []
    s.feed(c_quote.TickDataLite(ticker="BBB", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                ask_price=10.2, ask_volume=4.0))
    assert mine.filled_volume == 0.0 and s.m.timestamp == 0.0 and s.m.last_price is None and s.reports == []
    s.feed(lite())
    assert mine.filled_volume == 4.0


def test_a_publication_that_fails_is_reported(unraisable, monkeypatch):
    s = Setup()
    o = order()
    s.launch(o)

    def refuse(cls, data):
        raise RuntimeError("no rebuild")

    monkeypatch.setattr(core.MarketData, "from_bytes", classmethod(refuse))
    s.feed(lite())
    assert [(type(e), str(e), where) for e, where in unraisable] == [(RuntimeError, "no rebuild", s.m)]
    assert o.filled_volume == 4.0 and s.reports == [] and [kw["order"] for kw in s.orders] == [o, o]


def test_a_logger_that_fails_on_a_dropped_message_is_reported(unraisable, monkeypatch):
    s = Setup(capacity=4)
    o = order()
    s.launch(o)
    for i in range(4):
        s.engine.put(topic=s.topics.on_order, order=i)

    def refuse(*args, **kw):
        raise OSError("disk full")

    monkeypatch.setattr(c_fillsim.LOGGER, "error", refuse)
    s.m(market_data=lite())
    assert [(type(e), str(e)) for e, where in unraisable] == [(OSError, "disk full")] * 2  # report and order
    assert o.filled_volume == 4.0


def test_a_report_lost_to_a_clear_during_the_fill_is_logged(caplog):
    s = Setup()

    class Clearing(c_tradekit.TradeInstruction):
        """Runs Python code inside the fill: the watcher reads a subclass's state through its attribute."""

        @property
        def order_state_int(self):
            s.m.clear()
            return super().order_state_int

    o = Clearing("AAA", timestamp=0.0, side=BUY, volume=10.0, limit_price=10.5)
    s.launch(o)
    s.orders.clear()
    with caplog.at_level(logging.ERROR, logger="tramsel"):
        s.feed(lite())
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and "cleared during the fill" in errors[0] and "report" in errors[0]
    assert "AAA" in errors[0] and str(o.order_id) in errors[0]
    assert o.filled_volume == 4.0 and s.reports == [] and [kw["order"] for kw in s.orders] == [o]


def test_a_launch_keys_working_by_its_own_id_whatever_other_threads_launch_meanwhile():
    """Two threads launch on two matchers, each waiting inside its callback, so that the first launch ends while
    the second still runs. The first order, constructed again under another id and launched through the engine,
    is kept under its new id."""
    import threading

    class Waiting(SimMatchEx):
        step = None  # (event to set, event to wait for) in the next on_order

        def on_order(self, order, **kw):
            if self.step:
                done, wait = self.step
                self.step = None
                done.set()
                assert wait.wait(10)

        def on_report(self, report, **kw):
            pass

    a_in, b_in, a_done = threading.Event(), threading.Event(), threading.Event()
    ma, mb = Waiting("AAA", seed=1), Waiting("AAA", seed=2)
    ma.step, mb.step = (a_in, b_in), (b_in, a_done)
    first, second = order(order_id="first"), order(order_id="second")

    def launch_a():
        ma.launch_order(first)
        a_done.set()

    def launch_b():
        assert a_in.wait(10)
        mb.launch_order(second)

    threads = [threading.Thread(target=launch_a), threading.Thread(target=launch_b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert list(ma.working) == ["first"] and list(mb.working) == ["second"]
    ma.cancel_order(first)
    first.__init__("AAA", timestamp=0.0, side=BUY, volume=10.0, limit_price=10.5, order_id="later")  # in place
    s = Setup()
    s.launch(first)
    assert list(s.m.working) == ["later"] and s.m.working["later"] is first
    s.m.cancel_order(order_id="later")  # found under its own id
    assert first.order_state_int == 9


UNREGISTER_WHILE_PUBLISHING = """
import gc, sys
from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_feedcore, c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

engine = c_busloop.EventEngine(capacity=64)
topics = c_busbridge.TopicSet()
reports, orders = [], []
engine.register_handler(topic=topics.on_report, handler=lambda **kw: reports.append(kw["report"]))
engine.register_handler(topic=topics.on_order, handler=lambda **kw: orders.append(kw["order"]))
m = SimMatchEx("AAA", engine, topics, seed=1)
m.register()
o = c_tradekit.TradeInstruction("AAA", timestamp=0.0, side=c_trades.TransactionSide.SIDE_LONG_OPEN, volume=10.0,
                                limit_price=11.0)
tick = c_quote.TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                            ask_price=10.2, ask_volume=4.0)


class Trap:
    '''Garbage that unregisters the matcher once the order has its fill, and until then leaves garbage like
    itself, collected at the next allocation.'''
    def __init__(self):
        self.cycle = self

    def __del__(self):
        if o.fills:
            m.unregister()
        else:
            Trap()


class Pointing:
    '''Not a record: its address is that of the order's record, and reading it the second time (the publication
    of the launch) unregisters the matcher.'''
    reads = 0

    @property
    def data_addr(self):
        Pointing.reads += 1
        if Pointing.reads == 2:
            m.unregister()
        return o.address and int(o.address, 16)


if sys.argv[1] == "report":
    engine.put(topic=topics.launch_order(ticker="AAA"), order=o)
    engine.drain()
    Trap()
    gc.set_threshold(1)
    engine.put(topic=topics.realtime(ticker="AAA"), market_data=tick)
    engine.drain()
    gc.set_threshold(700)
else:
    engine.put(topic=topics.launch_order(ticker="AAA"), order=Pointing())
    engine.drain()
    engine.put(topic=topics.realtime(ticker="AAA"), market_data=tick)
    engine.drain()
engine.put(topic=topics.realtime(ticker="AAA"), market_data=tick)  # unbound: nothing more happens
engine.drain()
print(o.filled_volume, len(o.fills), len(reports), len(orders))
"""


@pytest.mark.parametrize("case, out", [
    pytest.param("report", "4.0 1 0 1\n", marks=pytest.mark.skipif(
        sys.version_info >= (3, 12), reason="from 3.12 a collection runs between bytecodes, never inside a C call")),
    ("order", "0.0 0 0 0\n"),
])
def test_a_publication_after_a_callback_unregistered_the_matcher_is_dropped(python_subprocess, case, out):
    """Publishing runs Python code (an allocation that collects garbage, an address property) that may unregister
    the matcher and free its binding; the message is then dropped."""
    done = python_subprocess(UNREGISTER_WHILE_PUBLISHING.replace("sys.argv[1]", repr(case)))
    assert (done.returncode, done.stdout) == (0, out), done.stderr


REPLACED_WHILE_REGISTERING = """
from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

topics = c_busbridge.TopicSet()


class Sneaky:
    '''Topics of a real topic set, from factories that give the matcher another engine meanwhile.'''
    on_order, on_report = topics.on_order, topics.on_report

    def launch_order(self, ticker):
        m.msgbus = c_busloop.EventEngine(capacity=8)  # the engine being bound loses its last holder
        return topics.launch_order(ticker=ticker)

    def cancel_order(self, ticker):
        return topics.cancel_order(ticker=ticker)

    def realtime(self, ticker):
        return topics.realtime(ticker=ticker)


m = SimMatchEx("AAA", c_busloop.EventEngine(capacity=8), Sneaky(), seed=1)
m.register()
o = c_tradekit.TradeInstruction("AAA", timestamp=0.0, side=c_trades.TransactionSide.SIDE_LONG_OPEN, volume=1.0,
                                limit_price=11.0)
m.launch_order(o)
m(market_data=c_quote.TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                   ask_price=10.2, ask_volume=4.0))
print(o.filled_volume)
m.unregister()
del m
"""


def test_register_holds_the_engine_it_binds_while_the_topic_set_runs(python_subprocess):
    done = python_subprocess(REPLACED_WHILE_REGISTERING)
    assert (done.returncode, done.stdout) == (0, "1.0\n"), done.stderr


DESTROYED_WHILE_AN_ORDER_DRIVES_THE_ENGINE = """
from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_quote import TickDataLite
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionSide
from tramsel.engine import c_busbridge

engine = c_busloop.EventEngine(capacity=64)
topics = c_busbridge.TopicSet()
tick = TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0, ask_price=10.2,
                    ask_volume=4.0)

class DrivesTheEngine(TradeInstruction):
    def __del__(self):
        engine.put(topic=topics.realtime(ticker="AAA"), market_data=tick)
        engine.drain()

m = SimMatchEx("AAA", engine, topics, seed=1)
m.register()
engine.put(topic=topics.launch_order(ticker="AAA"),
           order=DrivesTheEngine("AAA", timestamp=5.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0,
                                 limit_price=11.0))
engine.drain()
m.working.clear()
del m  # the order's last holder is the matcher's node
print("done")
"""


def test_a_bound_matcher_being_destroyed_is_out_of_the_engine_before_its_orders_go(python_subprocess):
    """Destroying a bound matcher drops its orders; a finalizer of one that drives the engine must not reach it."""
    done = python_subprocess(DESTROYED_WHILE_AN_ORDER_DRIVES_THE_ENGINE)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr


def test_a_fill_run_by_a_fills_callbacks_does_not_change_the_report_it_publishes(monkeypatch):
    """The matcher's report record is rewritten by every fill: one that the first fill's callbacks cause (here
    from the report's `__copy__`) must not become the report the first fill publishes."""
    s = Setup()
    first, second = order(volume=4.0, limit=11.0, order_id="first"), order(volume=1.0, limit=10.0, order_id="second")
    copy_of = c_tradekit.TradeReport.__copy__
    nested = []

    def copy_and_trade_on(self):
        result = copy_of(self)
        if not nested:
            nested.append(True)
            s.m(market_data=lite(ts=2.0, ask=9.9))  # fills `second` inside the fill of `first`
        return result

    monkeypatch.setattr(c_tradekit.TradeReport, "__copy__", copy_and_trade_on)
    s.launch(first)
    s.launch(second)
    s.feed(lite())
    assert [kw["report"].order_id for kw in s.reports] == ["second", "first"]
    assert [kw["report"].volume for kw in s.reports] == [1.0, 4.0]


# The script ends without stop() or drain() while the consumer holds in `hold`, so the launch and the trade are
# still queued when the exit-time stop comes; `show` runs after the engine's exit-time delivery (an atexit
# function registered before the engine's module is imported).
ENDS_WITH_A_TRADE_QUEUED = """
import atexit, datetime, sys, threading
fills = []
atexit.register(lambda: print("fills", [(r.price, r.volume) for r in fills]))
from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionData, TransactionSide
from tramsel.engine.c_busbridge import TopicSet

sys.setswitchinterval(60)
T0 = datetime.datetime(2024, 3, 1, 10, 0).timestamp()
engine, topics = EventEngine(), TopicSet()
holding, release = threading.Event(), threading.Event()

def hold(**kw):
    holding.set()
    release.wait()

bound = SimMatchEx("600010.SH", seed=42, fee_rate=0.00025, slippery_rate=0.0)
bound.register(topics, engine)
engine.register_handler(topic=topics.on_report, handler=lambda report, **kw: fills.append(report))
engine.register_handler(topic=Topic("gate"), handler=hold)
engine.start()
engine.put(topic=Topic("gate"))
holding.wait()
engine.put(topic=topics.launch_order(ticker="600010.SH"),
           order=TradeInstruction("600010.SH", timestamp=T0, side=TransactionSide.SIDE_LONG_OPEN, volume=200,
                                  limit_price=9.86, order_id=2))
engine.put(topic=topics.realtime(ticker="600010.SH"),
           market_data=TransactionData(ticker="600010.SH", timestamp=T0 + 1, price=9.85, volume=300,
                                       side=TransactionSide.SIDE_SHORT_ORDER))
atexit.register(release.set)  # runs before the engine's exit-time stop
"""


def test_a_fill_report_posted_while_the_exit_delivers_the_trade_reaches_its_handler(python_subprocess):
    done = python_subprocess(ENDS_WITH_A_TRADE_QUEUED)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["fills [(9.85, 200.0)]"], done.stderr[-3000:]
    assert "RuntimeWarning" not in done.stderr, done.stderr[-3000:]
