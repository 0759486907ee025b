"""What the matcher's fills come to: which orders a record fills when one matcher takes every ticker and at what
price such a matcher fills at launch, orders with fractional volumes that end filled, and reports that stay each
fill's own however the callbacks nest."""
import random
import sys

import pytest

from msgbus.capi import c_busloop
from tramsel.backtest import c_fillsim
from tramsel.base.c_feedcore import c_bars, c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

SimMatchEx = c_fillsim.SimMatchEx
BUY, SELL = c_trades.TransactionSide.SIDE_LONG_OPEN, c_trades.TransactionSide.SIDE_SHORT_OPEN
SLIP = 1.0001  # the default slippery rate, against a buy


class Quiet:
    """An engine stand-in for an unbound matcher: what it is told goes nowhere."""

    def put(self, **kw):
        pass


class Recorder(SimMatchEx):
    """Keeps what on_report is given."""

    def on_report(self, report, **kw):
        self.heard.append(report)

    def on_order(self, order, **kw):
        pass


def matcher(ticker="AAA", cls=Recorder, **kw):
    m = cls(ticker, Quiet(), c_busbridge.TopicSet(), seed=42, **kw)
    m.heard = []
    return m


def buy(ticker="AAA", volume=10.0, limit=11.0, side=BUY):
    return c_tradekit.TradeInstruction(ticker, timestamp=0.0, side=side, volume=volume, limit_price=limit)


def book(side, *levels):
    return {f"{side}_{field}_{i}": value for i, (price, volume) in enumerate(levels, 1)
            for field, value in (("price", price), ("volume", volume))}


# Records that fill a buy limited at 11 (at 10.0 before slippage, up to 1000 of it) and no sell limited at 12.
def offering(kind, ticker, ts=1.0, volume=1000.0, price=10.0):
    if kind == "trade":
        return c_trades.TransactionData(ticker=ticker, timestamp=ts, price=price, volume=volume, side=int(SELL))
    if kind == "order flow":
        return c_trades.OrderData(ticker=ticker, timestamp=ts, price=price, volume=volume, side=int(SELL))
    if kind == "light tick":
        return c_quote.TickDataLite(ticker=ticker, timestamp=ts, last_price=price, bid_price=price - 0.1,
                                    bid_volume=volume, ask_price=price, ask_volume=volume)
    if kind == "tick":
        return c_quote.TickData(ticker=ticker, timestamp=ts, last_price=price,
                                **book("ask", (price, volume)), **book("bid", (price - 0.1, volume)))
    return c_bars.BarData(ticker=ticker, timestamp=ts, bar_span=60.0, high_price=price, low_price=price - 1.0,
                          open_price=price, close_price=price, volume=volume, notional=volume * price)


KINDS = ["trade", "order flow", "light tick", "tick", "bar"]


# ---- one matcher, several tickers ----

@pytest.mark.parametrize("kind", KINDS)
def test_a_matcher_of_every_ticker_fills_each_order_only_from_its_own_tickers_records(kind):
    m = matcher(None, incremental_order_volume=True)
    a, b = buy("AAA"), buy("BBB")
    m.launch_order(a)
    m.launch_order(b)
    m(market_data=offering(kind, "AAA", price=10.0))
    assert (a.order_state_int, b.order_state_int, b.fills) == (7, 5, {})
    assert [(r.ticker, r.order_id) for r in m.heard] == [("AAA", a.order_id)]
    m(market_data=offering(kind, "BBB", ts=2.0, price=9.0))
    assert b.order_state_int == 7 and m.working == {}
    assert [r.price for r in b.fills.values()] == [pytest.approx(9.0 * SLIP)]


def test_an_instant_fill_takes_only_a_last_price_of_the_orders_own_ticker():
    """Market buys, which an instant fill fills at the last price, and which sell-side trades do not fill."""
    m = matcher(None, instant_fill=True, slippery_rate=0.0)
    m(market_data=offering("trade", "AAA", volume=1.0, price=10.0))
    other, own = buy("BBB", limit=float("nan")), buy("AAA", limit=float("nan"))
    m.launch_order(other)
    m.launch_order(own)
    assert (other.order_state_int, own.order_state_int) == (5, 7)
    assert [(r.ticker, r.price) for r in m.heard] == [("AAA", 10.0)]
    m(market_data=offering("trade", "BBB", ts=2.0, volume=1.0, price=10.5))
    late = buy("BBB", limit=float("nan"))
    m.launch_order(late)
    assert (late.order_state_int, other.order_state_int) == (7, 5)
    assert [(r.ticker, r.price) for r in late.fills.values()] == [("BBB", 10.5)]


