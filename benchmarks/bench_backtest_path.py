"""Speed of the path a Python strategy takes through a back-test, each row as the ratio of the path to its floor.

    PYTHONPATH=build/dev/pkg python3 benchmarks/bench_backtest_path.py [--count 200000] [--turns 7] [--rows 1,5]

Every row runs in this one process: the path and its floor are timed in turns, and each keeps its best turn, so
that a slow spell of the machine weighs on both. Figures are nanoseconds per item.

  1 MDS(record), one Python monitor whose __call__ does nothing / that monitor called directly      <= 1.5
  2 a SimMatchEx subclass overriding on_report/on_order, sub(market_data=tick) / the base class       <= 1.2
  3 bound matcher, engine.put(realtime, market_data) + drain() per record
      / dict(topic=..., market_data=tick) + sim(market_data=tick)                                      <= 1.5
  4 the same with drain() once per 4,096 records / drain() after every record                          <= 1.0
  5 engine with its consumer thread (start(), put from this thread, one Python handler)
      / put + drain() per message                                                                      <= 2.0
  6 TradeInstruction(**kw) with an order_id / dict(**the same keywords)                                <= 1.0
  7 TradeInstruction(**kw) without order_id (a fresh version-4 UUID) / dict(**the same keywords)      <= 1.5
  8 launch_order(order) / TickDataLite(**7 keywords)                                                   <= 2.0
  9 a trade that fills one working order, through a subclass whose on_report/on_order do nothing
      / TickDataLite(**7 keywords)                                                                     <= 4.0
 10 sim(market_data=tick) of ten-level ticks / the same with light ticks, ten resting orders          <= 1.3

The matchers of rows 3, 4 and 10 hold ten resting orders that no tick fills; those of row 2 none, so that the row
shows what the call itself costs. Row 10 is the book walk: a full tick that fills nothing costs about what a
light one does.
"""
import argparse
import gc
import math
import threading
import time

from msgbus.capi.c_busloop import EventEngine
from msgbus.capi.c_subject import Topic
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_quote import TickData, TickDataLite
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
from tramsel.base.c_feedcore.c_trades import TransactionData, TransactionSide
from tramsel.engine.c_busbridge import TopicSet
from tramsel.engine.c_feedhub import MDS, MarketDataMonitor

BUY, SELL = TransactionSide.SIDE_LONG_OPEN, TransactionSide.SIDE_SHORT_OPEN
RING = 1024  # distinct records cycled through, so that their construction is not timed
TICKERS = 100
TICK_KW = dict(ticker="B", timestamp=1.0, last_price=100.0, bid_price=99.99, bid_volume=5.0, ask_price=100.01,
               ask_volume=5.0)


def full_ticks():
    """Ten levels a side, the best at the light ticks' bid and ask."""
    return [TickData(ticker="B", timestamp=1.0 + i, last_price=100.0 + i % 7 * 0.01,
                     **{f"{side}_{field}_{level}": (99.99 - 0.01 * (level - 1) if side == "bid"
                                                    else 100.01 + 0.01 * (level - 1)) if field == "price" else 5.0
                        for side in ("bid", "ask") for field in ("price", "volume") for level in range(1, 11)})
            for i in range(RING)]


def light_ticks(tickers=1):
    return [TickDataLite(ticker=f"B{i % tickers}" if tickers > 1 else "B", timestamp=1.0 + i,
                         last_price=100.0 + i % 7 * 0.01, bid_price=99.99, bid_volume=5.0, ask_price=100.01,
                         ask_volume=5.0) for i in range(RING)]


def resting_orders():
    """Ten orders that no tick fills: buys below the ask, sells above the bid."""
    return [TradeInstruction("B", timestamp=0.0, side=SELL if i % 2 else BUY, volume=10.0,
                             limit_price=101.0 + i if i % 2 else 99.0 - i) for i in range(10)]


class Silent(SimMatchEx):
    """What a user's matcher looks like: hears its own events and does nothing with them here."""

    def on_report(self, report, **kwargs):
        pass

    def on_order(self, order, **kwargs):
        pass


class Idle(MarketDataMonitor):
    def __call__(self, market_data, **kwargs):
        pass

    def clear(self):
        pass

    @property
    def value(self):
        return {}


