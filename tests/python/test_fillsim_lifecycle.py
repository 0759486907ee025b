"""When an order starts and stops working in a matcher, and which order objects may work at all: the id it is kept
under, the orders and records that are refused, what a refused launch leaves, and what the callbacks of an
order's last event see of it."""
import logging
import uuid

import pytest

from msgbus.capi import c_busloop
from tramsel.backtest import c_fillsim
from tramsel.base.c_feedcore import c_feedcore as core
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

SimMatchEx = c_fillsim.SimMatchEx
TradeInstruction = c_tradekit.TradeInstruction
BUY = c_trades.TransactionSide.SIDE_LONG_OPEN
ORDER = dict(timestamp=0.0, side=BUY, volume=10.0, limit_price=10.5)


class Quiet(SimMatchEx):
    """Driven from Python, hears its events and keeps the order states that on_order saw."""

    def on_order(self, order, **kw):
        self.seen = getattr(self, "seen", []) + [order.order_state_int]

    def on_report(self, report, **kw):
        pass


def lite(ts=1.0, ask_volume=4.0):
    return c_quote.TickDataLite(ticker="AAA", timestamp=ts, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                ask_price=10.2, ask_volume=ask_volume)


class Bound:
    """A matcher bound to a C engine, with the order and report messages it publishes."""

    def __init__(self):
        self.engine = c_busloop.EventEngine(capacity=256)
        self.topics = c_busbridge.TopicSet()
        self.orders, self.reports = [], []
        self.engine.register_handler(topic=self.topics.on_order, handler=lambda **kw: self.orders.append(kw["order"]))
        self.engine.register_handler(topic=self.topics.on_report, handler=lambda **kw: self.reports.append(kw))
        self.m = SimMatchEx("AAA", self.engine, self.topics, seed=7)
        self.m.register()

    def put(self, factory, **kw):
        self.engine.put(topic=getattr(self.topics, factory)(ticker="AAA"), **kw)
        self.engine.drain()


# ---- the id an order is kept under ----

class CollidesWithFive:
    """A key of `working` hashed like the id 5: comparing the launched order's id with it runs Python code."""

    def __init__(self, act):
        self.act = act

    def __hash__(self):
        return 5

    def __eq__(self, other):
        self.act()
        return False


class ActOnWarning(logging.Handler):
    def __init__(self, act):
        super().__init__()
        self.act = act

    def emit(self, record):
        self.act()


@pytest.mark.parametrize("trigger", ["id comparison", "limit warning"])
def test_an_order_constructed_again_before_it_works_is_kept_under_its_new_id(trigger):
    """The code that launch_order runs before the order works (an id's comparison, the missing-limit warning) may
    construct the order again with another id: the order works under that one, and is cancelled by it."""
    m = Quiet("AAA", seed=1)
    o = TradeInstruction("AAA", timestamp=0.0, side=BUY, volume=10.0, order_id=5)  # no limit: a market order
    again = []

    def construct_again():
        if not again:
            again.append(True)
            o.__init__("AAA", timestamp=0.0, side=BUY, volume=10.0, order_id=6)

    handler = ActOnWarning(construct_again)
    if trigger == "id comparison":
        m.working = {CollidesWithFive(construct_again): None}
    else:
        c_fillsim.LOGGER.addHandler(handler)
    try:
        m.launch_order(o)
    finally:
        c_fillsim.LOGGER.removeHandler(handler)
    assert again and o.order_id == 6 and m.working.get(6) is o and 5 not in m.working
    m.cancel_order(o)
    assert o.order_state_int == 9 and m.history == {6: o}


# ---- orders that do not own their record ----

def test_an_order_that_does_not_own_its_record_is_refused_and_its_copy_launches():
    m = Quiet("AAA", seed=1)
    o = TradeInstruction("AAA", **ORDER, order_id="owned")
    wrapper = core.MarketData.from_ptr(o.data_addr)
    assert type(wrapper) is TradeInstruction
    with pytest.raises(ValueError) as refused:
        m.launch_order(wrapper)
    assert str(refused.value) == (f"Invalid instruction {wrapper}, the order does not own its record (its owner may "
                                  "free it while it works): launch a copy of it")
    assert m.working == {} and o.order_state_int == 0 and not hasattr(wrapper, "transaction_count_at_placement")
    with pytest.raises(ValueError, match="does not own its record"):
        m(order=wrapper)
    o.__init__("AAA", **ORDER, order_id="still free")  # the record works nowhere
    copy = wrapper.__copy__()
    m.launch_order(copy)
    assert m.working == {"still free": copy} and o.order_state_int == 0


