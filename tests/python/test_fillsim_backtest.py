"""A day of synthetic market data with hundreds of orders, through a matcher driven from Python and one bound
to the C event engine; the module's start-up; memory over many fills."""
import os
import random
import sys

from msgbus.capi import c_busloop
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_bars, c_quote, c_tradekit, c_trades
from tramsel.engine import c_busbridge

Side = c_trades.TransactionSide
SIDES = (Side.SIDE_LONG_OPEN, Side.SIDE_SHORT_OPEN, Side.SIDE_LONG_CLOSE, Side.SIDE_SHORT_CLOSE)
DAY = 86400.0
STEP = 10.0  # one record every ten seconds, all day


def market_day(seed):
    """Records of every kind the matcher fills against, and the orders to launch or cancel before each."""
    rng = random.Random(seed)
    price = 100.0
    stream = []
    n = 0
    for k in range(int(DAY / STEP)):
        ts = 1_700_006_400.0 + k * STEP
        price = max(1.0, price + rng.gauss(0, 0.05))
        kind = k % 5
        if kind == 0:
            levels = {f"{side}_{field}_{i}": (price - 0.01 * i if side == "bid" else price + 0.01 * i)
                      if field == "price" else float(rng.randint(1, 9))
                      for side in ("bid", "ask") for field in ("price", "volume") for i in range(1, 11)}
            md = c_quote.TickData(ticker="BT", timestamp=ts, last_price=price, **levels)
        elif kind == 4 and k % 30 == 4:
            md = c_bars.BarData(ticker="BT", timestamp=ts, bar_span=300.0, high_price=price + 0.1,
                                low_price=price - 0.1, open_price=price, close_price=price, volume=100.0,
                                notional=100.0 * price)
        elif kind in (1, 3):
            md = c_trades.TransactionData(ticker="BT", timestamp=ts, price=price, volume=float(rng.randint(1, 5)),
                                          side=int(rng.choice(SIDES)))
        else:
            md = c_quote.TickDataLite(ticker="BT", timestamp=ts, last_price=price, bid_price=price - 0.01,
                                      bid_volume=2.0, ask_price=price + 0.01, ask_volume=2.0)
        actions = []
        if k % 25 == 0:
            limit = None if rng.random() < 0.1 else round(price + rng.uniform(-0.2, 0.2), 2)
            n += 1
            actions.append(("launch", dict(timestamp=ts, side=rng.choice(SIDES), volume=float(rng.randint(1, 20)),
                                           limit_price=limit, order_id=n)))
        if k % 97 == 0 and n > 3:
            actions.append(("cancel", n - 3))
        stream.append((actions, md))
    return stream, n


def run(stream, bound):
    options = dict(seed=7, fee_rate=0.0002, hit_prob=0.8, lag_ts=0.5, instant_fill=True,
                   incremental_order_volume=True)
    orders = {}
    if bound:
        engine = c_busloop.EventEngine(capacity=4096)
        topics = c_busbridge.TopicSet()
        reports = []
        engine.register_handler(topic=topics.on_report, handler=lambda **kw: reports.append(kw["report"]))
        m = SimMatchEx("BT", engine, topics, **options)
        m.register()
        launch, cancel, realtime = (f(ticker="BT") for f in (topics.launch_order, topics.cancel_order, topics.realtime))
    else:
        m = SimMatchEx("BT", type("Bus", (), {"put": lambda self, **kw: None})(), c_busbridge.TopicSet(), **options)
    for actions, md in stream:
        for what, arg in actions:
            if what == "launch":
                o = orders[arg["order_id"]] = c_tradekit.TradeInstruction("BT", **arg)
                if bound:
                    engine.put(topic=launch, order=o)
                else:
                    m.launch_order(o)
            elif bound:
                engine.put(topic=cancel, order=orders[arg])
            else:
                m.cancel_order(order_id=arg)
        if bound:
            engine.put(topic=realtime, market_data=md)
            engine.drain()
        else:
            m(market_data=md)
    m.eod()
    if bound:
        engine.drain()
    return m, orders


def test_a_day_of_ticks_with_hundreds_of_orders_bound_and_unbound_agree():
    stream, n = market_day(3)
    assert n >= 300
    results = [run(stream, bound) for bound in (False, True)]
    fingerprints = []
    for m, orders in results:
        assert m.working == {} and len(m.history) == n
        filled = 0
        for o in orders.values():
            assert o.order_state_int in (7, 9)
            assert 0.0 <= o.filled_volume <= o.volume
            assert (o.order_state_int == 7) == (o.filled_volume == o.volume)
            assert abs(sum(r.volume for r in o.fills.values()) - o.filled_volume) < 1e-9
            filled += o.order_state_int == 7
        assert 0 < filled < n
        fingerprints.append([(k, o.order_state_int, o.filled_volume, list(o.fills)) for k, o in sorted(orders.items())])
    assert fingerprints[0] == fingerprints[1]


def test_start_up_fails_cleanly_without_the_package_logger(python_subprocess):
    code = ("import tramsel.backtest as b; del b.LOGGER\n"
            "try:\n    import tramsel.backtest.c_fillsim\nexcept ImportError as e:\n"
            "    import traceback; print(e); print(''.join(traceback.format_tb(e.__traceback__)))\n")
    done = python_subprocess(code, {"PYTHONPATH": os.pathsep.join(sys.path)})
    assert "cannot import name LOGGER" in done.stdout and "init tramsel.backtest.c_fillsim" in done.stdout


def test_module_is_linked_to_the_trading_hours_library_and_started_once():
    import importlib
    import importlib.util
    from tramsel.backtest import c_fillsim
    with open(c_fillsim.__file__, "rb") as library:
        assert b"libc_hoursrt_base.so" in library.read()
    assert importlib.import_module("tramsel.backtest.c_fillsim") is c_fillsim
    spec = importlib.util.find_spec(c_fillsim.__name__)
    again = importlib.util.module_from_spec(spec)
    assert again is c_fillsim  # the create step hands back the first module
    spec.loader.exec_module(again)  # and its exec step does not run twice


def test_memory_stays_flat_over_many_fills(soak):
    done = soak("soak_fillsim.py", 30000, 4)
    assert done.returncode == 0, done.stdout + done.stderr