# Streams fed to an instant-fill matcher of every ticker, then the orders it launches: (ticker, limit) and the
# state and fill price each gets (None: no fill). A stream step is a record (ticker, price), a change of the
# matcher's ticker ("ticker", ticker or None) or a last price set by hand ("last_price", price). Prices are unslipped.
NAN = float("nan")
INSTANT_CASES = [
    # a limit order fills at its limit whatever ticker came last, or none
    ([("BBB", 20.0)], [("AAA", 10.0)], [(7, 10.0)]),
    ([], [("AAA", 10.0)], [(7, 10.0)]),
    # an order without a limit at the last price of its own ticker, while one has come
    ([("AAA", 10.0), ("BBB", 20.0)], [("AAA", NAN), ("BBB", NAN), ("CCC", NAN)], [(7, 10.0), (7, 20.0), (5, None)]),
    ([("AAA", 10.0), ("BBB", 20.0), ("AAA", 11.0), ("CCC", 30.0), ("BBB", 21.0), ("CCC", 31.0)],
     [("AAA", NAN), ("BBB", NAN), ("CCC", NAN)], [(7, 11.0), (7, 21.0), (7, 31.0)]),
    # whichever tickers the matcher takes in turn, each ticker's last price stays its own
    ([("AAA", 10.0), ("ticker", "AAA"), ("AAA", 11.0), ("ticker", "BBB"), ("BBB", 21.0), ("ticker", None)],
     [("AAA", NAN), ("BBB", NAN)], [(7, 11.0), (7, 21.0)]),
    ([("AAA", 10.0), ("ticker", "BBB"), ("BBB", 20.0), ("ticker", "CCC"), ("CCC", 30.0), ("ticker", None)],
     [("AAA", NAN), ("BBB", NAN), ("CCC", NAN)], [(7, 10.0), (7, 20.0), (7, 30.0)]),
    ([("ticker", "AAA"), ("AAA", 10.0), ("ticker", "BBB"), ("ticker", None), ("CCC", 30.0)],
     [("AAA", NAN), ("BBB", NAN)], [(7, 10.0), (5, None)]),
    # a last price set by hand is that of the latest record's ticker, and before any record no ticker's
    ([("last_price", 5.0)], [("AAA", NAN), ("AAA", 10.0)], [(5, None), (7, 10.0)]),
    ([("AAA", 10.0), ("last_price", 5.0), ("BBB", 20.0)], [("AAA", NAN), ("BBB", NAN)], [(7, 5.0), (7, 20.0)]),
    # taking one ticker takes its last price, or none: never the price of the ticker taken before
    ([("ticker", "AAA"), ("AAA", 10.0), ("ticker", "BBB")], [("BBB", NAN)], [(5, None)]),
    ([("ticker", "AAA"), ("AAA", 10.0), ("ticker", "BBB"), ("BBB", 200.0), ("ticker", "AAA")], [("AAA", NAN)],
     [(7, 10.0)]),
    ([("AAA", 10.0), ("BBB", 20.0), ("ticker", "AAA")], [("AAA", NAN)], [(7, 10.0)]),
    ([("AAA", 10.0), ("ticker", "BBB"), ("ticker", None)], [("AAA", NAN), ("BBB", NAN)], [(7, 10.0), (5, None)]),
    # a last price set by hand in a matcher of one ticker is that ticker's, and comes back with it
    ([("ticker", "AAA"), ("last_price", 5.0), ("ticker", None)], [("AAA", NAN)], [(7, 5.0)]),
    ([("ticker", "AAA"), ("last_price", 5.0), ("ticker", "BBB"), ("ticker", "AAA")], [("AAA", NAN)], [(7, 5.0)]),
    ([("ticker", "AAA"), ("AAA", 10.0), ("last_price", 5.0), ("ticker", "BBB"), ("BBB", 20.0), ("ticker", "AAA")],
     [("AAA", NAN)], [(7, 5.0)]),
    ([("AAA", 10.0), ("ticker", "BBB"), ("last_price", 7.0), ("ticker", None)], [("AAA", NAN), ("BBB", NAN)],
     [(7, 10.0), (7, 7.0)]),
]


