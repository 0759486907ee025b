"""What every fuzz target shares: valid records to seed from, the errors that count as refusals, start-up."""
import datetime
import os
import sys

import atheris

with atheris.instrument_imports():
    import tramsel.base.c_feedcore.c_feedcore as core
    import tramsel.base.c_feedcore.c_auxrec as auxrec
    import tramsel.base.c_feedcore.c_bars as bars
    import tramsel.base.c_feedcore.c_quote as quote
    import tramsel.base.c_feedcore.c_trades as trades

# Clear errors for bad input. Anything else escaping a target (SystemError, a crash, a sanitizer report, a
# broken round trip) is a finding.
REFUSALS = (ValueError, TypeError, OverflowError, IndexError, KeyError, MemoryError, RuntimeError,
            NotImplementedError, UnicodeError)


def valid_records():
    """One record of every kind the package builds, books included."""
    tick = quote.TickData(ticker="600000.SH", timestamp=1_700_000_000.25, last_price=10.0, bid_price_1=9.9,
                          bid_volume_1=100.0, bid_orders_1=3, bid_price_2=9.8, bid_volume_2=50.0, bid_orders_2=1,
                          ask_price_1=10.1, ask_volume_1=80.0, ask_orders_1=2, total_trade_count=7)
    return [
        tick,
        quote.TickData(ticker="EMPTY.T", timestamp=1.0, last_price=1.0),
        quote.TickDataLite(ticker="IF2412", timestamp=1_700_000_000.5, last_price=3.5, bid_price=3.4,
                           bid_volume=1.0, ask_price=3.6, ask_volume=2.0),
        bars.BarData(ticker="000001.SZ", timestamp=1_700_000_060.0, high_price=2, low_price=1, open_price=1.5,
                     close_price=1.8, start_timestamp=1_700_000_000.0),
        bars.DailyBar(ticker="ABC", market_date=datetime.date(2024, 1, 2), high_price=11, low_price=9,
                      open_price=10, close_price=10.5),
        auxrec.InternalData(ticker="INT", timestamp=5.0, code=42),
        trades.TransactionData(ticker="T.X", timestamp=2.0, price=10.5, volume=300.0, side=6),
    ]


def run(test_one_input, seeds):
    """Writes `seeds` into the corpus folder (the first argument that is neither a flag nor a file to replay)
    when it is empty, then fuzzes."""
    folders = [a for a in sys.argv[1:] if not a.startswith("-") and not os.path.isfile(a)]
    if folders:
        os.makedirs(folders[0], exist_ok=True)
        if not os.listdir(folders[0]):
            for i, seed in enumerate(seeds):
                with open(os.path.join(folders[0], "seed-%03d" % i), "wb") as f:
                    f.write(seed)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
