"""Speed of the tick module against plain Python doing the same job, as ratios measured in one run.

    PYTHONPATH=build/dev/pkg python3 benchmarks/bench_quote.py [--scale 1.0]

Each figure is the best of several repeats, in nanoseconds per call; a ratio below 1 means the tick module is
faster. --scale multiplies the number of calls (use less than 1 for a quick look).
"""
import argparse
import dataclasses
import os
import pickle
import timeit
from typing import List

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin on the cores the timings share
import numpy as np  # noqa: E402

import tramsel.base.c_feedcore.c_quote as quote  # noqa: E402
from tramsel.base.c_feedcore.c_feedcore import MarketData  # noqa: E402

LITE_KW = dict(ticker="600000.SH", timestamp=1_700_000_000.25, last_price=10.0, bid_price=9.99, bid_volume=1200.0,
               ask_price=10.01, ask_volume=800.0, open_price=9.8, prev_close=9.7, total_traded_volume=1.5e6,
               total_traded_notional=1.5e7, total_trade_count=4321)

LITE_REQUIRED_KW = {k: LITE_KW[k] for k in ("ticker", "timestamp", "last_price", "bid_price", "bid_volume",
                                             "ask_price", "ask_volume")}

DEPTH = 10
LEVELS = {}
for level in range(1, DEPTH + 1):
    LEVELS[f"bid_price_{level}"] = 10.0 - 0.01 * level
    LEVELS[f"bid_volume_{level}"] = 100.0 * level
    LEVELS[f"ask_price_{level}"] = 10.0 + 0.01 * level
    LEVELS[f"ask_volume_{level}"] = 120.0 * level
TICK_KW = dict(ticker="600000.SH", timestamp=1_700_000_000.25, last_price=10.0, open_price=9.8, prev_close=9.7,
               total_traded_volume=1.5e6, total_traded_notional=1.5e7, total_trade_count=4321, **LEVELS)


@dataclasses.dataclass
class PyTick:
    """What a plain-Python tick with ten levels a side would hold."""
    ticker: str
    timestamp: float
    last_price: float
    open_price: float = float("nan")
    prev_close: float = float("nan")
    total_traded_volume: float = 0.0
    total_traded_notional: float = 0.0
    total_trade_count: int = 0
    bid_price: List[float] = dataclasses.field(default_factory=list)
    bid_volume: List[float] = dataclasses.field(default_factory=list)
    ask_price: List[float] = dataclasses.field(default_factory=list)
    ask_volume: List[float] = dataclasses.field(default_factory=list)


PY_TICK_KW = {k: v for k, v in TICK_KW.items() if k not in LEVELS}
PY_TICK_KW.update(
    bid_price=[LEVELS[f"bid_price_{i}"] for i in range(1, DEPTH + 1)],
    bid_volume=[LEVELS[f"bid_volume_{i}"] for i in range(1, DEPTH + 1)],
    ask_price=[LEVELS[f"ask_price_{i}"] for i in range(1, DEPTH + 1)],
    ask_volume=[LEVELS[f"ask_volume_{i}"] for i in range(1, DEPTH + 1)],
)


def py_tick_from_keywords(**kw):
    """The plain-Python equivalent of TickData's keyword form: the level keys parsed into the lists."""
    books = {"bid": ([], []), "ask": ([], [])}
    plain = {}
    for key, value in kw.items():
        parts = key.split("_")
        if len(parts) == 3 and parts[0] in books and parts[2].isdigit() and parts[1] in ("price", "volume"):
            column = books[parts[0]][parts[1] == "volume"]
            index = int(parts[2]) - 1
            column.extend([0.0] * (index + 1 - len(column)))
            column[index] = float(value)
        else:
            plain[key] = value
    return PyTick(bid_price=books["bid"][0], bid_volume=books["bid"][1], ask_price=books["ask"][0],
                  ask_volume=books["ask"][1], **plain)


def best_ns(statement, number, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat, globals=globals())) / number * 1e9


