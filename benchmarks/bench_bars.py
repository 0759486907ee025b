"""Constructor and property costs of the bar and internal-record classes.

Run against a build: PYTHONPATH=build/dev/pkg python3 benchmarks/bench_bars.py
The subclass rows take the generic call (argument tuple, keyword dict, tp_init); the class rows take the
classes' own fast call, so the gap between them is what that call saves.
"""
import datetime
import importlib
import timeit

bars = importlib.import_module("tramsel.base.c_feedcore.c_bars")
auxrec = importlib.import_module("tramsel.base.c_feedcore.c_auxrec")


class SubBar(bars.BarData):
    pass


class SubDaily(bars.DailyBar):
    pass


DAY = datetime.date(2024, 1, 2)
SPAN = datetime.timedelta(minutes=1)
BAR = "(ticker='600000.SH', timestamp=1.7e9, high_price=2., low_price=1., open_price=1.5, close_price=1.8, bar_span={})"
DAILY = "(ticker='600000.SH', market_date=DAY, high_price=2., low_price=1., open_price=1.5, close_price=1.8)"

CASES = [
    ("BarData, span in seconds", "bars.BarData" + BAR.format("60.")),
    ("BarData, span as timedelta", "bars.BarData" + BAR.format("SPAN")),
    ("BarData subclass", "SubBar" + BAR.format("60.")),
    ("DailyBar", "bars.DailyBar" + DAILY),
    ("DailyBar subclass", "SubDaily" + DAILY),
    ("InternalData", "auxrec.InternalData(ticker='600000.SH', timestamp=1.7e9, code=1)"),
    ("bar.close_price", "bar.close_price"),
    ("bar['volume']", "bar['volume']"),
    ("bar.bar_span", "bar.bar_span"),
    ("bar.bar_type", "bar.bar_type"),
    ("bar.bar_end_time", "bar.bar_end_time"),
    ("daily.market_date", "daily.market_date"),
    ("daily.bar_start_time", "daily.bar_start_time"),
]


def main():
    scope = dict(bars=bars, auxrec=auxrec, SubBar=SubBar, SubDaily=SubDaily, DAY=DAY, SPAN=SPAN)
    scope["bar"] = eval("bars.BarData" + BAR.format("60."), scope)
    scope["daily"] = eval("bars.DailyBar" + DAILY, scope)
    for label, statement in CASES:
        number = 100_000
        best = min(timeit.repeat(statement, globals=scope, number=number, repeat=5)) / number
        print(f"{best * 1e9:9.0f} ns  {label}")


if __name__ == "__main__":
    main()
