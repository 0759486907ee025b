"""The simulated exchange driven from Python: construction, properties, calls, orders, callbacks and reports."""
import copy
import gc
import logging
import math
import pickle
import random
import sys

import pytest

from tramsel.backtest import c_fillsim
from tramsel.base.c_feedcore import c_bars, c_quote, c_tradekit, c_trades

SimMatchEx = c_fillsim.SimMatchEx
Side = c_trades.TransactionSide
BUY, SELL = Side.SIDE_LONG_OPEN, Side.SIDE_SHORT_OPEN


class Bus:
    """An engine that is not the C one: the matcher talks to it through its Python methods."""

    def __init__(self):
        self.calls = []

    def register_handler(self, **kw):
        self.calls.append(("register", kw["topic"], kw["handler"]))

    def unregister_handler(self, **kw):
        self.calls.append(("unregister", kw["topic"], kw["handler"]))

    def put(self, **kw):
        self.calls.append(("put", kw))

    def puts(self, key):
        return [kw[key] for call, *rest in self.calls if call == "put" for kw in rest if key in kw]


class Topics:
    on_order = "orders"
    on_report = "reports"

    @staticmethod
    def launch_order(ticker):
        return "launch." + ticker

    @staticmethod
    def cancel_order(ticker):
        return "cancel." + ticker

    @staticmethod
    def realtime(ticker):
        return "realtime." + ticker


def matcher(cls=SimMatchEx, **kw):
    kw.setdefault("seed", 42)
    return cls("AAA", Bus(), Topics(), **kw)


def order(side=BUY, volume=10.0, limit=10.5, ts=0.0, **kw):
    return c_tradekit.TradeInstruction("AAA", timestamp=ts, side=side, volume=volume, limit_price=limit, **kw)


new_order = order


def lite(bid=10.0, ask=10.2, bid_volume=3.0, ask_volume=4.0, ts=1.0):
    return c_quote.TickDataLite(ticker="AAA", timestamp=ts, last_price=(bid + ask) / 2, bid_price=bid,
                                bid_volume=bid_volume, ask_price=ask, ask_volume=ask_volume)


def trade(price, volume, side=SELL, ts=1.0):
    return c_trades.TransactionData(ticker="AAA", timestamp=ts, price=price, volume=volume, side=int(side))


# ---- construction ----

def test_defaults_and_module():
    m = SimMatchEx("AAA", seed=1)
    assert m.matching_config == {"fee_rate": 0.0, "instant_fill": False, "lag": {"ts": 0.0, "n_transaction": 0},
                                 "hit": {"prob": 1.0, "slippery": 0.0001}, "incremental_order_volume": False}
    assert m.last_price is None and m.timestamp == 0.0 and m.last_transaction_count == 0
    assert m.working == {} and m.history == {} and m.ticker == "AAA" and m.seed == 1
    assert m.random.random() == random.Random(1).random()
    assert c_fillsim.py_random is random
    assert c_fillsim.LOGGER is logging.getLogger("tramsel") and c_fillsim.__test__ == {}
    assert not hasattr(c_fillsim, "__pyx_capi__") and "__pyx_vtable__" in SimMatchEx.__dict__
    assert SimMatchEx.launch_order.__doc__ == "SimMatchEx.launch_order(self, TradeInstruction order, **kwargs)"
    assert isinstance(SimMatchEx("AAA").seed, int)


def test_options_are_converted_and_unknown_keys_ignored():
    m = matcher(fee_rate=1, instant_fill=[0], lag_ts="2.5", lag_n_transaction=3.9, hit_prob="0.5",
                slippery_rate=0, incremental_order_volume="", bogus=object())
    assert m.matching_config == {"fee_rate": 1.0, "instant_fill": True, "lag": {"ts": 2.5, "n_transaction": 3},
                                 "hit": {"prob": 0.5, "slippery": 0.0}, "incremental_order_volume": False}


@pytest.mark.parametrize("args, kw, exc, text", [
    ((), {}, TypeError, "__cinit__() takes at least 1 positional argument (0 given)"),
    (("A", None, None, None, 5), {}, TypeError, "__cinit__() takes at most 4 positional arguments (5 given)"),
    ((b"A",), {}, TypeError, "Argument 'ticker' has incorrect type (expected str, got bytes)"),
    (("A",), {"lag_n_transaction": -1}, OverflowError, "can't convert negative value to uint64_t"),
    (("A",), {"seed": -1}, OverflowError, "can't convert negative value to uint64_t"),
    (("A",), {"hit_prob": "x"}, ValueError, "could not convert string to float: 'x'"),
])
def test_constructor_errors(args, kw, exc, text):
    with pytest.raises(exc) as info:
        SimMatchEx(*args, **kw)
    assert str(info.value) == text