def best_pair_ns(ours, theirs, number, repeat=9):
    """Both statements timed in turns, so that a slow spell of the machine weighs on both; best of each."""
    timers = [timeit.Timer(ours, globals=globals()), timeit.Timer(theirs, globals=globals())]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return best[0] / number * 1e9, best[1] / number * 1e9


LEVEL_DTYPE = np.dtype([("price", np.float64), ("volume", np.float64), ("n_orders", np.uint64)])
FLOAT_DTYPE = np.dtype(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    n = lambda count: max(int(count * args.scale), 10)  # noqa: E731

    global TICK, TICK_BYTES, PY_TICK, BOOK, LEVEL_BYTES
    TICK = quote.TickData(**TICK_KW)
    TICK_BYTES = TICK.to_bytes()
    PY_TICK = PyTick(**PY_TICK_KW)
    BOOK = TICK.bid
    LEVEL_BYTES = BOOK.to_bytes()[24:]  # the level slots alone, which is what to_numpy() views
    assert np.frombuffer(LEVEL_BYTES, dtype=LEVEL_DTYPE).tolist() == BOOK.to_numpy().tolist()
    assert MarketData.from_bytes(TICK_BYTES).to_bytes() == TICK_BYTES
    assert py_tick_from_keywords(**TICK_KW) == PY_TICK

    rows = []

    def compare(label, ours, theirs, count):
        a, b = best_pair_ns(ours, theirs, n(count))
        rows.append((label, a, b, a / b))

    compare("TickDataLite(**kw) / dict(**kw)", "quote.TickDataLite(**LITE_KW)", "dict(**LITE_KW)", 200_000)
    compare("TickDataLite(**kw), 7 required keywords / dict(**kw)", "quote.TickDataLite(**LITE_REQUIRED_KW)",
            "dict(**LITE_REQUIRED_KW)", 200_000)
    compare("TickData(**kw), 10 levels a side / dict(**kw)", "quote.TickData(**TICK_KW)", "dict(**TICK_KW)", 50_000)
    compare("TickData(**kw), 10 levels a side / dataclass from lists", "quote.TickData(**TICK_KW)",
            "PyTick(**PY_TICK_KW)", 50_000)
    compare("TickData(**kw), 10 levels a side / dataclass from the same keywords", "quote.TickData(**TICK_KW)",
            "py_tick_from_keywords(**TICK_KW)", 50_000)
    compare("to_bytes + from_bytes of a full tick / pickle of the dataclass",
            "MarketData.from_bytes(TICK.to_bytes())", "pickle.loads(pickle.dumps(PY_TICK))", 100_000)

    frombuffer = "np.frombuffer(LEVEL_BYTES, dtype=LEVEL_DTYPE)"
    compare("OrderBook.to_numpy() / np.frombuffer, ready dtype", "BOOK.to_numpy()", frombuffer, 200_000)
    for column in ("price", "volume", "n_orders"):
        compare(f"OrderBook.{column} / np.frombuffer, ready dtype", f"BOOK.{column}", frombuffer, 200_000)

    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}}  {'ours ns':>9}  {'theirs ns':>9}  {'ratio':>6}")
    for label, ours, theirs, ratio in rows:
        print(f"{label:{width}}  {ours:9.0f}  {theirs:9.0f}  {ratio:6.2f}")
    print()
    for label, statement in [("OrderBook.at_level(3)", "BOOK.at_level(3)"),
                             ("OrderBook.loc_volume(9.9, 10.0)", "BOOK.loc_volume(9.9, 10.0)"),
                             ("TickData.bid_price (property)", "TICK.bid_price"),
                             ("TickData.best_bid_price (property)", "TICK.best_bid_price"),
                             ("TickData.bid (property)", "TICK.bid"),
                             ("TickData.lite()", "TICK.lite()"),
                             ("TickData.lite(copy=False)", "TICK.lite(copy=False)")]:
        print(f"{label:{width}}  {best_ns(statement, n(1_000_000)):9.1f} ns per call")


if __name__ == "__main__":
    main()