@pytest.mark.parametrize("stream, orders, expected", INSTANT_CASES)
def test_an_instant_fill_in_a_matcher_of_every_ticker_fills_at_the_orders_own_tickers_price(stream, orders,
                                                                                          expected):
    m = matcher(None, instant_fill=True, slippery_rate=0.0)
    for ts, (ticker, price) in enumerate(stream, 1):
        if ticker == "ticker":
            if price is None:
                del m.ticker
            else:
                m.ticker = price
        elif ticker == "last_price":
            m.last_price = price
        else:
            m(market_data=offering("trade", ticker, ts=float(ts), volume=1.0, price=price))
    launched = [buy(ticker, limit=limit) for ticker, limit in orders]
    for o in launched:
        m.launch_order(o)
    assert [(o.order_state_int, next(iter(o.fills.values())).price if o.fills else None) for o in launched] == \
        expected


def test_in_a_mixed_stream_an_instant_market_order_fills_at_its_tickers_last_price_whatever_came_last():
    """Each market buy launched between records fills at once, as in a matcher of its own ticker fed the records
    that the matcher of every ticker took; a ticker's price survives the matcher taking one ticker, or one after
    another, for a while, and clear() forgets it."""
    rng = random.Random(11)
    every = matcher(None, instant_fill=True, slippery_rate=0.0)
    own = {t: matcher(t, instant_fill=True, slippery_rate=0.0) for t in ("AAA", "BBB", "CCC")}
    for ts in range(1, 400):
        if rng.random() < 0.1:
            every.ticker = rng.choice([None, "AAA", "BBB", "CCC"])
        ticker = rng.choice("ABC") * 3
        record = offering(rng.choice(["trade", "light tick", "tick", "bar"]), ticker, ts=float(ts),
                          price=round(rng.uniform(5, 15), 2))
        every(market_data=record)
        if every.ticker in (None, ticker):
            own[ticker](market_data=record)
        # (A matcher of one ticker launches that ticker's orders only.)
        ticker = every.ticker or rng.choice("ABC") * 3
        a, b = buy(ticker, volume=1.0, limit=NAN), buy(ticker, volume=1.0, limit=NAN)
        every.launch_order(a)
        own[ticker].launch_order(b)
        assert (a.order_state_int, b.order_state_int) in ((7, 7), (5, 5)), ts
        assert [r.price for r in a.fills.values()] == [r.price for r in b.fills.values()], ts
        if a.order_state_int == 5:  # so that the ticker may change
            every.cancel_order(a)
            own[ticker].cancel_order(b)
    every.ticker = None
    every(market_data=offering("trade", "BBB", ts=300.0, volume=1.0, price=20.0))
    every.ticker = "AAA"
    every(market_data=offering("trade", "AAA", ts=301.0, volume=1.0, price=12.0))
    del every.ticker
    for ticker, price in (("BBB", 20.0), ("AAA", 12.0)):
        o = buy(ticker, volume=1.0, limit=NAN)
        every.launch_order(o)
        assert [r.price for r in o.fills.values()] == [price]
    every.clear()
    o = buy("BBB", volume=1.0, limit=NAN)
    every.launch_order(o)
    assert o.order_state_int == 5


class Silent(SimMatchEx):
    def on_order(self, order, **kw):
        pass

    def on_report(self, report, **kw):
        pass


def trade(ticker, ts, price, side=SELL):
    return c_trades.TransactionData(ticker=ticker, timestamp=ts, price=price, volume=1, side=int(side))


