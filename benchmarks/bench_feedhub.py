"""Speed of routing records through the market data service, as ratios to baselines measured in the same run.

    PYTHONPATH=build/dev/pkg python3 benchmarks/bench_feedhub.py [--count 1000000] [--repeat 5]

The records are light ticks over 100 tickers, built before timing. Each figure is the best of --repeat passes over
all of them, in nanoseconds per record; the service and its baseline are timed in turns, so that a slow spell of
the machine weighs on both.

  (a) MDS(record) without a monitor / id(record): the floor, one C call per record.       target <= 2.0
  (b) MDS(record) with one Python monitor / that monitor called directly.                  target <= 1.25
  (c) MDS(record) with that monitor / the same bookkeeping and callback in plain Python.   (printed)
"""
import argparse
import math
import time

import tramsel.base.c_feedcore.c_quote as quote
import tramsel.engine.c_feedhub as feedhub

TICKERS = 100


class LastPrice(feedhub.MarketDataMonitor):
    """The kind of monitor a user writes: keeps the last price it saw."""
    last = math.nan

    def __call__(self, market_data, **kwargs):
        self.last = market_data.market_price

    def clear(self):
        self.last = math.nan

    @property
    def value(self):
        return {"last": self.last}


class PlainService:
    """What the service does, written in plain Python: the per-ticker entry, the service time and the feed."""

    def __init__(self):
        self.subscriptions = {}
        self.entries = []
        self.timestamp = math.nan
        self.monitor = {}

    def __call__(self, market_data):
        ticker = market_data.ticker
        index = self.subscriptions.get(ticker)
        if index is None:
            index = self.subscriptions[ticker] = len(self.entries)
            self.entries.append([ticker, 0.0, 0.0, 0, False])
            feedhub.LOGGER.info(f"MDS confirmed [{ticker}] <{type(market_data).__name__}> subscribed!")
        entry = self.entries[index]
        entry[1] = self.timestamp = market_data.timestamp
        entry[2] = market_data.market_price
        entry[3] += 1
        entry[4] = True
        for monitor in self.monitor.values():
            if monitor.enabled:
                monitor(market_data)


def feed(target, records):
    for record in records:
        target(record)


def best_pair_ns(ours, theirs, records, repeat):
    """Both fed the same records in turns; best pass of each, in ns per record."""
    best = [math.inf, math.inf]
    for _ in range(repeat):
        for i, target in enumerate((ours, theirs)):
            start = time.perf_counter()
            feed(target, records)
            best[i] = min(best[i], time.perf_counter() - start)
    return best[0] / len(records) * 1e9, best[1] / len(records) * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    records = [quote.TickDataLite(ticker=f"BENCH{i % TICKERS}", timestamp=1.7e9 + i, last_price=10.0 + i % 7,
                                  bid_price=9.9, bid_volume=100.0, ask_price=10.1, ask_volume=100.0)
               for i in range(args.count)]
    mds = feedhub.MDS
    mds.clear()
    monitor = LastPrice("last")
    plain = PlainService()
    plain.monitor[monitor.monitor_id] = monitor
    feed(mds, records[:TICKERS])  # tickers subscribed (and logged) before timing
    feed(plain, records[:TICKERS])

    rows = []
    ours, floor = best_pair_ns(mds, id, records, args.repeat)
    rows.append(("(a) MDS(record), no monitor / id(record)", ours, floor, 2.0))
    mds.add_monitor(monitor)
    ours, direct = best_pair_ns(mds, monitor, records, args.repeat)
    rows.append(("(b) MDS(record), one monitor / the monitor called directly", ours, direct, 1.25))
    ours, python = best_pair_ns(mds, plain, records, args.repeat)
    rows.append(("(c) MDS(record), one monitor / the same in plain Python", ours, python, None))
    assert monitor.last == records[-1].market_price and mds.get_market_price("BENCH0") == plain.entries[0][2]
    mds.clear()

    width = max(len(r[0]) for r in rows)
    print(f"{args.count} light ticks over {TICKERS} tickers, best of {args.repeat}")
    print(f"{'':{width}}  {'ours ns':>8}  {'base ns':>8}  {'ratio':>6}  target")
    for label, a, b, target in rows:
        print(f"{label:{width}}  {a:8.1f}  {b:8.1f}  {a / b:6.2f}  {'<= %.2f' % target if target else ''}")


if __name__ == "__main__":
    main()