class Quiet:
    """An engine stand-in for the Python-driven base class: what it is told goes nowhere."""

    def put(self, **kwargs):
        pass


def with_resting(matcher):
    for order in resting_orders():
        matcher.launch_order(order)
    return matcher


# ---- rows: each returns (path body, floor body, items per call of a body) ----

def row_monitor(n):
    ticks = light_ticks(TICKERS)
    monitor = Idle("idle")
    MDS.clear()
    for tick in ticks[:TICKERS]:
        MDS(tick)  # every ticker subscribed (and logged) before timing
    MDS.add_monitor(monitor)

    def path():
        mds = MDS
        for i in range(n):
            mds(ticks[i & (RING - 1)])

    def floor():
        for i in range(n):
            monitor(ticks[i & (RING - 1)])

    def done():
        MDS.pop_monitor(monitor=monitor)
        MDS.clear()
    return path, floor, done


def row_subclass(n):
    ticks = light_ticks()
    sub = Silent("B", Quiet(), TopicSet(), seed=1)
    base = SimMatchEx("B", Quiet(), TopicSet(), seed=1)

    def path():
        for i in range(n):
            sub(market_data=ticks[i & (RING - 1)])

    def floor():
        for i in range(n):
            base(market_data=ticks[i & (RING - 1)])
    return path, floor, None


def bound(ticks):
    engine, topics = EventEngine(capacity=65536), TopicSet()
    sim = SimMatchEx("B", engine, topics, seed=1)
    sim.register()
    launch = topics.launch_order(ticker="B")
    for order in resting_orders():
        engine.put(topic=launch, order=order)
    engine.drain()
    return engine, topics.realtime(ticker="B"), sim


def row_bound(n):
    ticks = light_ticks()
    engine, realtime, sim = bound(ticks)
    direct = with_resting(SimMatchEx("B", Quiet(), TopicSet(), seed=1))

    def path():
        put, drain = engine.put, engine.drain
        for i in range(n):
            put(topic=realtime, market_data=ticks[i & (RING - 1)])
            drain()

    def floor():
        for i in range(n):
            tick = ticks[i & (RING - 1)]
            dict(topic=realtime, market_data=tick)
            direct(market_data=tick)
    return path, floor, sim.unregister


def row_batched(n):
    ticks = light_ticks()
    engine, realtime, sim = bound(ticks)

    def path():
        put, drain = engine.put, engine.drain
        for i in range(n):
            put(topic=realtime, market_data=ticks[i & (RING - 1)])
            if i & 4095 == 4095:
                drain()
        drain()

    def floor():
        put, drain = engine.put, engine.drain
        for i in range(n):
            put(topic=realtime, market_data=ticks[i & (RING - 1)])
            drain()
    return path, floor, sim.unregister


def row_consumer(n):
    topic = Topic("bench.consumer")
    seen = [0]

    def handler(**kwargs):
        seen[0] += 1

    threaded, inline = EventEngine(capacity=65536), EventEngine(capacity=65536)
    for engine in (threaded, inline):
        engine.register_handler(topic=topic, handler=handler)

    def path():
        seen[0] = 0
        threaded.start()
        put = threaded.put
        for i in range(n):
            put(topic=topic, order=i)
        while seen[0] < n:  # every message handled, not only queued
            time.sleep(0.0002)
        threaded.stop()

    def floor():
        put, drain = inline.put, inline.drain
        for i in range(n):
            put(topic=topic, order=i)
            drain()
    return path, floor, None


INSTRUCTION_KW = dict(ticker="B", timestamp=1.0, side=BUY, volume=100.0, limit_price=100.0)


def row_instruction(with_id):
    def make(n):
        kw = dict(INSTRUCTION_KW, order_id=7) if with_id else INSTRUCTION_KW

        def path():
            for _ in range(n):
                TradeInstruction(**kw)

        def floor():
            for _ in range(n):
                dict(**kw)
        return path, floor, None
    return make


def tick_floor(n):
    def floor():
        for _ in range(n):
            TickDataLite(**TICK_KW)
    return floor


