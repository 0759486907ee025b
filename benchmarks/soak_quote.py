"""Soak run of the tick module's memory ownership: builds, copies, decodes, pickles and drops ticks with full
books (and their light views), then reports how far the resident set grew after the warm-up.

    PYTHONPATH=build/dev/pkg python3 benchmarks/soak_quote.py [--count 1000000] [--max-growth-mb N]

Exits with status 1 when the growth exceeds --max-growth-mb (when given). Memory that is lost per tick shows up
here as steady growth: a tick with two books of depth 10 is over 700 bytes of records alone.
"""
import copy
import pickle
import sys

import tramsel.base.c_feedcore.c_quote as quote
from tramsel.base.c_feedcore.c_feedcore import MarketData

import _soak  # beside this script, so on the path when it runs

LEVELS = {f"{side}_{field}_{level}": 100.0 + level
          for side in ("bid", "ask") for field in ("price", "volume") for level in range(1, 11)}


def one_round(i):
    tick = quote.TickData(ticker="SOAK.T", timestamp=1_700_000_000.0 + i, last_price=100.0, venue="X", **LEVELS)
    twin = copy.copy(tick)
    twin.parse({"bid_price_3": 1.0})
    raw = copy.copy(tick.lite(copy=False))  # a raw copy of the record through MarketData.__copy__
    decoded = MarketData.from_bytes(tick.to_bytes())
    unpickled = pickle.loads(pickle.dumps(tick))
    light = pickle.loads(pickle.dumps(unpickled.lite()))
    tick.__init__(ticker="SOAK.T", timestamp=1.0, last_price=1.0, bid_price_1=1.0)  # replaces record and books
    kept = decoded.bid  # outlives its tick: the book stays with it
    return tick, twin, raw, decoded, unpickled, light, kept


def main():
    args = _soak.arguments(__doc__)

    warm_up = max(args.count // 10, 1000)
    for i in range(warm_up):
        one_round(i)

    def measured():
        for i in range(args.count):
            one_round(i)

    growth_mb, _ = _soak.measure(measured)
    print(f"{args.count} rounds after {warm_up} warm-up rounds: resident set grew {growth_mb:.2f} MB")
    return _soak.status(args, growth_mb)


if __name__ == "__main__":
    sys.exit(main())