def test_a_bound_matcher_refuses_an_order_that_does_not_own_its_record(unraisable):
    s = Bound()
    o = TradeInstruction("AAA", **ORDER, order_id="owned")

    class NamesAnAddress:
        data_addr = o.data_addr

    wrapper, naming = core.MarketData.from_ptr(o.data_addr), NamesAnAddress()
    for sent in (wrapper, naming):
        s.put("launch_order", order=sent)
    assert [(type(e), str(e), where) for e, where in unraisable] == [
        (ValueError, f"Invalid instruction {sent}, the order does not own its record (its owner may free it while "
                     "it works): launch a copy of it", s.m) for sent in (wrapper, naming)]
    assert s.m.working == {} and s.orders == [] and o.order_state_int == 0
    s.put("realtime", market_data=lite())
    assert o.filled_volume == 0.0
    s.put("launch_order", order=o)  # the owner itself works
    s.put("realtime", market_data=lite())
    assert s.m.working == {"owned": o} and o.filled_volume == 4.0


# ---- a topic set that makes new topics ----

FRESH_TOPICS_JOIN_FILED_HOOKS = """
import gc
from msgbus.capi import c_busloop
from msgbus.capi.c_subject import Topic
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

defaults = c_busbridge.TopicSet()


class FreshTopics:
    '''Each call makes a new Topic, which nobody holds once the caller lets it go.'''
    on_order, on_report = defaults.on_order, defaults.on_report

    def launch_order(self, ticker):
        return Topic("launch." + ticker)

    def cancel_order(self, ticker):
        return Topic("cancel." + ticker)

    def realtime(self, ticker):
        return Topic("realtime." + ticker)


topics = FreshTopics()
engine = c_busloop.EventEngine(capacity=64)
heard = []
for name in ("launch_order", "cancel_order", "realtime"):  # their keys have hooks before the matcher binds
    engine.register_handler(topic=getattr(topics, name)("AAA"), handler=lambda name=name, **kw: heard.append(name))
gc.collect()
m = SimMatchEx("AAA", engine, topics, seed=1)
m.register()
gc.collect()
garbage = [Topic("x" * len("realtime.AAA")) for _ in range(50)]  # takes what the topics freed, if they were
orders, tick = [], c_quote.TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.1, bid_price=10.0,
                                        bid_volume=3.0, ask_price=10.2, ask_volume=4.0)
for i in range(2):
    orders.append(c_tradekit.TradeInstruction("AAA", timestamp=0.0, side=c_trades.TransactionSide.SIDE_LONG_OPEN,
                                              volume=10.0, limit_price=10.5, order_id=i))
    engine.put(topic=topics.launch_order("AAA"), order=orders[-1])
engine.put(topic=topics.cancel_order("AAA"), order=orders[0])
engine.put(topic=topics.realtime("AAA"), market_data=tick)
engine.drain()
print([o.order_state_int for o in orders], orders[1].filled_volume, sorted(set(heard)))
m.unregister()
"""


def test_a_binding_that_joins_hooks_filed_before_it_keeps_topics_that_live(python_subprocess):
    """The keys had hooks when the matcher bound: it joins them, and every message later is compared with topics
    that live as long as the binding, not with those of the Topic objects it was given and let go."""
    done = python_subprocess(FRESH_TOPICS_JOIN_FILED_HOOKS)
    assert (done.returncode, done.stdout) == (0, "[9, 6] 4.0 ['cancel_order', 'launch_order', 'realtime']\n"), \
        done.stderr


# ---- the error message of an order of another ticker ----

