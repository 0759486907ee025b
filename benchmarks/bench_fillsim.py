"""Speed of the simulated exchange: light and full ticks through a matcher bound to the C event engine (put +
drain), through SimMatchEx calls from Python with ten resting orders, and with a fill on every tick; beside
them, a loop of dict(market_data=tick) calls (the cost of one C call with the same keyword) and the same
light-tick rules written in plain Python. Last, trades cycling through many tickers in one matcher of every ticker,
with instant fill (which keeps each ticker's last price) against without, and the heap that the prices take per
ticker. Each baseline is timed in turns with the code it is compared to.

    PYTHONPATH=build/dev/pkg python3 benchmarks/bench_fillsim.py [--light 1000000] [--full 200000] [--turns 3]
        [--many 1000000] [--tickers 1000,10000,100000]
"""
import argparse
import ctypes
import math
import time

from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

BUY, SELL = c_trades.TransactionSide.SIDE_LONG_OPEN, c_trades.TransactionSide.SIDE_SHORT_OPEN
RING = 1024  # distinct tick objects cycled through, so construction is not timed


def light_ticks():
    return [c_quote.TickDataLite(ticker="B", timestamp=1.0 + i, last_price=100.0, bid_price=99.99, bid_volume=5.0,
                                 ask_price=100.01, ask_volume=5.0) for i in range(RING)]


def full_ticks():
    levels = {f"{side}_{field}_{i}": (100.0 - 0.01 * i if side == "bid" else 100.0 + 0.01 * i)
              if field == "price" else 5.0
              for side in ("bid", "ask") for field in ("price", "volume") for i in range(1, 11)}
    return [c_quote.TickData(ticker="B", timestamp=1.0 + i, last_price=100.0, **levels) for i in range(RING)]


def resting_orders():
    """Ten orders that every tick tries and none fills: buys below the ask, sells above the bid."""
    return [c_tradekit.TradeInstruction("B", timestamp=0.0, side=SELL if i % 2 else BUY, volume=10.0,
                                        limit_price=101.0 + i if i % 2 else 99.0 - i) for i in range(10)]


class Quiet:
    def put(self, **kw):
        pass


def python_matcher(with_orders=True):
    m = SimMatchEx("B", Quiet(), c_busbridge.TopicSet(), seed=1)
    if with_orders:
        for o in resting_orders():
            m.launch_order(o)
    return m


def filling_calls(ticks):
    """A fill on every tick: one order that never completes, its reports dropped every 4096 ticks so that the
    run does not grow to gigabytes of kept reports."""
    m = python_matcher()
    o = c_tradekit.TradeInstruction("B", timestamp=0.0, side=BUY, volume=1e15, limit_price=101.0)
    m.launch_order(o)
    fills = o.fills

    def body(n):
        for i in range(n):
            m(market_data=ticks[i & (RING - 1)])
            if i & 4095 == 4095:
                fills.clear()
        fills.clear()
    return body


class PlainPythonMatcher:
    """The light-tick rules of the matcher in plain Python, with the same ten resting orders."""

    def __init__(self):
        self.orders = [dict(sign=o.side.sign, limit=o.limit_price, volume=o.volume, filled=0.0, ts=o.timestamp,
                            state=5) for o in resting_orders()]
        self.timestamp = 0.0
        self.last_price = math.nan

    def __call__(self, market_data=None, **kw):
        ts = market_data.timestamp
        self.timestamp = ts
        self.last_price = market_data.last_price
        ask, ask_volume = market_data.ask_price, market_data.ask_volume
        bid, bid_volume = market_data.bid_price, market_data.bid_volume
        for o in self.orders:
            if o["state"] not in (4, 5, 6, 8) or o["ts"] > ts:
                continue
            limit, sign = o["limit"], o["sign"]
            if sign > 0:
                if (limit != limit or limit >= ask) and ask_volume > 0:
                    self.fill(o, ask_volume, ask)
            elif sign < 0:
                if (limit != limit or bid >= limit) and bid_volume > 0:
                    self.fill(o, bid_volume, bid)

    def fill(self, o, quantity, price):  # never reached with resting orders
        o["filled"] += min(quantity, o["volume"] - o["filled"])


def timed(body, n):
    start = time.perf_counter()
    body(n)
    return (time.perf_counter() - start) / n


def in_turns(turns, n, **bodies):
    """Best seconds per item of each body, the bodies run one after another in every turn."""
    best = {name: math.inf for name in bodies}
    for _ in range(turns):
        for name, body in bodies.items():
            best[name] = min(best[name], timed(body, n))
    return best


def calls(target, ticks):
    def body(n):
        for i in range(n):
            target(market_data=ticks[i & (RING - 1)])
    return body


def baseline(ticks):
    def body(n):
        for i in range(n):
            dict(market_data=ticks[i & (RING - 1)])
    return body