def test_a_half_built_matcher_reached_through_the_collector_is_safe(python_subprocess):
    """Converting an option runs Python code, which finds the object being built among the collector's objects
    and uses it; also when the construction then fails."""
    done = python_subprocess("""
import gc
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_quote import TickDataLite
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionSide

caught = []

def poke(m):
    tick = TickDataLite(ticker="AAA", timestamp=5.0, last_price=1.0, bid_price=1.0, bid_volume=1.0, ask_price=1.1,
                        ask_volume=1.0)
    order = TradeInstruction("AAA", timestamp=0.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0, limit_price=2.0)
    uses = (lambda: m.timestamp, lambda: m.last_price, lambda: m.last_transaction_count, lambda: m.seed,
            lambda: m.matching_config, lambda: m.market_time, lambda: m(market_data=tick), lambda: m.ticker,
            lambda: m.launch_order(order), lambda: m.cancel_order(order_id=1), m.eod, m.clear, m.unregister,
            lambda: setattr(m, "ticker", "AAA"), lambda: setattr(m, "last_price", 3.0), repr)
    for use in uses:
        try:
            use()
        except Exception:
            pass

class Sneaky:
    def __float__(self):
        for obj in gc.get_objects():
            if isinstance(obj, SimMatchEx) and obj.working is None and not any(obj is c for c in caught):
                caught.append(obj)
                poke(obj)
        return 0.0

built = SimMatchEx("AAA", seed=1, fee_rate=Sneaky())
assert len(caught) == 1 and caught[0] is built and built.working == {}
try:
    SimMatchEx("AAA", seed=1, fee_rate=Sneaky(), lag_n_transaction=-1)
except OverflowError:
    pass
half = caught[1]
poke(half)
half.working = half.history = {}
half.launch_order(TradeInstruction("AAA", timestamp=0.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0,
                                   limit_price=2.0))
print(len(caught), half.timestamp, half.last_price, len(half.working))
del caught, half
gc.collect()
""")
    assert (done.returncode, done.stdout) == (0, "2 0.0 3.0 1\n"), done.stderr  # clear() reset the clock


def test_copy_and_pickle_are_refused():
    m = matcher()
    for attempt in (lambda: copy.copy(m), lambda: pickle.dumps(m), lambda: m.__setstate__(None)):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()


# ---- properties ----