OTHER_TICKER_WHILE_THE_TICKER_CHANGES = """
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionSide

m = SimMatchEx("".join(["A", "A", "A"]) + "1", seed=1)  # a ticker that only the matcher holds


class Renaming(TradeInstruction):
    def __str__(self):
        m.ticker = "CCC"  # no order works: the matcher may take another ticker
        return "<renaming>"


try:
    m.launch_order(Renaming("BBB", timestamp=0.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0, limit_price=1.0))
except ValueError as e:
    print(e)
print(m.ticker)
"""


def test_the_other_ticker_message_names_the_ticker_the_matcher_had(python_subprocess):
    """The message is made with str(order), whose code may give the matcher another ticker meanwhile."""
    done = python_subprocess(OTHER_TICKER_WHILE_THE_TICKER_CHANGES)
    assert (done.returncode, done.stdout) == (
        0, "Invalid instruction <renaming>, ticker 'BBB' is not the matcher's ticker 'AAA1'\nCCC\n"), done.stderr


# ---- a refused launch ----

@pytest.mark.parametrize("when", ["before", "during the warning"])
def test_a_launch_refused_because_the_order_works_elsewhere_changes_nothing(when):
    first, second = Quiet("AAA", seed=1), Quiet("AAA", seed=2)
    first.last_transaction_count, second.last_transaction_count = 3, 7
    o = TradeInstruction("AAA", timestamp=0.0, side=BUY, volume=10.0, order_id=1)  # a market order: it warns
    launched = []

    def launch_in_first():
        if not launched:
            launched.append(True)
            first.launch_order(o)

    handler = ActOnWarning(launch_in_first)
    if when == "before":
        first.launch_order(o)
    else:
        c_fillsim.LOGGER.addHandler(handler)
    try:
        with pytest.raises(ValueError, match="another matcher"):
            second.launch_order(o)
    finally:
        c_fillsim.LOGGER.removeHandler(handler)
    assert o.transaction_count_at_placement == 3 and second.working == {} and first.working == {1: o}
    first.working.clear()  # working here all the same: the matcher says so, not "another matcher"
    first.last_transaction_count = 4
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        first.launch_order(o)
    assert o.transaction_count_at_placement == 3


def test_a_launch_refused_because_the_ticker_changed_during_the_warning_changes_nothing():
    m = Quiet("AAA", seed=1)
    o = TradeInstruction("AAA", timestamp=0.0, side=BUY, volume=10.0, order_id=1)
    handler = ActOnWarning(lambda: setattr(m, "ticker", "BBB"))
    c_fillsim.LOGGER.addHandler(handler)
    try:
        with pytest.raises(ValueError, match="ticker 'AAA' is not the matcher's ticker 'BBB'"):
            m.launch_order(o)
    finally:
        c_fillsim.LOGGER.removeHandler(handler)
    assert not hasattr(o, "transaction_count_at_placement") and o.order_state_int == 0 and m.working == {}


@pytest.mark.parametrize("first, second", [("A", b"A"), (b"A", "A"), (0, uuid.UUID(int=0)), (uuid.UUID(int=0), 0)])
def test_a_launch_refused_for_an_id_the_matcher_takes_for_a_working_ones_changes_nothing(first, second):
    """Ids that `working` tells apart but that encode to one id in the matcher."""
    m = Quiet("AAA", seed=1)
    m.last_transaction_count = 3
    working = TradeInstruction("AAA", order_id=first, **ORDER)
    m.launch_order(working)
    m.last_transaction_count = 4
    o = TradeInstruction("AAA", order_id=second, **ORDER)
    before = o.to_bytes()
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        m.launch_order(o)
    assert not hasattr(o, "transaction_count_at_placement") and o.to_bytes() == before
    assert m.working == {first: working} and m.history == {} and m.seen == [5]


def test_an_order_whose_placement_count_setter_launches_one_of_the_same_id_is_refused():
    """The setter of transaction_count_at_placement runs after the early checks: what it launches is looked for
    again."""
    m = Quiet("AAA", seed=1)
    other = TradeInstruction("AAA", order_id="A", **ORDER)

    class Launching(TradeInstruction):
        def __setattr__(self, name, value):
            if name == "transaction_count_at_placement" and not m.working:
                m.launch_order(other)
            super().__setattr__(name, value)

    o = Launching("AAA", order_id=b"A", **ORDER)
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        m.launch_order(o)
    assert m.working == {"A": other} and o.order_state_int == 0