def test_a_matcher_moved_from_ticker_to_ticker_fills_each_at_its_own_last_price():
    m = Silent("AAA", seed=1, instant_fill=True, slippery_rate=0.0)
    m(market_data=trade("AAA", 1.0, 10.0))
    m.ticker = "BBB"
    assert m.last_price is None
    waits = buy("BBB", volume=1.0, limit=NAN)
    m.launch_order(waits)
    assert (waits.order_state_int, waits.fills) == (5, {})  # not at AAA's 10.0
    m.cancel_order(waits)
    m(market_data=trade("BBB", 2.0, 200.0))
    m.ticker = "AAA"
    assert m.last_price == 10.0
    o = buy("AAA", volume=1.0, limit=NAN)
    m.launch_order(o)
    assert [r.price for r in o.fills.values()] == [10.0]
    # The same ticker again changes nothing; a price set by hand is the ticker's and comes back with it.
    m.last_price = 11.0
    m.ticker = "AAA"
    assert m.last_price == 11.0
    m.ticker = "BBB"
    assert m.last_price == 200.0
    m.ticker = "AAA"
    assert m.last_price == 11.0
    # clear() forgets every ticker's price; one set by hand afterwards is again the ticker's.
    m.clear()
    m.ticker = "BBB"
    assert m.last_price is None
    m.ticker = "AAA"
    assert m.last_price is None
    m.last_price = 12.0
    m.ticker = "BBB"
    m.ticker = "AAA"
    assert m.last_price == 12.0
    # A matcher that fills no order at launch keeps only the latest record's price.
    plain = Silent("AAA", seed=1)
    plain(market_data=trade("AAA", 1.0, 10.0))
    plain.ticker = "BBB"
    assert plain.last_price is None


class EveryTicker:
    """The default topics, with one launch, cancel and market-data topic for a matcher of every ticker."""

    def __init__(self):
        self.topics = c_busbridge.TopicSet()
        self.on_order, self.on_report = self.topics.on_order, self.topics.on_report

    def launch_order(self, ticker):
        return self.topics.launch_order(ticker=ticker or "every")

    def cancel_order(self, ticker):
        return self.topics.cancel_order(ticker=ticker or "every")

    def realtime(self, ticker):
        return self.topics.realtime(ticker=ticker or "every")


def test_a_bound_matcher_of_every_ticker_fills_each_order_only_from_its_own_tickers_records():
    engine, topics = c_busloop.EventEngine(capacity=64), EveryTicker()
    reports = []
    engine.register_handler(topic=topics.on_report, handler=lambda **kw: reports.append(kw["report"]))
    m = SimMatchEx(None, engine, topics, seed=42)
    m.register()
    try:
        a, b = buy("AAA"), buy("BBB")
        for o in (a, b):
            engine.put(topic=topics.launch_order(ticker=None), order=o)
        engine.put(topic=topics.realtime(ticker=None), market_data=offering("light tick", "AAA", volume=4.0))
        engine.drain()
        assert (a.filled_volume, b.filled_volume, b.fills) == (4.0, 0.0, {})
        assert [(r.ticker, r.order_id) for r in reports] == [("AAA", a.order_id)]
    finally:
        m.unregister()


def test_a_bound_matcher_of_every_ticker_fills_at_launch_at_the_orders_own_tickers_price():
    engine, topics = c_busloop.EventEngine(capacity=64), EveryTicker()
    m = SimMatchEx(None, engine, topics, seed=42, instant_fill=True, slippery_rate=0.0)
    m.register()
    try:
        for ts, (ticker, price) in enumerate([("AAA", 10.0), ("BBB", 20.0)], 1):
            engine.put(topic=topics.realtime(ticker=None),
                       market_data=offering("trade", ticker, ts=float(ts), volume=1.0, price=price))
        orders = [buy("AAA", limit=9.0), buy("AAA", limit=NAN), buy("BBB", limit=NAN), buy("CCC", limit=NAN)]
        for o in orders:
            engine.put(topic=topics.launch_order(ticker=None), order=o)
        engine.drain()
        assert [(o.order_state_int, [r.price for r in o.fills.values()]) for o in orders] == \
            [(7, [9.0]), (7, [10.0]), (7, [20.0]), (5, [])]
    finally:
        m.unregister()


