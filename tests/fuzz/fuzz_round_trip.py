"""The round trip: records built from fuzzed fields write to bytes, pickle and copy, and come back equal."""
import copy
import math
import pickle

import atheris

from fuzzcommon import REFUSALS, auxrec, bars, core, quote, run, trades, valid_records

MarketData = core.MarketData


def build(fdp):
    ticker = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 24))
    number = fdp.ConsumeFloat
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind == 0:
        levels = {"%s_%s_%d" % (side, field, level): number()
                  for side in ("bid", "ask") for field in ("price", "volume") for level in
                  range(1, fdp.ConsumeIntInRange(1, 12))}
        return quote.TickData(ticker=ticker, timestamp=number(), last_price=number(),
                              total_trade_count=fdp.ConsumeIntInRange(0, 2**64 - 1), **levels)
    if kind == 1:
        return quote.TickDataLite(ticker=ticker, timestamp=number(), last_price=number(), bid_price=number(),
                                  bid_volume=number(), ask_price=number(), ask_volume=number())
    if kind == 2:
        return bars.BarData(ticker=ticker, timestamp=number(), high_price=number(), low_price=number(),
                            open_price=number(), close_price=number(), start_timestamp=number())
    if kind == 3:
        return auxrec.InternalData(ticker=ticker, timestamp=number(), code=fdp.ConsumeIntInRange(0, 2**32 - 1))
    return trades.TransactionData(ticker=ticker, timestamp=number(), price=number(), volume=number(),
                                  side=fdp.ConsumeIntInRange(-2**31, 2**31 - 1))


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    try:
        record = build(fdp)
        written = record.to_bytes()
    except REFUSALS:
        return
    for back in (MarketData.from_bytes(written), pickle.loads(pickle.dumps(record)), copy.copy(record)):
        # The registry picks a bar's class from its span: a bar of whole days comes back a DailyBar.
        assert type(back) is type(record) or isinstance(record, bars.BarData) and isinstance(back, bars.BarData)
        assert back.to_bytes() == written, "a record changed on its way through bytes"
        assert back.ticker == record.ticker and same_float(back.timestamp, record.timestamp)


if __name__ == "__main__":
    run(test_one_input, [bytes(range(i, i + 64)) for i in range(0, 192, 16)] + [r.to_bytes() for r in valid_records()])