@pytest.mark.parametrize("trigger", ["id comparison", "limit warning"])
def test_an_order_that_code_run_by_its_launch_launched_and_finished_is_not_launched_again(trigger):
    """The code that launch_order runs (an id's comparison, the missing-limit warning) may launch the same order
    in the same matcher, where it fills at once and moves to `history`: the outer launch then finds it there and
    refuses it, instead of leaving it working and filled at once."""
    m = Quiet("AAA", seed=1, instant_fill=True)
    m(market_data=c_trades.TransactionData(ticker="AAA", timestamp=1.0, price=10.0, volume=1.0, side=4))
    o = TradeInstruction("AAA", timestamp=1.0, side=BUY, volume=5.0, order_id=5)  # no limit: a market order
    nested = []

    def launch_again():
        if not nested:
            nested.append(True)
            m.launch_order(o)

    handler = ActOnWarning(launch_again)
    if trigger == "id comparison":
        m.history = {CollidesWithFive(launch_again): None}
    else:
        c_fillsim.LOGGER.addHandler(handler)
    try:
        with pytest.raises(ValueError, match="OrderId already in working or history"):
            m.launch_order(o)
    finally:
        c_fillsim.LOGGER.removeHandler(handler)
    assert nested and o.order_state_int == 7 and o.filled_volume == 5.0
    assert m.working == {} and m.history[5] is o and m.seen == [5, 7]


# ---- the callbacks of an order's last event ----

def finish(m, o, how):
    if how == "fill":
        m(market_data=lite(ask_volume=100.0))
    else:
        m.cancel_order(o)


@pytest.mark.parametrize("how", ["fill", "cancel"])
@pytest.mark.parametrize("act", ["end of day", "launch elsewhere", "construct again"])
def test_the_callbacks_of_an_orders_last_event_see_it_done(unraisable, how, act):
    """Inside on_report and on_order of its completing fill or its cancel the order is in history and no longer
    works: an end of day does not cancel it again, another matcher may launch it and it may be constructed
    again."""
    elsewhere = Quiet("AAA", seed=2)
    books = []

    class Acting(Quiet):
        def on_order(self, order, **kw):
            super().on_order(order)
            if order.order_state_int in (7, 9) and not books:
                books.append((dict(self.working), dict(self.history)))
                if act == "end of day":
                    self.eod()
                elif act == "launch elsewhere":
                    elsewhere.launch_order(order)
                else:
                    order.__init__("AAA", **ORDER, order_id="again")

    m = Acting("AAA", seed=1)
    o = TradeInstruction("AAA", **ORDER, order_id="first")
    m.launch_order(o)
    finish(m, o, how)
    done = 7 if how == "fill" else 9
    assert unraisable == [] and books == [({}, {"first": o})]
    if act == "end of day":
        assert m.seen == [5, done] and o.order_state_int == done  # heard once
    elif act == "launch elsewhere":
        assert m.seen == [5, done] and elsewhere.working == {"first": o} and o.order_state_int == 5
    else:
        assert o.order_id == "again" and o.order_state_int == 0 and m.history == {"first": o}
    m.eod()
    assert m.working == {} and len(m.seen) == 2


class EndsTheDayWhenFilled(TradeInstruction):
    """Runs Python code inside the fill of a bound matcher (the watcher reads a subclass's state through its
    attribute): once filled, it ends the day there."""
    matcher = None

    @property
    def order_state_int(self):
        state = super().order_state_int
        if state == 7 and self.matcher:
            self.matcher.eod()
        return state


def test_an_end_of_day_inside_a_bound_fill_does_not_publish_the_filled_order_again():
    s = Bound()
    o = EndsTheDayWhenFilled("AAA", **ORDER, order_id="first")
    o.matcher = s.m
    s.put("launch_order", order=o)
    s.put("realtime", market_data=lite(ask_volume=100.0))
    o.matcher = None
    assert o.order_state_int == 7 and s.m.history == {"first": o} and s.m.working == {}
    assert [sent is o for sent in s.orders] == [True, True] and len(s.reports) == 1  # launch and fill