def test_a_bound_matcher_moved_to_another_ticker_fills_no_order_at_the_old_tickers_price():
    engine, topics = c_busloop.EventEngine(capacity=64), c_busbridge.TopicSet()
    m = SimMatchEx("AAA", engine, topics, seed=42, instant_fill=True, slippery_rate=0.0)
    m.register()
    try:
        engine.put(topic=topics.realtime(ticker="AAA"), market_data=trade("AAA", 1.0, 10.0))
        engine.drain()
        m.ticker = "BBB"
        m.register()  # on the new ticker's topics
        waits, later = buy("BBB", limit=NAN), buy("BBB", limit=NAN)
        engine.put(topic=topics.launch_order(ticker="BBB"), order=waits)
        engine.put(topic=topics.realtime(ticker="BBB"), market_data=trade("BBB", 2.0, 20.0))
        engine.put(topic=topics.launch_order(ticker="BBB"), order=later)
        engine.drain()
        assert (waits.order_state_int, waits.fills) == (5, {})
        assert [r.price for r in later.fills.values()] == [20.0]
    finally:
        m.unregister()


# ---- no fill at a NaN price ----

def nan_priced(kind, side):
    """A record of `kind` that offers a market order of `side` volume but no price to fill it at."""
    if kind == "trade":
        return c_trades.TransactionData(ticker="AAA", timestamp=1.0, price=NAN, volume=100.0, side=int(side))
    if kind == "order flow":
        return c_trades.OrderData(ticker="AAA", timestamp=1.0, price=NAN, volume=100.0,
                                  side=int(SELL if side == BUY else BUY))
    if kind == "light tick":
        return c_quote.TickDataLite(ticker="AAA", timestamp=1.0, last_price=10.0, bid_price=NAN, bid_volume=100.0,
                                    ask_price=NAN, ask_volume=100.0)
    if kind == "tick":
        return c_quote.TickData(ticker="AAA", timestamp=1.0, last_price=10.0, **book("ask", (NAN, 100.0)),
                                **book("bid", (NAN, 100.0)))
    volume, notional = {"bar without volume": (0.0, 0.0), "bar with a NaN volume": (NAN, 1000.0),
                        "bar with a NaN notional": (100.0, NAN)}[kind]
    return c_bars.BarData(ticker="AAA", timestamp=1.0, bar_span=60.0, high_price=11.0, low_price=9.0,
                          open_price=10.0, close_price=10.0, volume=volume, notional=notional)


NAN_KINDS = ["trade", "order flow", "light tick", "tick", "bar without volume", "bar with a NaN volume",
             "bar with a NaN notional"]


@pytest.mark.parametrize("path", ["python", "engine"])
@pytest.mark.parametrize("side", [BUY, SELL], ids=["buy", "sell"])
@pytest.mark.parametrize("kind", NAN_KINDS)
def test_an_order_without_a_limit_never_fills_at_a_nan_price(kind, side, path):
    """The record makes no attempt for it: no report, no draw (its next fill has the trade id of a twin matcher's
    that never saw the record), and the order works on."""
    engine, topics = c_busloop.EventEngine(capacity=64), c_busbridge.TopicSet()
    reports = []
    engine.register_handler(topic=topics.on_report, handler=lambda **kw: reports.append(kw["report"]))
    m = SimMatchEx("AAA", engine, topics, seed=42, hit_prob=0.5, incremental_order_volume=True)
    twin = matcher(hit_prob=0.5)
    m.register()
    try:
        o, twin_order = buy(volume=1.0, limit=NAN, side=side), buy(volume=1.0, limit=NAN, side=side)
        engine.put(topic=topics.launch_order(ticker="AAA"), order=o)
        engine.drain()
        if path == "python":
            m(market_data=nan_priced(kind, side))
        else:
            engine.put(topic=topics.realtime(ticker="AAA"), market_data=nan_priced(kind, side))
            engine.drain()
        assert (o.order_state_int, o.fills, reports) == (5, {}, [])
        assert list(m.working) == [o.order_id]
        twin.launch_order(twin_order)
        priced = c_trades.TransactionData(ticker="AAA", timestamp=2.0, price=10.0, volume=1.0, side=int(side))
        m(market_data=priced)
        twin(market_data=priced)
        assert o.order_state_int == twin_order.order_state_int == 7
        assert list(o.fills) == list(twin_order.fills)
    finally:
        m.unregister()


