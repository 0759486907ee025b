"""Soak run of the market data service: routes records of every kind through a service with two monitors (one
keeps the wrappers it is handed for a while), clears the service now and then, and reports how far the resident
set grew after the warm-up.

    PYTHONPATH=build/dev/pkg python3 benchmarks/soak_feedhub.py [--count 1000000] [--max-growth-mb N]

Exits with status 1 when the growth exceeds --max-growth-mb (when given). Anything the service or the manager
loses per record (a wrapper, a ticker copy, a key, a subscription array) shows up here as steady growth.
"""
import collections
import sys

import tramsel.base.c_feedcore.c_auxrec as auxrec
import tramsel.base.c_feedcore.c_bars as bars
import tramsel.base.c_feedcore.c_quote as quote
import tramsel.engine.c_feedhub as feedhub

import _soak  # beside this script, so on the path when it runs

TICKERS = 500
CLEAR_EVERY = 50_000


class LastPrice(feedhub.MarketDataMonitor):
    def __init__(self, name):
        super().__init__(name)
        self.last = {}

    def __call__(self, market_data, **kwargs):
        self.last[market_data.ticker] = market_data.market_price

    def clear(self):
        self.last.clear()

    @property
    def value(self):
        return self.last


class Keeper(LastPrice):
    """Holds on to the most recent wrappers, so that they outlive the call that made them."""

    def __init__(self, name):
        super().__init__(name)
        self.kept = collections.deque(maxlen=64)

    def __call__(self, market_data, **kwargs):
        self.kept.append(market_data)


def build_records():
    records = []
    for i in range(TICKERS):
        ticker = f"SOAK{i}"
        records.append(quote.TickDataLite(ticker=ticker, timestamp=1e9 + i, last_price=1.0 + i, bid_price=1.0,
                                          bid_volume=1.0, ask_price=2.0, ask_volume=1.0))
        records.append(quote.TickData(ticker=ticker, timestamp=1e9 + i, last_price=1.0 + i, bid_price_1=1.0,
                                      ask_price_1=2.0))
        records.append(bars.BarData(ticker=ticker, timestamp=1e9 + i, high_price=2, low_price=1, open_price=1,
                                    close_price=1.5, bar_span=60))
    return records, auxrec.InternalData(ticker="SOAK", timestamp=1e9, code=1)


def run(service, records, internal, count):
    n = len(records)
    for i in range(count):
        service(records[i % n])
        if i % 97 == 0:
            service.on_internal_data(internal)
        if i % CLEAR_EVERY == CLEAR_EVERY - 1:  # drop the table and the monitors, then register them again
            monitors = list(service.monitor.values())
            service.clear()
            for monitor in monitors:
                service.add_monitor(monitor)


def main():
    args = _soak.arguments(__doc__)

    feedhub.LOGGER.disabled = True  # one line per new ticker is not what is measured
    service = feedhub.MarketDataService()
    service.add_monitor(LastPrice("last"))
    service.add_monitor(Keeper("keeper"))
    records, internal = build_records()

    # The warm-up includes clears, so that the allocator has settled where it puts the subscription array.
    warm_up = max(args.count // 10, 4 * CLEAR_EVERY)
    run(service, records, internal, warm_up)
    growth_mb, _ = _soak.measure(lambda: run(service, records, internal, args.count))
    print(f"{args.count} routed records after {warm_up} warm-up records: resident set grew {growth_mb:.2f} MB")
    return _soak.status(args, growth_mb)


if __name__ == "__main__":
    sys.exit(main())
