"""The back-test example: both ways of driving the matchers agree, the synthetic day keeps the regional
sessions, and the command line writes what it promises."""
import csv
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "backtest.py"

for _name in ("tramsel.backtest.c_fillsim", "tramsel.engine.c_feedhub", "tramsel.base.c_feedcore.c_tradekit"):
    if importlib.util.find_spec(_name) is None:
        pytest.skip(f"{_name} is not built", allow_module_level=True)


def run_script(body, *args):
    """Runs `body` in a fresh interpreter with the example importable as `backtest` (the example makes the
    regional profile current and uses the process-wide service, so it stays out of this process); returns
    what the script printed as JSON on its last line."""
    code = (f"import sys, json, functools\nsys.path.insert(0, {str(EXAMPLE.parent)!r})\nimport backtest\n"
            + textwrap.dedent(body))
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout, json.loads(done.stdout.strip().splitlines()[-1])


SHORT_DAY = """
result = backtest.run(days=1, seed=11, interval=30.0, progress=lambda line: None)
modes = {m: {k: v for k, v in s.items() if k not in ("wall_s", "records_per_s")}
         for m, s in result["modes"].items()}
print(json.dumps({"modes": modes, "skipped": result["skipped"]}))
"""


@pytest.fixture(scope="module")
def short_day():
    return run_script(SHORT_DAY)[1]


def test_python_driven_and_engine_bound_runs_agree(short_day):
    modes = short_day["modes"]
    if "engine" not in modes:
        pytest.skip(short_day["skipped"])
    python, engine = modes["python"], modes["engine"]
    assert python["fills"], "the short day must produce fills for the comparison to mean anything"
    assert python["records"] > 0 and all(row["orders"] for row in python["tickers"].values())
    # Field by field, so a difference names what differs.
    assert python.keys() == engine.keys()
    for key in python:
        assert python[key] == engine[key], key


def test_report_figures_add_up_from_the_fills(short_day):
    summary = short_day["modes"]["python"]
    for ticker, row in summary["tickers"].items():
        fills = [f for f in summary["fills"] if f[1] == ticker]
        signed = sum(f[6] if f[4] & 3 == 2 else -f[6] for f in fills)
        assert row["fills"] == len(fills)
        assert row["filled_volume"] == pytest.approx(sum(f[6] for f in fills))
        assert row["position"] == pytest.approx(signed)
        assert row["fees"] == pytest.approx(sum(f[8] for f in fills))
        assert row["fees"] == pytest.approx(0.00025 * sum(abs(f[7]) for f in fills))
    totals = summary["totals"]
    assert totals["pnl"] == pytest.approx(sum(r["pnl"] for r in summary["tickers"].values()))
    # Trade ids come from the matchers' seeded generators: distinct within the run.
    assert len({f[3] for f in summary["fills"]}) == len(summary["fills"])