def test_a_book_padded_with_nan_fills_from_its_quoted_levels():
    """Two quoted levels, then the NaN that a frame of ten level columns gives a thin name."""
    levels = [(10.0, 100.0), (10.1, 200.0)] + [(NAN, NAN)] * 8
    for limit in (NAN, 11.0):
        m = matcher(slippery_rate=0.0)
        o = buy(volume=500.0, limit=limit)
        m.launch_order(o)
        m(market_data=c_quote.TickData(ticker="AAA", timestamp=1.0, last_price=10.0, **book("ask", *levels)))
        (report,) = o.fills.values()
        assert (report.volume, o.order_state_int) == (300.0, 6)
        assert report.price == pytest.approx((100 * 10.0 + 200 * 10.1) / 300)


# ---- fractional volumes ----

# (order volume, first fill): the second fill takes the rest, and first + (volume - first) is not volume.
AWKWARD = [(893.871, 322.768), (507.7, 64.4)]


def random_pairs(n):
    rng = random.Random(7)
    pairs = [(round(rng.uniform(1, 1000), 3), round(rng.uniform(0.001, 1), 3)) for _ in range(n)]
    return [(volume, round(volume * share, 3)) for volume, share in pairs if volume * share < volume - 0.001]


@pytest.mark.parametrize("kind", KINDS)
def test_a_fill_that_takes_all_that_remains_leaves_the_order_filled_exactly(kind):
    """A first trade fills part of the order, then a record offering more than the rest fills the rest."""
    pairs = AWKWARD + random_pairs(300)
    assert sum(first + (volume - first) != volume for volume, first in pairs) >= 5  # the sweep meets the fault
    for volume, first in pairs:
        m = matcher(incremental_order_volume=True)
        o = buy(volume=volume)
        m.launch_order(o)
        m(market_data=offering("trade", "AAA", volume=first))
        assert (o.filled_volume, o.order_state_int) == (first, 6)
        m(market_data=offering(kind, "AAA", ts=2.0, volume=2000.0))
        assert (o.filled_volume, o.order_state_int, o.ts_filled) == (volume, 7, 2.0), (volume, first)
        assert m.working == {} and list(m.history) == [o.order_id]
        m(market_data=offering(kind, "AAA", ts=3.0, volume=2000.0))
        assert [r.volume for r in o.fills.values()] == [first, volume - first], (volume, first)


@pytest.mark.parametrize("volume, first", AWKWARD)
def test_one_tick_whose_levels_together_cover_the_order_fills_it_exactly_at_once(volume, first):
    m = matcher(slippery_rate=0.0)
    o = buy(volume=volume)
    m.launch_order(o)
    m(market_data=c_quote.TickData(ticker="AAA", timestamp=1.0, last_price=10.0,
                                   **book("ask", (10.0, first), (10.5, 1000.0))))
    assert (o.filled_volume, o.order_state_int, m.working) == (volume, 7, {})
    (report,) = o.fills.values()
    assert report.volume == volume
    assert report.price == pytest.approx((first * 10.0 + (volume - first) * 10.5) / volume)


# Fills that add up to the order's volume in decimal but a hair short of it in floating point: 0.6 + 0.3 is
# 0.8999999999999999, and a fill of 0.3 is less than the remaining 0.30000000000000004.
@pytest.mark.parametrize("kind", KINDS)
def test_fills_short_of_the_volume_by_rounding_alone_leave_the_order_filled_exactly(kind):
    m = matcher(incremental_order_volume=True)
    o = buy(volume=0.9)
    m.launch_order(o)
    for ts, volume in ((1.0, 0.6), (2.0, 0.3)):
        m(market_data=offering("trade" if kind == "bar" else kind, "AAA", ts=ts, volume=volume)
          if ts == 1.0 else offering(kind, "AAA", ts=ts, volume=volume))
    assert (o.filled_volume, o.order_state_int, o.ts_filled) == (0.9, 7, 2.0)
    assert m.working == {} and list(m.history) == [o.order_id]
    m(market_data=offering(kind, "AAA", ts=3.0, volume=1.0))
    expected = [0.6, 0.3] if kind != "bar" else [0.6, 0.9 - 0.6]  # a bar takes all that remains
    assert [r.volume for r in o.fills.values()] == expected and len(m.heard) == 2