def row_launch(n):
    """Launches in chunks of 64, the matcher cleared between chunks outside the timing: a strategy keeps few
    orders working, and the matcher finds an order by walking its working list."""
    sim = SimMatchEx("B", Quiet(), TopicSet(), seed=1)
    orders = [TradeInstruction("B", timestamp=0.0, side=BUY, volume=10.0, limit_price=90.0, order_id=i)
              for i in range(64)]

    def path():
        launch, clock, spent = sim.launch_order, time.perf_counter, 0.0
        for _ in range(n // 64):
            sim.clear()
            start = clock()
            for order in orders:
                launch(order)
            spent += clock() - start
        return spent

    return path, tick_floor(n // 64 * 64), sim.clear


def row_fill(n):
    sim = Silent("B", Quiet(), TopicSet(), seed=1)
    order = TradeInstruction("B", timestamp=0.0, side=BUY, volume=1e15, limit_price=101.0, order_id=1)
    sim.launch_order(order)
    trades = [TransactionData(ticker="B", timestamp=1.0 + i, price=100.0, volume=10.0,
                              side=TransactionSide.SIDE_SHORT_ORDER) for i in range(RING)]
    fills = order.fills

    def path():
        for i in range(n):
            sim(market_data=trades[i & (RING - 1)])
            if i & 4095 == 4095:
                fills.clear()  # the kept reports would otherwise grow through the whole run
        fills.clear()
    return path, tick_floor(n), sim.clear


def row_book_walk(n):
    ticks, lights = full_ticks(), light_ticks()
    sim = with_resting(SimMatchEx("B", Quiet(), TopicSet(), seed=1))

    def path():
        for i in range(n):
            sim(market_data=ticks[i & (RING - 1)])

    def floor():
        for i in range(n):
            sim(market_data=lights[i & (RING - 1)])
    return path, floor, None


ROWS = [
    ("MDS(record), one idle Python monitor / the monitor called directly", row_monitor, 1.5, 1),
    ("SimMatchEx subclass, sub(market_data=tick) / the base class", row_subclass, 1.2, 1),
    ("bound: put + drain() per record / dict(...) + sim(market_data=tick)", row_bound, 1.5, 1),
    ("bound: drain() per 4,096 records / drain() per record", row_batched, 1.0, 1),
    ("consumer thread, put + one Python handler / put + drain() per message", row_consumer, 2.0, 1),
    ("TradeInstruction(**kw) with order_id / dict(**kw)", row_instruction(True), 1.0, 1),
    ("TradeInstruction(**kw), fresh uuid4 id / dict(**kw)", row_instruction(False), 1.5, 1),
    ("launch_order(order) / TickDataLite(**7 keywords)", row_launch, 2.0, 0.25),
    ("a trade filling one working order (subclass) / TickDataLite(**7 kw)", row_fill, 4.0, 0.5),
    ("ten-level tick, ten resting orders / the same with light ticks", row_book_walk, 1.3, 1),
]


def timed(body):
    """Seconds the body took, or the seconds it reports itself when it times only part of its work."""
    start = time.perf_counter()
    own = body()
    return own if own is not None else time.perf_counter() - start


def measure(make, n, turns):
    path, floor, done = make(n)
    best = [math.inf, math.inf]
    for _ in range(turns):
        best[0] = min(best[0], timed(path))
        best[1] = min(best[1], timed(floor))
    if done:
        done()
    gc.collect()
    return best[0] / n * 1e9, best[1] / n * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200_000, help="items per timed pass (rows scale it)")
    parser.add_argument("--turns", type=int, default=7)
    parser.add_argument("--rows", default="", help="comma-separated row numbers, all by default")
    args = parser.parse_args()
    chosen = [int(r) for r in args.rows.split(",") if r] or range(1, len(ROWS) + 1)

    width = max(len(r[0]) for r in ROWS)
    print(f"best of {args.turns} turns, ns per item; threads: {threading.active_count()}")
    print(f"   {'':{width}}  {'path':>8}  {'floor':>8}  {'ratio':>6}  target")
    for number in chosen:
        label, make, target, scale = ROWS[number - 1]
        path, floor = measure(make, max(1, int(args.count * scale)), args.turns)
        ratio = path / floor
        verdict = "met" if ratio <= target else f"missed by {ratio - target:.2f}"
        print(f"{number}  {label:{width}}  {path:8.1f}  {floor:8.1f}  {ratio:6.2f}  <= {target:.1f} {verdict}",
              flush=True)


if __name__ == "__main__":
    main()