def engine_body(ticks):
    engine = c_busloop.EventEngine(capacity=65536)
    topics = c_busbridge.TopicSet()
    m = SimMatchEx("B", engine, topics, seed=1)
    m.register()
    realtime = topics.realtime(ticker="B")
    launch = topics.launch_order(ticker="B")
    for o in resting_orders():
        engine.put(topic=launch, order=o)
    engine.drain()
    put, drain = engine.put, engine.drain

    def body(n):
        for i in range(n):
            put(topic=realtime, market_data=ticks[i & (RING - 1)])
            if i & 4095 == 4095:
                drain()
        drain()
    body.keep = (engine, m)
    return body


def trades_of(tickers):
    """One trade of each ticker: distinct ticker texts, so that every record changes the ticker."""
    return [c_trades.TransactionData(ticker=f"T{i:06d}.SZ", timestamp=1.0 + i, price=10.0 + i % 97 * 0.01,
                                     volume=100.0, side=int(SELL)) for i in range(tickers)]


def every_ticker(instant_fill):
    return SimMatchEx(None, Quiet(), c_busbridge.TopicSet(), seed=1, instant_fill=instant_fill)


def cycling(m, records):
    size = len(records)

    def body(n):
        for i in range(n):
            m(market_data=records[i % size])
    return body


def heap_in_use():
    """Bytes the C heap has handed out and not taken back (glibc), or None elsewhere."""
    try:
        libc = ctypes.CDLL(None)

        class Info(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                                 "usmblks", "fsmblks", "uordblks", "fordblks",
                                                                 "keepcost")]
        libc.mallinfo2.restype = Info
    except (OSError, AttributeError):
        return None
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def heap_per_ticker(records, instant_fill):
    """Heap bytes per ticker that a fresh matcher of every ticker keeps after one trade of each."""
    m = every_ticker(instant_fill)
    record = records[0]
    m(market_data=record)  # what the first record allocates, whatever the count of tickers
    before = heap_in_use()
    if before is None:
        return math.nan
    for record in records:
        m(market_data=record)
    m(market_data=records[0])  # the last ticker's price goes into the table too
    return (heap_in_use() - before) / len(records)


def report(label, seconds, reference=None, reference_label=None):
    line = f"  {label:<58} {seconds * 1e9:9.1f} ns/tick  {1 / seconds / 1e6:7.2f} M ticks/s"
    if reference is not None:
        line += f"   {seconds / reference:5.2f}x {reference_label}"
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--light", type=int, default=1_000_000)
    parser.add_argument("--full", type=int, default=200_000)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--many", type=int, default=1_000_000, help="trades per turn in the many-tickers case")
    parser.add_argument("--tickers", default="1000,10000,100000", help="comma-separated counts of tickers")
    args = parser.parse_args()

    for kind, ticks, n in (("light ticks", light_ticks(), args.light), ("full ticks, 10 levels a side", full_ticks(),
                                                                        args.full)):
        print(f"{n} {kind}:")
        best = in_turns(args.turns, n, dict_call=baseline(ticks), engine=engine_body(ticks),
                        resting=calls(python_matcher(), ticks), fills=filling_calls(ticks),
                        **({"plain": calls(PlainPythonMatcher(), ticks)} if kind == "light ticks" else {}))
        report("dict(market_data=tick) (one C call, baseline)", best["dict_call"])
        report("(a) bound to the engine: put + drain, 10 resting orders", best["engine"], best["dict_call"],
               "the dict call")
        report("(b) SimMatchEx(market_data=tick), 10 resting orders", best["resting"], best["dict_call"],
               "the dict call (target <= 1.5x)")
        report("(c) a fill on every tick, callbacks kept", best["fills"], best["dict_call"], "the dict call")
        if best.get("plain") is not None and best["plain"] != math.inf:
            report("(d) the light-tick rules in plain Python", best["plain"], best["resting"], "(b)")
            print(f"  (b) is {best['plain'] / best['resting']:.1f}x faster than (d)")

    for tickers in (int(t) for t in args.tickers.split(",") if t):
        records = trades_of(tickers)
        print(f"{args.many} trades cycling through {tickers} tickers, one SimMatchEx(None) without orders:")
        best = in_turns(args.turns, args.many, without=cycling(every_ticker(False), records),
                        instant=cycling(every_ticker(True), records))
        report("(e) instant_fill=False (baseline)", best["without"])
        report("(f) instant_fill=True: each ticker's last price kept", best["instant"], best["without"],
               "(e) (target <= 1.25x)")
        print(f"  heap kept per ticker: {heap_per_ticker(records, True):.1f} bytes with instant fill "
              f"(target <= 100), {heap_per_ticker(records, False):.1f} without")


if __name__ == "__main__":
    main()