@pytest.mark.parametrize("share", [1e-9, 1e-12])
def test_a_genuine_remainder_however_small_keeps_the_order_working(share):
    m = matcher()
    o = buy(volume=0.9)
    m.launch_order(o)
    m(market_data=offering("trade", "AAA", volume=0.6))
    m(market_data=offering("trade", "AAA", ts=2.0, volume=0.3 - 0.9 * share))
    assert o.order_state_int == 6 and list(m.working) == [o.order_id]
    assert 0.9 - o.filled_volume == pytest.approx(0.9 * share, rel=1e-3)


def test_the_rounding_that_counts_as_filled_is_that_of_some_sixty_fills():
    """Equal fills of an order: sixty always leave it filled; 500 of 7.7 / 500 leave it 43 DBL_EPSILON of its
    volume short, partly filled until one more fill."""
    for volume in (0.9, 3.0, 7.7, 123.456, 999.999):
        m = matcher(slippery_rate=0.0)
        o = buy(volume=volume)
        m.launch_order(o)
        for i in range(60):
            m(market_data=offering("trade", "AAA", ts=1.0 + i, volume=volume / 60))
        assert (o.filled_volume, o.order_state_int) == (volume, 7), volume
    m = matcher(slippery_rate=0.0)
    o = buy(volume=7.7)
    m.launch_order(o)
    for i in range(500):
        m(market_data=offering("trade", "AAA", ts=1.0 + i, volume=7.7 / 500))
    assert o.order_state_int == 6 and round((7.7 - o.filled_volume) / (7.7 * sys.float_info.epsilon)) == 43
    m(market_data=offering("trade", "AAA", ts=600.0, volume=7.7 / 500))
    assert (o.filled_volume, o.order_state_int) == (7.7, 7)


def decimal_splits(n, seed=3):
    """(volume, parts): a decimal volume of up to three places cut into 2 to 20 decimal parts."""
    rng = random.Random(seed)
    splits = []
    for _ in range(n):
        places = rng.choice([1, 2, 3])
        count = rng.randint(2, 20)
        units = rng.randint(count, max(count, 10 ** (places + rng.randint(0, 3))))
        cuts = sorted(rng.sample(range(1, units), count - 1))
        sizes = [b - a for a, b in zip([0] + cuts, cuts + [units])]
        splits.append((units / 10 ** places, [k / 10 ** places for k in sizes]))
    return splits


@pytest.mark.parametrize("path", ["python", "engine"])
@pytest.mark.parametrize("kind", ["trade", "light tick", "tick"])
def test_orders_filled_by_decimal_splits_of_their_volume_end_filled_exactly(path, kind):
    splits = decimal_splits(800)
    short = 0
    for volume, parts in splits:
        total = 0.0
        for part in parts:
            total += part
        short += total < volume
    assert short >= 50  # the sweep meets the fault
    engine, topics = c_busloop.EventEngine(capacity=64), c_busbridge.TopicSet()
    m = matcher(slippery_rate=0.0) if path == "python" else SimMatchEx("AAA", engine, topics, seed=42)
    if path == "engine":
        m.register()

    def send(**kw):
        if path == "python":
            m(**kw)
        else:
            topic = topics.realtime(ticker="AAA") if "market_data" in kw else topics.launch_order(ticker="AAA")
            engine.put(topic=topic, **kw)
            engine.drain()

    ts = 0.0
    try:
        for volume, parts in splits:
            o = buy(volume=volume)
            send(order=o)
            for part in parts:
                ts += 1.0
                send(market_data=offering(kind, "AAA", ts=ts, volume=part))
            ts += 1.0
            send(market_data=offering(kind, "AAA", ts=ts, volume=1.0))  # nothing left to fill
            assert (o.filled_volume, o.order_state_int, len(o.fills)) == (volume, 7, len(parts)), (volume, parts)
            assert m.working == {}
    finally:
        if path == "engine":
            m.unregister()


