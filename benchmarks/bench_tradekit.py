"""Costs of the trade records' identifiers: reading a UUID id back as a uuid.UUID and storing one, each row as the
ratio of the path to a floor timed in turns with it in this one process (best turn of each, ns per item).

    PYTHONPATH=build/dev/pkg python3 benchmarks/bench_tradekit.py [--count 200000] [--turns 7]

  1 report.trade_id (a UUID, what every fill's report is keyed by) / report.fee (a float field)
  2 order.order_id holding a UUID / order.fee
  3 TradeReport(**kw) with a uuid.UUID trade_id / the same with an int trade_id
  4 uuid.UUID(bytes_le=...) called from Python / report.fee: what building the object through the class costs
"""
import argparse
import math
import time
import uuid

from tramsel.base.c_feedcore.c_tradekit import TradeInstruction, TradeReport
from tramsel.base.c_feedcore.c_trades import TransactionSide

BUY = TransactionSide.SIDE_LONG_OPEN
ID = uuid.UUID("6f1c2a4e-93d5-4b7a-8e21-0c5d7f9a1b36")
REPORT_KW = dict(ticker="B", timestamp=1.0, price=100.0, volume=10.0, side=BUY, order_id=7, fee=0.25)


def row_trade_id(n):
    report = TradeReport(**REPORT_KW, trade_id=ID)

    def path():
        for _ in range(n):
            report.trade_id

    def floor():
        for _ in range(n):
            report.fee
    return path, floor


def row_order_id(n):
    order = TradeInstruction("B", timestamp=1.0, side=BUY, volume=10.0, limit_price=100.0, order_id=ID)

    def path():
        for _ in range(n):
            order.order_id

    def floor():
        for _ in range(n):
            order.fee
    return path, floor


def row_store(n):
    with_uuid, with_int = dict(REPORT_KW, trade_id=ID), dict(REPORT_KW, trade_id=8)

    def path():
        for _ in range(n):
            TradeReport(**with_uuid)

    def floor():
        for _ in range(n):
            TradeReport(**with_int)
    return path, floor


def row_class_call(n):
    report, raw, cls = TradeReport(**REPORT_KW, trade_id=ID), ID.bytes_le, uuid.UUID

    def path():
        for _ in range(n):
            cls(bytes_le=raw)

    def floor():
        for _ in range(n):
            report.fee
    return path, floor


ROWS = [
    ("report.trade_id (UUID) / report.fee", row_trade_id),
    ("order.order_id (UUID) / order.fee", row_order_id),
    ("TradeReport(**kw), UUID trade_id / int trade_id", row_store),
    ("uuid.UUID(bytes_le=...) / report.fee", row_class_call),
]


def timed(body):
    start = time.perf_counter()
    body()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200_000)
    parser.add_argument("--turns", type=int, default=7)
    args = parser.parse_args()
    width = max(len(label) for label, _ in ROWS)
    print(f"best of {args.turns} turns, ns per item")
    print(f"   {'':{width}}  {'path':>8}  {'floor':>8}  {'ratio':>6}")
    for number, (label, make) in enumerate(ROWS, 1):
        path, floor = make(args.count)
        best = [math.inf, math.inf]
        for _ in range(args.turns):
            best[0] = min(best[0], timed(path))
            best[1] = min(best[1], timed(floor))
        ns = [b / args.count * 1e9 for b in best]
        print(f"{number}  {label:{width}}  {ns[0]:8.1f}  {ns[1]:8.1f}  {ns[0] / ns[1]:6.2f}", flush=True)


if __name__ == "__main__":
    main()
