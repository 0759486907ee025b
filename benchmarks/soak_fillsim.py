"""Soak run of the simulated exchange: ticks with fills on every one, through a matcher driven from Python and
one bound to the C event engine, then reports how far the resident set grew after the warm-up.

    PYTHONPATH=build/dev/pkg python3 benchmarks/soak_fillsim.py [--count 1000000] [--max-growth-mb N]

Every tick fills one order partly or fully (a report record, a report object kept in the order's fills, and
for the bound matcher two messages through the queue); the books are cleared every thousand ticks, so what
stays is only what leaks. Exits with status 1 when the growth exceeds --max-growth-mb (when given).
"""
import sys

from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

import _soak  # beside this script, so on the path when it runs

BUY = c_trades.TransactionSide.SIDE_LONG_OPEN


class Quiet:
    """An engine for the unbound matcher: takes every message and keeps none."""

    def put(self, **kw):
        pass


class Rig:
    def __init__(self):
        self.engine = c_busloop.EventEngine(capacity=1024)
        self.topics = c_busbridge.TopicSet()
        self.drained = 0
        self.engine.register_handler(topic=self.topics.on_report, handler=self.take)
        self.engine.register_handler(topic=self.topics.on_order, handler=self.take)
        self.free = SimMatchEx("SOAK", Quiet(), self.topics, seed=1)
        self.bound = SimMatchEx("SOAK", self.engine, self.topics, seed=2)
        self.bound.register()
        self.realtime = self.topics.realtime(ticker="SOAK")
        self.launch_topic = self.topics.launch_order(ticker="SOAK")
        self.reset()

    def take(self, **kw):
        self.drained += 1

    def reset(self):
        for m in (self.free, self.bound):
            m.clear()
        for _ in range(10):  # resting orders far from the market
            self.free.launch_order(order(limit=1.0))
            self.engine.put(topic=self.launch_topic, order=order(limit=1.0))
        self.engine.drain()

    def round(self, i):
        tick = c_quote.TickDataLite(ticker="SOAK", timestamp=float(i), last_price=10.0, bid_price=9.9,
                                    bid_volume=5.0, ask_price=10.1, ask_volume=1.0)
        if i % 2 == 0:
            self.free.launch_order(order(limit=11.0))
            self.engine.put(topic=self.launch_topic, order=order(limit=11.0))
        self.free(market_data=tick)
        self.engine.put(topic=self.realtime, market_data=tick)
        self.engine.drain()
        if i % 1000 == 999:
            self.reset()


def order(limit):
    return c_tradekit.TradeInstruction("SOAK", timestamp=0.0, side=BUY, volume=2.0, limit_price=limit)


def main():
    args = _soak.arguments(__doc__)

    rig = Rig()
    warm_up = max(args.count // 10, 2000)
    for i in range(warm_up):
        rig.round(i)

    def measured():
        for i in range(warm_up, warm_up + args.count):
            rig.round(i)

    growth_mb, _ = _soak.measure(measured)
    print(f"{args.count} ticks with fills after {warm_up} warm-up ticks ({rig.drained} messages delivered): "
          f"resident set grew {growth_mb:.2f} MB")
    return _soak.status(args, growth_mb)


if __name__ == "__main__":
    sys.exit(main())