# ---- each fill's own report ----

def nested_fill_in_copy(monkeypatch, m, record):
    """Runs one fill of `record` on `m` inside the first report copy a fill makes: between the moment the
    matcher's watcher takes the report and the moment it has copied it, as a collection there would."""
    copy_of = c_tradekit.TradeReport.__copy__
    nested = []

    def copy_with_a_fill_inside(self):
        if not nested:
            nested.append(True)
            m(market_data=record)
        return copy_of(self)

    monkeypatch.setattr(c_tradekit.TradeReport, "__copy__", copy_with_a_fill_inside)


def test_a_fill_run_inside_another_leaves_each_order_its_own_report(monkeypatch):
    m = matcher()
    a, b = buy(limit=11.0), buy(side=SELL, limit=10.5)
    m.launch_order(a)
    m.launch_order(b)
    nested_fill_in_copy(monkeypatch, m, c_quote.TickDataLite(ticker="AAA", timestamp=2.0, last_price=10.6,
                                                             bid_price=10.6, bid_volume=3.0, ask_price=99.0,
                                                             ask_volume=1.0))
    m(market_data=offering("light tick", "AAA", volume=4.0))  # fills a; its report copy fills b
    for o, volume in ((a, 4.0), (b, 3.0)):
        (report,) = o.fills.values()
        assert (report.order_id, report.volume) == (o.order_id, volume)
    assert sorted((r.order_id == a.order_id, r.volume) for r in m.heard) == [(False, 3.0), (True, 4.0)]
    assert {r.trade_id for r in m.heard} == set(a.fills) | set(b.fills)


def test_a_bound_fill_run_inside_another_keeps_the_orders_fills_as_published(monkeypatch):
    engine, topics = c_busloop.EventEngine(capacity=64), c_busbridge.TopicSet()
    reports = []
    engine.register_handler(topic=topics.on_report, handler=lambda **kw: reports.append(kw["report"]))
    m = SimMatchEx("AAA", engine, topics, seed=42)
    m.register()
    try:
        a, b = buy(limit=11.0), buy(side=SELL, limit=10.5)
        for o in (a, b):
            engine.put(topic=topics.launch_order(ticker="AAA"), order=o)
        engine.drain()
        nested_fill_in_copy(monkeypatch, m, c_quote.TickDataLite(ticker="AAA", timestamp=2.0, last_price=10.6,
                                                                 bid_price=10.6, bid_volume=3.0, ask_price=99.0,
                                                                 ask_volume=1.0))
        engine.put(topic=topics.realtime(ticker="AAA"), market_data=offering("light tick", "AAA", volume=4.0))
        engine.drain()
        assert len(reports) == 2
        for o in (a, b):
            published = {r.trade_id: (r.order_id, r.volume) for r in reports if r.order_id == o.order_id}
            assert {t: (r.order_id, r.volume) for t, r in o.fills.items()} == published
    finally:
        m.unregister()


def test_the_borrowing_report_wrapper_kept_by_user_code_goes_on_reading_its_own_fill(monkeypatch):
    """The kept report is the `__copy__` of a wrapper that borrows the fill's report; a `__copy__` of the user's
    keeps that wrapper. Past the fill it reads that fill's values, whatever fills come after."""
    grabbed = []
    copy_of = c_tradekit.TradeReport.__copy__

    def keeping_copy(self):
        grabbed.append(self)
        return copy_of(self)

    monkeypatch.setattr(c_tradekit.TradeReport, "__copy__", keeping_copy)
    m = matcher()
    o = buy(volume=100.0)
    m.launch_order(o)
    m(market_data=offering("light tick", "AAA", volume=4.0))
    m(market_data=offering("light tick", "AAA", ts=2.0, volume=6.0, price=10.5))
    kept = list(o.fills.values())
    assert len(grabbed) == 2 and grabbed[0] is not grabbed[1]
    for wrapper, report in zip(grabbed, kept):
        assert (wrapper.trade_id, wrapper.order_id, wrapper.volume, wrapper.price, wrapper.ticker) == \
               (report.trade_id, o.order_id, report.volume, report.price, "AAA")
    assert [w.volume for w in grabbed] == [4.0, 6.0]