def test_synthetic_day_keeps_the_regional_sessions():
    body = """
    import datetime, math
    market = [backtest.Instrument(spec) for spec in backtest.TICKERS]
    feed, closes = backtest.generate_day(market, datetime.date(2026, 3, 3), 5, interval=15.0)
    midnight = backtest.local_midnight(datetime.date(2026, 3, 3))
    rows = []
    for record, ticker, is_tick in feed:
        row = {"sod": record.timestamp - midnight, "ticker": ticker, "tick": is_tick,
               "phase": record.market_time.hour * 100 + record.market_time.minute}
        if is_tick:
            bid, ask = record.bid.to_numpy(), record.ask.to_numpy()
            row.update(bid=[float(p) for p in bid["price"]], ask=[float(p) for p in ask["price"]],
                       sizes=[record.bid.size, record.ask.size], vol=[float(v) for v in bid["volume"]])
        rows.append(row)
    print(json.dumps({"rows": rows, "closes": closes}))
    """
    rows = run_script(body)[1]["rows"]
    hms = lambda h, m: h * 3600 + m * 60
    sessions = [(hms(9, 15), hms(9, 25)), (hms(9, 30), hms(11, 30)), (hms(13, 0), hms(15, 0))]
    assert [r["sod"] for r in rows] == sorted(r["sod"] for r in rows)
    assert all(any(a <= r["sod"] <= b for a, b in sessions) for r in rows)
    assert {r["ticker"] for r in rows} == {"600010.SH", "000020.SZ", "300030.SZ"}
    # Record times are market times of the regional profile.
    assert all(r["phase"] == int(r["sod"] // 3600) * 100 + int(r["sod"] % 3600 // 60) for r in rows[:50])
    for lo, hi in sessions[1:]:
        inside = [r for r in rows if lo <= r["sod"] < hi]
        assert any(r["tick"] for r in inside) and any(not r["tick"] for r in inside)
    # Both auctions end with a cross for every ticker.
    for cross in (hms(9, 25), hms(15, 0)):
        assert sum(1 for r in rows if r["sod"] == cross and not r["tick"]) == 3
    for r in (r for r in rows if r["tick"]):
        assert r["sizes"] == [10, 10]
        assert r["bid"] == sorted(r["bid"], reverse=True) and r["ask"] == sorted(r["ask"])
        assert r["bid"][0] <= r["ask"][0] and all(v > 0 for v in r["vol"])
        if hms(9, 30) <= r["sod"] <= hms(14, 57):
            assert r["bid"][0] < r["ask"][0]


# matplotlib's own C++ extensions do not load under the preloaded sanitizer runtime: there the run takes the
# path of a machine without matplotlib.
CHART = importlib.util.find_spec("matplotlib") is not None and "libasan" not in os.environ.get("LD_PRELOAD", "")


def test_command_line_writes_progress_fills_and_chart(tmp_path):
    body = f"""
    if not {CHART}:
        sys.modules["matplotlib"] = None
    backtest.run = functools.partial(backtest.run, interval=60.0)
    code = backtest.main(sys.argv[1:])
    print(json.dumps(code))
    """
    out, code = run_script(body, "--days", "2", "--seed", "3", "--out", str(tmp_path))
    assert code == 0
    lines = out.splitlines()
    assert [line.split(":")[0] for line in lines if line.startswith("day ")] == \
        ["day 1/2 2026-03-02", "day 2/2 2026-03-03"]
    total = next(line for line in lines if line.startswith("total "))
    # Each progress line counts that day's own fills: the days add up to the table's total.
    day_fills = [int(part.split()[1].replace(",", "")) for line in lines if line.startswith("day ")
                 for part in line.split(" | ")[1:] if part.startswith("python ")]
    assert len(day_fills) == 2 and sum(day_fills) == int(total.split()[2].replace(",", ""))
    assert any(line.startswith("matchers driven from Python ") for line in lines)
    with open(tmp_path / "fills.csv", newline="") as f:
        fills = list(csv.DictReader(f))
    assert fills and set(fills[0]) == {"time", "ticker", "order_id", "trade_id", "side", "price", "volume",
                                      "notional", "fee"}
    assert {row["side"] for row in fills} <= {"buy", "sell"}
    if CHART:
        assert (tmp_path / "backtest.png").stat().st_size > 10_000
    else:
        assert "no chart" in out and not (tmp_path / "backtest.png").exists()


@pytest.mark.skipif(not CHART, reason="matplotlib is not installed, or does not load under the sanitizers")
def test_chart_shows_what_the_fees_cost_on_exchange_time():
    body = """
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    result = backtest.run(days=1, seed=11, interval=30.0, progress=lambda line: None)
    fig = backtest.chart(result, plt)
    labels = fig.axes[0].get_legend_handles_labels()[1]
    totals = result["modes"]["python"]["totals"]
    print(json.dumps({"labels": labels, "xlabel": fig.axes[-1].get_xlabel(), "fees": totals["fees"],
                      "pnl": totals["pnl"]}))
    """
    chart = run_script(body)[1]
    legend = dict(label.split(": ") for label in chart["labels"])
    number = lambda text: float(text.replace(",", ""))
    assert set(legend) == {"fees paid", "before fees", "after fees"}
    assert number(legend["fees paid"]) == round(chart["fees"], 2) > 0
    assert number(legend["after fees"]) == round(chart["pnl"], 2)
    assert number(legend["before fees"]) == pytest.approx(number(legend["after fees"]) + number(legend["fees paid"]))
    assert "UTC+08:00" in chart["xlabel"]


@pytest.mark.parametrize("args", [["--days", "0"], ["--seed", "-1"]])
def test_command_line_refuses_bad_arguments(args):
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "must" in done.stderr


def test_the_fills_file_holds_each_fill_as_the_matcher_reported_it(tmp_path):
    body = f"""
    sys.modules["matplotlib"] = None
    result = backtest.run(days=1, seed=11, interval=30.0, progress=lambda line: None)
    backtest.write_outputs(result, {str(tmp_path)!r})
    print(json.dumps(next(iter(result["modes"].values()))["fills"]))
    """
    fills = run_script(body)[1]
    with open(tmp_path / "fills.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(fills) > 0
    for row, (_, ticker, _, trade_id, _, price, volume, notional, fee) in zip(rows, fills):
        assert (row["ticker"], row["trade_id"]) == (ticker, trade_id)
        assert [float(row[k]) for k in ("price", "volume", "notional", "fee")] == [price, volume, notional, fee]


def test_an_open_position_recounts_from_the_printed_table_and_the_fills_file(tmp_path):
    """The table's P&L is the cash of the fills (fees paid) plus what is still held, valued at the table's close:
    the closing-auction price of the last day run."""
    body = """
    backtest.MeanReversion.FLATTEN = backtest.CLOSE_AUCTION[1]  # never flat: positions stay open over the nights
    closes, generate = [], backtest.generate_day

    def recording(*args, **kwargs):
        feed, day_closes = generate(*args, **kwargs)
        closes.append(day_closes)
        return feed, day_closes

    backtest.generate_day = recording
    backtest.run = functools.partial(backtest.run, interval=60.0)
    sys.modules["matplotlib"] = None
    print(json.dumps({"code": backtest.main(sys.argv[1:]), "closes": closes[-1]}))
    """
    out, last = run_script(body, "--days", "2", "--seed", "3", "--out", str(tmp_path))
    assert last["code"] == 0
    lines = out.splitlines()
    header = next(line for line in lines if line.startswith("ticker "))
    assert header.split()[-3:] == ["position", "close", "P&L"]
    number = lambda text: float(text.replace(",", ""))
    table = {}
    for line in lines[lines.index(header) + 1:]:
        if line.startswith("total "):
            break
        ticker, *_, position, close, pnl = line.split()
        table[ticker] = number(position), number(close), number(pnl)
    cash, held = dict.fromkeys(table, 0.0), dict.fromkeys(table, 0.0)
    with open(tmp_path / "fills.csv", newline="") as f:
        for row in csv.DictReader(f):
            sign = 1 if row["side"] == "buy" else -1
            held[row["ticker"]] += sign * float(row["volume"])
            cash[row["ticker"]] -= sign * float(row["notional"]) + float(row["fee"])
    assert any(position for position, _, _ in table.values()), "the run must leave a position open"
    for ticker, (position, close, pnl) in table.items():
        assert close == last["closes"][ticker]  # the last day's closing-auction price, as printed
        assert position == held[ticker]
        assert abs(cash[ticker] + held[ticker] * close - pnl) <= 0.005 + 1e-6, ticker