def test_properties_read_and_write_the_state():
    m = matcher()
    m.timestamp = "5"
    m.last_price = 3
    m.last_transaction_count = 7
    assert (m.timestamp, m.last_price, m.last_transaction_count) == (5.0, 3.0, 7)
    m.last_price = None
    assert m.last_price is None
    m.seed = 9
    assert m.seed == 9 and m.random.random() == random.Random(9).random()
    for name in ("timestamp", "last_price", "last_transaction_count", "seed"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(m, name)
    m.msgbus = m.topic_set = m.random = 1
    del m.msgbus, m.ticker
    assert m.msgbus is None and m.ticker is None
    with pytest.raises(AttributeError):
        m.matching_config = {}


@pytest.mark.parametrize("name, value, text", [("ticker", 1, "Expected str, got int"),
                                               ("working", [], "Expected dict, got list"),
                                               ("history", "x", "Expected dict, got str")])
def test_typed_properties_refuse_other_types(name, value, text):
    with pytest.raises(TypeError, match=text):
        setattr(matcher(), name, value)


def test_an_order_of_another_ticker_is_refused_and_changes_nothing():
    m = matcher()
    other = c_tradekit.TradeInstruction("BBB", timestamp=0.0, side=BUY, volume=1.0, limit_price=11.0)
    for launch in (m.launch_order, lambda o: m(order=o)):
        with pytest.raises(ValueError) as info:
            launch(other)
        assert str(info.value) == f"Invalid instruction {other}, ticker 'BBB' is not the matcher's ticker 'AAA'"
    assert other.order_state_int == 0 and not hasattr(other, "transaction_count_at_placement")
    assert m.working == {} and m.history == {} and m.msgbus.calls == []
    m.launch_order(order())  # its own ticker still goes
    assert len(m.working) == 1


def test_market_data_of_another_ticker_is_ignored():
    m = matcher(incremental_order_volume=True)
    o = order(volume=100.0)
    m.launch_order(o)
    for record in (c_quote.TickDataLite(ticker="BBB", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                        ask_price=10.2, ask_volume=4.0),
                   c_trades.TransactionData(ticker="BBB", timestamp=2.0, price=10.0, volume=1.0, side=int(SELL)),
                   c_trades.OrderData(ticker="AAAA", timestamp=3.0, price=10.0, volume=1.0, side=int(SELL))):
        m(market_data=record)
    assert (m.timestamp, m.last_price, m.last_transaction_count) == (0.0, None, 0)
    assert o.filled_volume == 0.0 and o.fills == {}
    m(market_data=trade(10.0, 1.0))
    assert o.filled_volume == 1.0 and m.last_transaction_count == 1


def test_the_ticker_check_follows_the_ticker_and_none_takes_every_ticker():
    m = SimMatchEx(None, Bus(), Topics(), seed=1)
    a, b = order(), c_tradekit.TradeInstruction("BBB", timestamp=0.0, side=BUY, volume=1.0, limit_price=11.0)
    m.launch_order(a)
    m.launch_order(b)
    m(market_data=c_quote.TickDataLite(ticker="BBB", timestamp=1.0, last_price=10.1, bid_price=10.0, bid_volume=3.0,
                                       ask_price=10.2, ask_volume=4.0))
    assert a.filled_volume == 0.0 and b.filled_volume == 1.0  # one stream, each order from its own ticker
    m.cancel_order(a)  # a matcher takes a ticker only while no order of another works
    m.ticker = "BBB"
    with pytest.raises(ValueError, match="ticker 'AAA' is not the matcher's ticker 'BBB'"):
        m.launch_order(order())
    m.launch_order(c_tradekit.TradeInstruction("BBB", timestamp=0.0, side=BUY, volume=1.0, limit_price=11.0))
    del m.ticker
    m.launch_order(order())


def test_the_ticker_is_not_changed_while_orders_of_another_ticker_work():
    m = matcher(incremental_order_volume=True)
    o = order(volume=100.0)
    m.launch_order(o)
    for ticker in ("BBB", "AA"):
        with pytest.raises(ValueError) as info:
            m.ticker = ticker
        assert str(info.value) == (f"Cannot change the ticker of SimMatchEx to '{ticker}' while orders of another "
                                   "ticker work: a matcher fills orders of its own ticker only")
    assert m.ticker == "AAA"
    m(market_data=c_trades.TransactionData(ticker="BBB", timestamp=1.0, price=10.0, volume=1.0, side=int(SELL)))
    assert o.filled_volume == 0.0
    m.ticker = "AAA"  # the same ticker, and None (every ticker), take the orders that work
    m.ticker = None
    m.launch_order(c_tradekit.TradeInstruction("BBB", timestamp=0.0, side=BUY, volume=1.0, limit_price=11.0))
    with pytest.raises(ValueError):
        m.ticker = "AAA"
    m.eod()
    m.ticker = "BBB"  # nothing works any more
    assert m.ticker == "BBB"


def test_an_order_whose_ticker_changes_while_it_works_is_not_filled():
    m = matcher()
    o = order(volume=100.0)
    m.launch_order(o)
    o.ticker = "BBB"
    m(market_data=trade(10.0, 5.0))
    m(market_data=lite(ts=2.0))
    assert o.filled_volume == 0.0 and o.fills == {}
    o.ticker = "AAA"
    m(market_data=trade(10.0, 5.0, ts=3.0))
    assert o.filled_volume == 5.0


def test_a_ticker_from_another_string_pool_is_the_same_ticker():
    """Records point at their ticker's interned text, and shared-memory records at another pool's copy."""
    from tramsel.base import c_memproto
    m = matcher()
    o = order(volume=100.0)
    m.launch_order(o)
    m(market_data=lite())  # a heap record first
    with c_memproto.MD_SHARED:
        shared = lite(ts=2.0)
    m(market_data=shared)
    assert o.filled_volume == 8.0 and m.timestamp == 2.0


def test_market_time_follows_the_matcher_clock():
    m = matcher()
    m(market_data=lite(ts=86400.0 * 365 + 3661.5))
    assert m.market_time.strftime("%Y-%m-%d %H:%M:%S") == "1971-01-01 01:01:01"


# ---- call ----

def test_call_dispatches_orders_by_type_then_market_data():
    m = matcher()
    o = order()
    m(order=o, market_data=lite(ask=10.4))
    assert o.order_state_int == 6 and o.filled_volume == 4.0  # launched first, then filled
    cancel = order(order_id=o.order_id, order_type=1)
    m(order=cancel)
    assert o.order_state_int == 9 and o.order_id in m.history
    with pytest.raises(ValueError, match="Invalid order <TradeInstruction>"):
        m(order=order(order_type=3))
    assert m(unknown=1, other=2) is None


@pytest.mark.parametrize("args, kw, exc, text", [
    ((1,), {}, TypeError, r"__call__\(\) takes exactly 0 positional arguments \(1 given\)"),
    ((), {"market_data": 5}, TypeError, r"Argument 'market_data' has incorrect type \(expected MarketData, got int\)"),
    ((), {"market_data": c_quote.TickDataLite.__new__(c_quote.TickDataLite)}, RuntimeError, "has no record"),
])
def test_call_errors(args, kw, exc, text):
    with pytest.raises(exc, match=text):
        matcher()(*args, **kw)


def test_a_subclass_is_called_fast_and_still_honours_a_call_set_later():
    calls = []

    class Sub(SimMatchEx):
        pass

    m = Sub("AAA", Bus(), Topics(), seed=1)
    assert Sub.__flags__ & (1 << 11)  # the vectorcall flag, which Python 3.11 does not pass on to subclasses
    m(market_data=lite())

    def replaced(self, **kw):
        calls.append(sorted(kw))
        return SimMatchEx.__call__(self, **kw)

    Sub.__call__ = replaced
    m(market_data=lite(ts=2.0))
    assert calls == [["market_data"]] and m.timestamp == 2.0  # the replacement ran, and the original through it
    del Sub.__call__
    m(market_data=lite(ts=3.0))
    assert len(calls) == 1 and m.timestamp == 3.0

    class Own(SimMatchEx):
        def __call__(self, **kw):
            calls.append("own")

    Own("AAA", Bus(), Topics(), seed=1)(market_data=lite())
    assert calls[-1] == "own"


def test_subclass_overrides_are_reached_through_the_call():
    seen = []

    class Mine(SimMatchEx):
        def launch_order(self, order, **kw):
            seen.append(order)

    o = order()
    Mine("AAA", Bus(), Topics())(order=o)
    assert seen == [o] and o.order_state_int == 0


# ---- orders ----

def test_launch_refuses_ids_in_working_or_history(caplog):
    m = matcher()
    o = order(order_id="X")
    m.launch_order(o, extra=1)
    assert o.transaction_count_at_placement == 0 and m.working == {"X": o}
    with pytest.raises(ValueError, match="Invalid instruction .*, OrderId already in working or history"):
        m.launch_order(order(order_id="X"))
    m.cancel_order(order_id="X")
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        m.launch_order(order(order_id="X"))  # the matcher itself would take it again
    wrong = (r"Argument 'order' has incorrect type "
             r"\(expected TradeInstruction, got tramsel.base.c_feedcore.c_quote.TickDataLite\)")
    with pytest.raises(TypeError, match=wrong):
        m.launch_order(lite())
    with pytest.raises(AttributeError):
        m.launch_order(None)


def test_market_order_warns_and_launches(caplog):
    m = matcher()
    o = order(limit=None)
    text = f"order {o} does not have a valid limit price!"
    with caplog.at_level(logging.WARNING, logger="tramsel"):
        m.launch_order(o)
    assert caplog.records[-1].getMessage() == text
    assert o.order_state_int == 5


def test_cancel_logs_success_and_failure(caplog):
    m = matcher()
    o = order(order_id=7)
    m.launch_order(o)
    m(market_data=lite(ts=3600.0, ask=11.0))
    with caplog.at_level(logging.INFO, logger="tramsel"):
        assert m.cancel_order(o) is None
        assert m.cancel_order(order_id=8, extra=1) is None
    assert [r.getMessage() for r in caplog.records[-2:]] == [
        "[1970-01-01 01:00:00] Sim-canceled SIDE_LONG_OPEN AAA order!",
        "[1970-01-01 01:00:00] failed to cancel 8 order!"]
    assert o.order_state_int == 9 and o.ts_canceled == 3600.0 and m.history == {7: o}
    with pytest.raises(ValueError, match="Must assign a order or order_id to cancel order"):
        m.cancel_order()


def test_deleted_working_dict():
    m = matcher()
    del m.working
    assert m.working is None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        m.launch_order(order())


def test_working_none_stops_the_callback_which_reports_the_error(unraisable):
    m = matcher()
    o = order()
    m.launch_order(o)
    m.working = None
    m(market_data=lite(ask=10.1, ask_volume=100))
    assert o.order_state_int == 7 and len(o.fills) == 1  # the report was stored before the pop failed
    assert m.history == {}
    [(error, where)] = unraisable
    assert type(error) is AttributeError and str(error) == "'NoneType' object has no attribute 'pop'" and where is m


def test_eod_and_clear():
    m = matcher()
    orders = [order() for _ in range(3)]
    for o in orders:
        m.launch_order(o)
    m.eod()
    assert all(o.order_state_int == 9 for o in orders) and m.working == {} and len(m.history) == 3
    m(market_data=lite(ts=5.0))
    m.clear()
    assert (m.working, m.history, m.last_price, m.timestamp) == ({}, {}, None, 0.0)
    del m.history
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'clear'"):
        m.clear()
    with pytest.raises(TypeError, match=r"eod\(\) takes exactly 0 positional arguments \(1 given\)"):
        m.eod(1)
    with pytest.raises(TypeError, match=r"clear\(\) got an unexpected keyword argument 'x'"):
        m.clear(x=1)


# ---- prices ----

@pytest.mark.parametrize("prices, sign, best, worst", [
    ((1.0, None, math.nan, 2.0), 1, 1.0, 2.0),
    ((1.0, None, math.nan, 2.0), -1, 2.0, 1.0),
    ((math.inf, 3, 4), 1, 3.0, 4.0),
    ((None, 7.0), 0, 7.0, 7.0),
])
def test_best_and_worst_price(prices, sign, best, worst):
    side = type("S", (), {"sign": sign})()
    assert SimMatchEx.best_price(*prices, side=side) == best
    assert SimMatchEx.worst_price(*prices, side=side) == worst


@pytest.mark.parametrize("prices, kw, exc, text", [
    ((1.0, 2.0), {"side": Side.SIDE_NEUTRAL_OPEN}, ValueError, f"Invalid side {Side.SIDE_NEUTRAL_OPEN}!"),
    ((None, math.nan), {"side": BUY}, ValueError, "No valid prices provided"),
    ((1.0,), {}, TypeError, "best_price() needs keyword-only argument side"),
    (("4.5",), {"side": BUY}, TypeError, "must be real number, not str"),
])
def test_price_errors(prices, kw, exc, text):
    with pytest.raises(exc) as info:
        SimMatchEx.best_price(*prices, **kw)
    assert str(info.value) == text


# ---- callback and reports ----

def test_fills_move_the_order_and_keep_independent_report_copies():
    m = matcher(fee_rate=0.001)
    o = order(volume=6.0, limit=10.5)
    m.launch_order(o)
    m(market_data=lite(ask=10.2, ask_volume=4.0))
    assert o.order_id in m.working and o.order_state_int == 6
    first = list(o.fills.values())[0]
    m(market_data=lite(ask=10.3, ask_volume=4.0, ts=2.0))
    assert o.order_state_int == 7 and m.history == {o.order_id: o} and m.working == {}
    reports = list(o.fills.values())
    assert len(reports) == 2 and reports[0] is first and reports[0].volume == 4.0 and reports[1].volume == 2.0
    assert [r.trade_id for r in reports] == list(o.fills)
    assert first.price == pytest.approx(10.2 * 1.0001) and first.fee == pytest.approx(first.notional * 0.001)
    assert first.timestamp == 1.0 and first.order_id == o.order_id and first.owner
    bus = m.msgbus
    assert [type(x).__name__ for x in bus.puts("report")] == ["TradeReport"] * 2
    assert bus.puts("report")[0] is first
    # on_order for the launch and after each report
    assert len(bus.puts("order")) == 3


def test_history_is_filled_before_on_report_runs():
    states = []

    class Watch(SimMatchEx):
        def on_report(self, report, **kw):
            states.append((report.order_id in self.history, report.order_id in self.working))

        def on_order(self, order, **kw):
            pass

    m = matcher(Watch)
    o = order(volume=1.0)
    m.launch_order(o)
    m(market_data=lite())
    assert states == [(True, False)]


def test_a_raising_callback_is_reported_and_the_matcher_carries_on(unraisable):
    class Boom(SimMatchEx):
        def on_order(self, order, **kw):
            raise RuntimeError("boom")

    m = matcher(Boom)
    o = order()
    try:
        raise KeyError("pending")
    except KeyError:
        m.launch_order(o)
        m(market_data=lite())
        assert isinstance(sys.exc_info()[1], KeyError)  # the handled exception is left as it was
    assert len(o.fills) == 1 and o.order_id in m.working
    assert [(type(e), str(e), where) for e, where in unraisable] == [(RuntimeError, "boom", m)] * 2  # launch, fill
    frames = []
    tb = unraisable[1][0].__traceback__
    while tb:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "on_order" and "tramsel.backtest.c_fillsim.c_fillsim_callback" in frames


class Reporting(SimMatchEx):
    def on_report(self, report, **kw):
        raise ValueError("ledger full")

    def on_order(self, order, **kw):
        pass


def failing_copy(self):
    raise MemoryError("no copy")


@pytest.mark.parametrize("case, error, text", [
    ("on_report", ValueError, "ledger full"),
    ("__copy__", MemoryError, "no copy"),
    ("history", TypeError, "'NoneType' object is not subscriptable"),
])
def test_errors_in_the_callback_reach_the_unraisable_hook(unraisable, monkeypatch, case, error, text):
    m = matcher(Reporting) if case == "on_report" else matcher()
    if case == "__copy__":
        monkeypatch.setattr(c_tradekit.TradeReport, "__copy__", failing_copy)
    o = order(volume=4.0)
    m.launch_order(o)
    if case == "history":
        m.history = None
    m(market_data=lite())
    assert [(type(e), str(e), where) for e, where in unraisable] == [(error, text, m)]
    assert o.order_state_int == 7 and m.timestamp == 1.0  # the matcher went on as if the callback had succeeded
    assert len(o.fills) == (0 if case == "__copy__" else 1)


def test_the_default_hook_prints_a_callback_error_with_its_traceback(python_subprocess):
    done = python_subprocess("""
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_quote import TickDataLite
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionSide

class Ledger(SimMatchEx):
    def on_report(self, report, **kw):
        raise ValueError("ledger full")

    def on_order(self, order, **kw):
        pass

m = Ledger("AAA", seed=1)
o = TradeInstruction("AAA", timestamp=0.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0, limit_price=11.0)
m.launch_order(o)
m(market_data=TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.0, bid_price=9.9, bid_volume=1.0,
                           ask_price=10.0, ask_volume=5.0))
print("carried on", o.order_state_int)
""")
    assert done.returncode == 0 and done.stdout == "carried on 7\n"
    assert "Exception ignored in: <__main__.Ledger object" in done.stderr
    assert "Traceback (most recent call last):" in done.stderr and ", in on_report\n" in done.stderr
    assert done.stderr.rstrip().endswith("ValueError: ledger full")


def test_the_borrowing_report_wrapper_is_reused_only_as_new(unraisable):
    """The report copies come from a wrapper that is kept between fills; one that someone reached through the
    collector and changed must not pass its attributes on."""
    class Spoiler(SimMatchEx):
        def on_report(self, report, **kw):
            assert report.__dict__ == {} and report.owner
            for obj in gc.get_objects():
                if type(obj) is c_tradekit.TradeReport and obj is not report and "<TradeReport>(Uninitialized)" == repr(obj):
                    obj.spoiled = True

        def on_order(self, order, **kw):
            pass

    m = matcher(Spoiler)
    o = order(volume=100.0)
    m.launch_order(o)
    for i in range(4):
        m(market_data=lite(ts=1.0 + i, ask_volume=1.0))
    assert len(o.fills) == 4 and unraisable == []
    assert all(r.__dict__ == {} for r in o.fills.values())


def test_a_borrowing_report_wrapper_constructed_again_meanwhile_keeps_its_own_record(monkeypatch):
    """The kept report comes from the `__copy__` of a wrapper that borrows the matcher's report; a `__copy__` of
    the user's gets hold of that wrapper and constructs it again, over a record of its own."""
    grabbed = []
    copy_of = c_tradekit.TradeReport.__copy__

    def keeping_copy(self):
        result = copy_of(self)
        self.__init__("AAA", timestamp=1.0, price=3.0, volume=2.0, side=BUY, order_id=7)
        grabbed.append(self)
        return result

    monkeypatch.setattr(c_tradekit.TradeReport, "__copy__", keeping_copy)
    m = matcher()
    o = order(volume=100.0)
    m.launch_order(o)
    m(market_data=lite())
    assert len(grabbed) == 1 and grabbed[0].owner
    assert (grabbed[0].volume, grabbed[0].price) == (2.0, 3.0)
    assert [(r.volume, r.price) for r in o.fills.values()] == [(4.0, pytest.approx(10.2 * 1.0001))]


def test_cancel_of_an_order_missing_from_working_still_records_history():
    m = matcher()
    o = order()
    m.launch_order(o)
    m.working.clear()
    m.eod()
    assert m.history == {o.order_id: o}


def test_on_report_forwards_its_keywords_and_refuses_a_topic():
    m = matcher()
    m.on_report("r", extra=1)
    assert m.msgbus.calls[-1] == ("put", {"topic": "reports", "report": "r", "extra": 1})
    with pytest.raises(TypeError, match="function\\(\\) got multiple values for keyword argument 'topic'"):
        m.on_report("r", topic="x")
    m.on_order("o", ignored=1)
    assert m.msgbus.calls[-1] == ("put", {"topic": "orders", "order": "o"})


def test_same_seed_same_fills_and_clear_restarts_them():
    def run(m):
        ids = []
        o = order(volume=100.0, limit=11.0)
        m.launch_order(o)
        for i in range(5):
            m(market_data=lite(ts=1.0 + i, ask_volume=1.0))
        ids = list(o.fills)
        return ids

    a, b = matcher(seed=77, hit_prob=0.6), matcher(seed=77, hit_prob=0.6)
    first = run(a)
    assert first == run(b) and len(first) >= 1
    a.clear()
    assert run(a) == first


# ---- walks changed by callbacks ----

def test_callbacks_may_launch_and_cancel_while_the_matcher_walks():
    class Busy(SimMatchEx):
        def on_report(self, report, **kw):
            if len(self.extra) < 3:
                o = new_order(limit=11.0)
                self.extra.append(o)
                self.launch_order(o)  # a new order during the fill walk

        def on_order(self, order, **kw):
            if order.order_state_int in (6, 7):
                for other in list(self.working.values()):
                    if other is not order:
                        self.cancel_order(other)  # another working order leaves during the walk

    m = Busy("AAA", Bus(), Topics(), seed=1)
    m.extra = []
    for _ in range(4):
        m.launch_order(order(limit=11.0))
    for i in range(3):
        m(market_data=lite(ts=1.0 + i, ask_volume=1.0))
    assert len(m.extra) == 3 and any(o.order_state_int == 9 for o in m.history.values())
    m.eod()
    assert m.working == {}


def book(side, *levels):
    return {f"{side}_{field}_{i}": value for i, (price, volume) in enumerate(levels, 1)
            for field, value in (("price", price), ("volume", volume))}


SLIP = 1 + 1e-4


@pytest.mark.parametrize("cls, given, again, fill", [
    (c_trades.TransactionData, dict(price=10.0, volume=5.0, side=int(SELL)),
     dict(price=1.0, volume=100.0, side=int(SELL)), (5.0, 10.0 * SLIP)),
    (c_quote.TickData, dict(last_price=10.0, **book("ask", (10.0, 3.0), (10.5, 4.0))),
     dict(last_price=1.0, **book("ask", (1.0, 100.0))), (7.0, 72.0 / 7 * SLIP)),
    (c_quote.TickDataLite, dict(last_price=10.1, bid_price=10.0, bid_volume=3.0, ask_price=10.2, ask_volume=4.0),
     dict(last_price=1.0, bid_price=0.9, bid_volume=100.0, ask_price=1.0, ask_volume=100.0), (4.0, 10.2 * SLIP)),
    (c_bars.BarData, dict(bar_span=60.0, high_price=12.0, low_price=10.0, open_price=10.0, close_price=11.0,
                          volume=10.0, notional=110.0),
     dict(bar_span=60.0, high_price=1.0, low_price=0.5, open_price=1.0, close_price=1.0, volume=1.0, notional=1.0),
     (100.0, 11.0)),
], ids=["trade", "tick", "light tick", "bar"])
def test_the_record_given_is_the_record_that_fills_even_when_a_callback_constructs_it_again(cls, given, again, fill):
    """A fill's callback constructs the market data record being walked again; the orders after it are filled
    from the record as it was given."""
    class Rebuild(SimMatchEx):
        def on_report(self, report, **kw):
            self.fills.append((report.volume, report.price))
            if len(self.fills) == 1:
                self.data.__init__(ticker="AAA", timestamp=1.0, **again)
                self.spare = [cls(ticker="AAA", timestamp=1.0, **again) for _ in range(8)]  # memory reused

        def on_order(self, order, **kw):
            pass

    m = matcher(Rebuild)
    m.fills = []
    orders = [order(volume=100.0, limit=11.0) for _ in range(3)]
    for o in orders:
        m.launch_order(o)
    m.data = cls(ticker="AAA", timestamp=1.0, **given)
    m(market_data=m.data)
    assert len(m.fills) == 3
    for volume, price in m.fills:
        assert volume == fill[0] and price == pytest.approx(fill[1], rel=1e-12)
    assert [o.filled_volume for o in orders] == [fill[0]] * 3


class Collider:
    """A key hashed like the order id 5 whose comparison, at its `at`-th call, replaces the matcher's dict
    `field` (freeing it when nothing else holds it) and makes a new dict {5: <its order>}, which takes its
    memory; {5: "x"} when `x` is true."""

    def __init__(self, m, field, at=1, x=True):
        self.m, self.field, self.at, self.calls, self.made = m, field, at, 0, []
        self.order = order(order_id=5)
        self.value = "x" if x else self.order

    def __hash__(self):
        return 5

    def __eq__(self, other):
        self.calls += 1
        if self.calls == self.at:
            setattr(self.m, self.field, {})
            self.made.append({5: self.value})
        return False


def launched(m, c):
    m.launch_order(c.order)


def swap_then(field, act):
    def run(m, c):
        m.launch_order(c.order)
        setattr(m, field, {c: None})
        act(m, c)
    return run


# Each case: the dict the collider sits in, at which comparison it strikes, what runs, whether the new dict maps
# 5 to the order itself (where a search in the freed dict would find it there) and the order's state after.
@pytest.mark.parametrize("field, at, run, holds_order, state", [
    ("working", 1, launched, True, 5),  # launch_order's search of working
    ("working", 2, launched, False, 5),  # the watcher's insertion into working
    ("working", 1, swap_then("working", lambda m, c: m.eod()), False, 9),  # the watcher's pop from working
    ("history", 1, swap_then("history", lambda m, c: m.eod()), False, 9),  # the watcher's insertion into history
    ("working", 1, swap_then("working", lambda m, c: m.cancel_order(order_id=5)), True, 5),  # cancel_order's search
], ids=["launch search", "launch insertion", "retire pop", "retire insertion", "cancel search"])
def test_an_id_comparison_that_replaces_working_or_history_leaves_other_dicts_alone(field, at, run, holds_order,
                                                                                    state):
    m = matcher()
    c = Collider(m, field, at, x=not holds_order)
    if run is launched:
        m.working = {c: None}
    run(m, c)
    assert c.calls >= 1 and len(c.made) == 1 and c.made[0][5] is c.value and len(c.made[0]) == 1
    assert c.order.order_state_int == state


def test_clear_reads_history_after_emptying_working():
    """Emptying `working` drops the orders, whose finalizers may replace `history`."""
    class Dropping(c_tradekit.TradeInstruction):
        def __del__(self):
            self.m.history = {}
            self.made.append({5: "x"})  # takes the memory of the history dict freed just before

    class Quiet(SimMatchEx):
        def on_order(self, order, **kw):
            pass

    m = matcher(Quiet)
    made = []
    o = Dropping("AAA", timestamp=0.0, side=BUY, volume=1.0, limit_price=11.0, order_id=5)
    o.m, o.made = m, made
    m.launch_order(o)
    m.history["old"] = 1
    del o
    m.clear()
    assert made == [{5: "x"}] and m.working == {} and m.history == {}


def test_end_of_day_callbacks_may_launch():
    class Relaunch(SimMatchEx):
        def on_order(self, order, **kw):
            if order.order_state_int == 9 and len(self.history) < 4:
                self.launch_order(new_order())

    m = Relaunch("AAA", Bus(), Topics(), seed=1)
    for _ in range(3):
        m.launch_order(order())
    m.eod()
    assert len(m.working) == 3


CLEAR_WHILE_AN_ORDER_ENDS_THE_DAY = """
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionSide

class Quiet(SimMatchEx):
    def on_order(self, order, **kw):
        pass

class EndsTheDay(TradeInstruction):
    def __del__(self):
        m.eod()

def order(cls=TradeInstruction):
    return cls("AAA", timestamp=0.0, side=TransactionSide.SIDE_LONG_OPEN, volume=1.0, limit_price=11.0)

m = Quiet("AAA", seed=1)
others = [order(), order()]
for o in others:
    m.launch_order(o)
m.launch_order(order(EndsTheDay))  # the newest: its reference is dropped first
m.working.clear()
m.clear()
print([o.order_state_int for o in others], m.working, m.history)
"""


def test_clear_drops_orders_whose_finalizers_end_the_day(python_subprocess):
    """Clearing drops the last reference to an order whose finalizer ends the day on the same matcher, which
    cancels the orders clear() has not reached yet."""
    done = python_subprocess(CLEAR_WHILE_AN_ORDER_ENDS_THE_DAY)
    assert (done.returncode, done.stdout) == (0, "[5, 5] {} {}\n"), done.stderr  # clear() leaves the records


def test_first_record_may_be_dropped_before_later_fills():
    m = matcher()
    first = lite()
    m(market_data=first)
    del first
    gc.collect()
    o = order()
    m.launch_order(o)
    m(market_data=lite(ts=2.0))
    assert o.filled_volume > 0


# ---- lifetime ----

def test_cycles_through_the_matcher_are_collected():
    freed = []

    class Tracked(SimMatchEx):
        def __del__(self):
            freed.append(True)

    m = matcher(Tracked)
    m.history["self"] = m
    o = order()
    m.launch_order(o)
    del m
    gc.collect()
    assert freed == [True]
    assert o.order_state_int == 5  # freeing the state raises no events

    m = matcher(Tracked)
    o = order()
    o.matcher = m  # a cycle through the order the state holds
    m.launch_order(o)
    m.working.clear()
    del m, o
    gc.collect()
    assert freed == [True, True]


# ---- Python-level registration ----

def test_register_and_unregister_through_python_methods():
    m = matcher()
    bus2 = Bus()
    m.register(None, bus2)
    assert m.msgbus is bus2
    assert bus2.calls == [("register", "launch.AAA", m.launch_order), ("register", "cancel.AAA", m.cancel_order),
                          ("register", "realtime.AAA", m)]
    m.unregister()
    assert [c[0] for c in bus2.calls[3:]] == ["unregister"] * 3
    with pytest.raises(TypeError, match=r"register\(\) takes at most 2 positional arguments \(3 given\)"):
        m.register(1, 2, 3)


DROPPED_DURING_ITS_OWN_LOOKUP = """
from tramsel.backtest.c_fillsim import SimMatchEx

case = CASE
seen = []


class Key(str):
    '''A key of an instance dict that compares like the name being looked up, and meanwhile makes the matcher
    drop its last reference to the object being searched.'''

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if "compared" not in seen:
            seen.append("compared")
            setattr(m, self.field, "".join(["B", "BB"]) if self.field == "ticker" else Plain())
        return False


def key(name, field):
    k = Key("not " + name)
    k.name, k.field = name, field
    return k


class Plain:
    def __del__(self):
        seen.append("gone")

    def put(self, **kw):
        seen.append("put")

    def register_handler(self, **kw):
        seen.append("register")

    on_order = on_report = "topic"

    def launch_order(self, ticker):
        seen.append("topic " + ticker if case == "ticker" else "topic")
        return "t"

    cancel_order = realtime = launch_order


class Engine(Plain):
    def __del__(self):
        seen.append("engine gone")


class Topics(Plain):
    def __del__(self):
        seen.append("topics gone")


m = SimMatchEx("".join(["A", "AA"]), Engine(), Topics(), seed=1)  # a ticker that only the matcher holds
if case == "on_order":
    m.msgbus.__dict__[key("put", "msgbus")] = 1
    m.on_order("o")
elif case == "on_report":
    m.msgbus.__dict__[key("put", "msgbus")] = 1
    m.on_report("r")
elif case == "register":
    m.msgbus.__dict__[key("register_handler", "msgbus")] = 1
    m.register()
else:
    m.topic_set.__dict__[key("launch_order", case)] = 1
    m.register()
print(" ".join(seen))
"""


@pytest.mark.parametrize("case, seen", [
    ("on_order", "compared put engine gone"),
    ("on_report", "compared put engine gone"),
    ("register", "topic topic topic compared register engine gone register register"),
    ("topic_set", "compared topic topics gone topic topic register register register"),
    ("ticker", "compared topic AAA topic BBB topic BBB register register register"),
])
def test_an_engine_topic_set_or_ticker_dropped_during_a_method_lookup_is_held_through_the_call(
        python_subprocess, case, seen):
    """Looking a method up compares the keys of the object's instance dict; a key's comparison may make the
    matcher drop its last reference to that object (or to the ticker it passes), which must still be alive
    when the method is called."""
    done = python_subprocess(DROPPED_DURING_ITS_OWN_LOOKUP.replace("CASE", repr(case)))
    assert (done.returncode, done.stdout) == (0, seen + "\n"), done.stderr


def test_random_reentrant_sequences_keep_the_books_consistent():
    """Callbacks that launch, cancel, clear and end the day at random, while the matcher walks its lists."""
    rng = random.Random(11)

    class Chaos(SimMatchEx):
        def act(self):
            roll = rng.random()
            if roll < 0.25:
                self.launch_order(new_order(side=rng.choice((BUY, SELL)), volume=float(rng.randint(1, 5)),
                                            limit=rng.choice((None, 9.9, 10.0, 10.2, 10.4))))
            elif roll < 0.45 and self.working:
                self.cancel_order(rng.choice(list(self.working.values())))
            elif roll < 0.47:
                self.eod()
            elif roll < 0.48:
                self.clear()

        def on_order(self, order, **kw):
            self.act()

        def on_report(self, report, **kw):
            self.act()

    m = Chaos("AAA", Bus(), Topics(), seed=3, instant_fill=True, hit_prob=0.9)
    for step in range(1500):
        m.act()
        m(market_data=lite(ts=float(step), ask=rng.choice((10.1, 10.2, 10.3)), ask_volume=rng.choice((0.0, 2.0))))
    m.eod()
    assert m.working == {}
    for o in m.history.values():
        assert o.order_state_int in (7, 9) and 0.0 <= o.filled_volume <= o.volume
        assert abs(sum(r.volume for r in o.fills.values()) - o.filled_volume) < 1e-9
