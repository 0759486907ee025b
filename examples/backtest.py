"""Back-test of a mean-reversion strategy on synthetic trading days, run twice: matchers driven from Python,
then matchers bound to an event engine. Both runs must produce the same fills.

    python examples/backtest.py [--days N] [--seed S] [--out DIR]

Each day is generated on the spot from the seed: three tickers under the regional profile (opening call
auction, morning session, lunch break, afternoon session, closing call auction), snapshots every three seconds
with ten-level books, and the trades between them. A moving-mid monitor on the market data service feeds a
strategy that sends limit orders to one simulated matcher per ticker (fees, order lag, hit probability).
"""
import argparse
import bisect
import collections
import csv
import datetime
import itertools
import math
import os
import random
import sys
import time

from tramsel.exchange_profile import c_tradehours

# The service keeps the profile that is current when it is created, so the regional one goes first.
c_tradehours.use_profile(c_tradehours.PROFILE_CN)

from tramsel.base.c_feedcore.c_quote import TickData  # noqa: E402
from tramsel.base.c_feedcore.c_trades import TransactionData, TransactionDirection, TransactionOffset  # noqa: E402
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction  # noqa: E402
from tramsel.backtest.c_fillsim import SimMatchEx  # noqa: E402
from tramsel.engine.c_feedhub import MDS, MarketDataMonitor  # noqa: E402

try:
    from msgbus.capi.c_busloop import EventEngine
    from tramsel.engine.c_busbridge import TopicSet
    ENGINE_MISSING = None
except ImportError as exc:  # the bound run is skipped, the Python-driven one still runs
    EventEngine = TopicSet = None
    ENGINE_MISSING = str(exc)

PROFILE = c_tradehours.PROFILE_CN
TZ = datetime.timezone(datetime.timedelta(seconds=PROFILE.tz_offset))


def hms(h, m, s=0):
    return h * 3600 + m * 60 + s


# Local times of the day, in seconds after midnight.
OPEN_AUCTION = (hms(9, 15), hms(9, 25))
MORNING = (hms(9, 30), hms(11, 30))
AFTERNOON = (hms(13, 0), hms(14, 57))
CLOSE_AUCTION = (hms(14, 57), hms(15, 0))
CONTINUOUS_SECONDS = (MORNING[1] - MORNING[0]) + (AFTERNOON[1] - AFTERNOON[0])

BUY = int(TransactionDirection.DIRECTION_LONG)
SELL = int(TransactionDirection.DIRECTION_SHORT)
NEUTRAL = int(TransactionDirection.DIRECTION_NEUTRAL)
TRADE_OFFSET = int(TransactionOffset.OFFSET_ORDER)
OPEN = int(TransactionOffset.OFFSET_OPEN)
CLOSE = int(TransactionOffset.OFFSET_CLOSE)
FILLED, CANCELED = 7, 9
LEVELS = 10


class TickerSpec:
    """How one synthetic instrument trades: price, daily volatility, spread and activity."""

    def __init__(self, ticker, price, daily_vol, spread_bps, trades_per_s, trade_lots, depth_lots):
        self.ticker = ticker
        self.price = price
        self.daily_vol = daily_vol
        self.spread_bps = spread_bps
        self.trades_per_s = trades_per_s
        self.trade_lots = trade_lots
        self.depth_lots = depth_lots


TICKERS = (
    TickerSpec("600010.SH", 9.84, 0.014, 5.0, 0.9, 60, 2400),
    TickerSpec("000020.SZ", 186.40, 0.024, 4.0, 0.6, 8, 90),
    TickerSpec("300030.SZ", 1520.00, 0.019, 3.0, 0.4, 2, 12),
)
TICKS = 100  # per unit of price. Quotes are whole ticks; n / TICKS is the double the decimal price reads as
TICK_SIZE = 1 / TICKS
LOT = 100


# ---------------------------------------------------------------- synthetic market ----

class Instrument:
    """Price state of one ticker that carries over from day to day."""

    def __init__(self, spec):
        self.spec = spec
        self.fair = spec.price
        self.close = round(spec.price, 2)
        self.noise = 0.0  # mean-reverting deviation of the quotes from the fair value, in basis points

    def to_ticks(self, price):
        return max(1, int(round(price / TICK_SIZE)))

    def book(self, rng, bid_t, ask_t):
        """Keywords for a tick's ten levels a side (level 1 is also the top of book), and its totals and
        weighted prices. Each level shows more volume than the one before it, give or take 40 percent."""
        kw = {}
        rand, per_order = rng.random, max(1.0, self.spec.trade_lots)
        for side, start, step in (("bid", bid_t, -1), ("ask", ask_t, 1)):
            volume_sum = notional_sum = 0.0
            for i, (price_key, volume_key, orders_key) in enumerate(BOOK_KEYS[side]):
                price = (start + step * i) / TICKS
                lots = int(self.spec.depth_lots * DEPTH_SHAPE[i] * math.exp(rand() - 0.5)) or 1
                volume = float(lots * LOT)
                kw[price_key] = price
                kw[volume_key] = volume
                kw[orders_key] = int(lots / per_order * (0.7 + 0.6 * rand())) or 1
                volume_sum += volume
                notional_sum += volume * price
            kw[f"total_{side}_volume"] = volume_sum
            kw[f"weighted_{side}_price"] = notional_sum / volume_sum
        return kw


BOOK_KEYS = {side: [(f"{side}_price_{i}", f"{side}_volume_{i}", f"{side}_orders_{i}") for i in range(1, LEVELS + 1)]
             for side in ("bid", "ask")}
DEPTH_SHAPE = [1.0 + 0.25 * i for i in range(LEVELS)]


def poisson(rng, lam):
    # Knuth's method: the rates here are small.
    limit, k, p = math.exp(-lam), 0, rng.random()
    while p > limit:
        k += 1
        p *= rng.random()
    return k


def geometric(rng, mean):
    p = 1.0 / max(1.0, mean)
    return 1 + int(math.log(1.0 - rng.random()) / math.log(1.0 - p)) if p < 1.0 else 1


def activity(sod):
    """Intraday activity: busy after the open and before the close, quiet around lunch."""
    if sod < MORNING[1]:
        x = (sod - MORNING[0]) / (MORNING[1] - MORNING[0])
        return 1.8 - 1.0 * x
    x = (sod - AFTERNOON[0]) / (AFTERNOON[1] - AFTERNOON[0])
    return 0.8 + 1.0 * x * x


def local_midnight(day):
    return datetime.datetime(day.year, day.month, day.day, tzinfo=TZ).timestamp()


def generate_day(instruments, day, seed, interval=3.0):
    """One trading day of records for every instrument, merged in time order.

    Returns a list of (record, ticker, is_tick) and the day's closing price per ticker. `interval` is the
    snapshot period in seconds; a larger one gives a shorter day with the same sessions.
    """
    midnight = local_midnight(day)
    events = []
    closes = {}
    for idx, inst in enumerate(instruments):
        spec, rng = inst.spec, random.Random(f"{seed}/{day.isoformat()}/{inst.spec.ticker}")
        ticker = spec.ticker
        prev_close = inst.close
        step_vol = spec.daily_vol * math.sqrt(interval / CONTINUOUS_SECONDS)
        phi = math.exp(-interval / 90.0)  # quote noise decays over about a minute and a half
        noise_sd = spec.spread_bps * 1.6
        cum = {"volume": 0.0, "notional": 0.0, "count": 0}
        last = prev_close
        open_price = math.nan

        def quotes():
            mid = inst.fair * (1.0 + inst.noise * 1e-4)
            half = max(TICK_SIZE, mid * spec.spread_bps * 1e-4 * rng.uniform(0.6, 1.6)) / 2.0
            bid_t = inst.to_ticks(mid - half)
            ask_t = max(bid_t + 1, inst.to_ticks(mid + half))
            return bid_t, ask_t

        def tick(ts, bid_t, ask_t, last_price):
            record = TickData(ticker=ticker, timestamp=ts, last_price=last_price, open_price=open_price,
                              prev_close=prev_close, total_traded_volume=cum["volume"],
                              total_traded_notional=cum["notional"], total_trade_count=cum["count"],
                              **inst.book(rng, bid_t, ask_t))
            events.append((ts, 1, idx, len(events), record, ticker, True))

        def trade(ts, price, volume, direction):
            cum["volume"] += volume
            cum["notional"] += volume * price
            cum["count"] += 1
            record = TransactionData(ticker=ticker, timestamp=ts, price=price, volume=volume,
                                     side=direction | TRADE_OFFSET)
            events.append((ts, 0, idx, len(events), record, ticker, False))

        def auction(start, end):
            """Indicative snapshots (bid 1 = ask 1 = the price that would match), then the cross."""
            sod = start + interval
            while sod < end:
                inst.fair *= math.exp(rng.gauss(0.0, step_vol * 0.5))
                p_t = inst.to_ticks(inst.fair)
                tick(midnight + sod, p_t, p_t, last)
                sod += interval
            price = inst.to_ticks(inst.fair) / TICKS
            volume = float(geometric(rng, spec.trade_lots * 40) * LOT)
            trade(midnight + end, price, volume, NEUTRAL)
            return price

        open_price = last = auction(*OPEN_AUCTION)
        p_t = inst.to_ticks(open_price)
        tick(midnight + OPEN_AUCTION[1], p_t, p_t, last)

        for start, end in (MORNING, AFTERNOON):
            bid_t, ask_t = quotes()
            sod = start
            while sod < end:
                act = activity(sod)
                inst.fair *= math.exp(rng.gauss(0.0, step_vol * math.sqrt(act)))
                inst.noise = inst.noise * phi + rng.gauss(0.0, noise_sd * math.sqrt(1.0 - phi * phi))
                # Trades of the interval hit the quotes shown at its start; their direction leans toward
                # where the fair value went.
                lean = math.tanh((inst.fair / TICK_SIZE - (bid_t + ask_t) / 2.0) / 2.0) * 0.3
                stamps = sorted(round(sod + rng.random() * interval, 3)
                                for _ in range(poisson(rng, spec.trades_per_s * interval * act)))
                for stamp in stamps:
                    buy = rng.random() < 0.5 + lean
                    through = rng.random() < 0.12  # sweeps the first level
                    price_t = (ask_t + through) if buy else (bid_t - through)
                    last = price_t / TICKS
                    trade(midnight + stamp, last, float(geometric(rng, spec.trade_lots) * LOT), BUY if buy else SELL)
                sod += interval
                bid_t, ask_t = quotes()
                tick(midnight + sod, bid_t, ask_t, last)

        last = auction(*CLOSE_AUCTION)
        p_t = inst.to_ticks(last)
        tick(midnight + CLOSE_AUCTION[1], p_t, p_t, last)
        inst.close = closes[ticker] = last
        # Overnight the quotes start again from the close.
        inst.fair = last
        inst.noise = 0.0

    events.sort(key=lambda e: e[:4])
    return [e[4:] for e in events], closes


def trading_days(start, n):
    day, out = start, []
    while len(out) < n:
        if day.weekday() < 5:
            out.append(day)
        day += datetime.timedelta(days=1)
    return out


# ---------------------------------------------------------------- the user's strategy ----

class MovingMid(MarketDataMonitor):
    """Mean and standard deviation of the last `window` mid prices of each ticker's ticks."""

    def __init__(self, name="moving_mid", monitor_id=None, window=100):
        super().__init__(name, monitor_id)
        self.window = window
        self._mids = {}

    def __call__(self, market_data, **kwargs):
        if not isinstance(market_data, TickData):
            return
        mid = market_data.mid_price
        if mid != mid:  # a side of the book is empty
            return
        ticker = market_data.ticker
        state = self._mids.get(ticker)
        if state is None:
            state = self._mids[ticker] = [collections.deque(), 0.0, 0.0]
        mids = state[0]
        mids.append(mid)
        state[1] += mid
        state[2] += mid * mid
        if len(mids) > self.window:
            old = mids.popleft()
            state[1] -= old
            state[2] -= old * old

    def clear(self):
        self._mids.clear()

    @property
    def value(self):
        return {ticker: s[1] / len(s[0]) for ticker, s in self._mids.items() if s[0]}

    def stats(self, ticker):
        """(mean, standard deviation) once the window is full, else None."""
        state = self._mids.get(ticker)
        if state is None or len(state[0]) < self.window:
            return None
        n = len(state[0])
        mean = state[1] / n
        return mean, math.sqrt(max(0.0, state[2] / n - mean * mean))


class Ledger:
    """Fills, positions and cash of the strategy, from the matchers' trade reports."""

    def __init__(self, tickers):
        self.fills = []
        self.position = dict.fromkeys(tickers, 0.0)
        self.cash = dict.fromkeys(tickers, 0.0)
        self.fees = dict.fromkeys(tickers, 0.0)
        self.volume = dict.fromkeys(tickers, 0.0)
        self.notional = dict.fromkeys(tickers, 0.0)
        self.n_fills = dict.fromkeys(tickers, 0)
        self.mark = {}
        self.equity = []  # (timestamp, profit and loss marked at the last mid prices)

    def on_fill(self, report):
        ticker = report.ticker
        side = int(report.side)
        sign = 1 if side & 3 == BUY else -1
        volume, price, notional, fee = report.volume, report.price, report.notional, report.fee
        self.position[ticker] += sign * volume
        self.cash[ticker] -= sign * notional + fee
        self.fees[ticker] += fee
        self.volume[ticker] += volume
        self.notional[ticker] += abs(notional)
        self.n_fills[ticker] += 1
        self.fills.append((report.timestamp, ticker, report.order_id, str(report.trade_id), side, price, volume,
                           notional, fee))

    def on_report_message(self, report, **kwargs):
        """Handler for the engine's report topic: each message carries the report and its topic."""
        self.on_fill(report)

    def sample(self, ts, ticker, mid):
        self.mark[ticker] = mid
        pnl = 0.0
        for t, m in self.mark.items():
            pnl += self.cash[t] + self.position[t] * m
        self.equity.append((ts, pnl))


class MeanReversion:
    """Buys a lot when the mid falls `entry` deviations under its moving mean, sells one when it rises as far
    above it, takes the position back when the mid returns to the mean, and is flat before the close.

    One order per ticker at a time; an order that has not filled within `ttl` seconds is canceled.
    """

    START = hms(9, 35)
    FLATTEN = hms(14, 50)

    def __init__(self, monitor, ledger, broker, entry=1.8, max_lots=5, ttl=60.0):
        self.monitor = monitor
        self.ledger = ledger
        self.broker = broker
        self.entry = entry
        self.max_position = max_lots * LOT
        self.ttl = ttl
        self.live = {}
        self.orders = collections.Counter()
        self.next_id = 1

    def on_tick(self, tick, ticker):
        ts = tick.timestamp
        sod = (ts + PROFILE.tz_offset) % 86400.0
        live = self.live.get(ticker)
        if live is not None:
            if live.order_state_int in (FILLED, CANCELED):
                del self.live[ticker]
            else:
                if ts - live.timestamp >= self.ttl:
                    self.broker.cancel(live)
                return
        if sod < self.START or sod >= CLOSE_AUCTION[0]:
            return
        position = self.ledger.position[ticker]
        bid, ask = tick.bid_price, tick.ask_price
        if sod >= self.FLATTEN:
            if position:
                # Marketable: crosses the spread by a few ticks to be out before the closing auction.
                self.send(ticker, ts, -position, ask + 5 * TICK_SIZE if position < 0 else bid - 5 * TICK_SIZE)
            return
        stats = self.monitor.stats(ticker)
        if stats is None or stats[1] <= 0.0:
            return
        mean, std = stats
        z = (tick.mid_price - mean) / std
        # Passive: one tick inside the spread when there is room, else at the best price of our side.
        buy_at = round(min(ask - TICK_SIZE, bid + TICK_SIZE), 2)
        sell_at = round(max(bid + TICK_SIZE, ask - TICK_SIZE), 2)
        if z <= -self.entry and position < self.max_position:
            self.send(ticker, ts, LOT, buy_at)
        elif z >= self.entry and position > -self.max_position:
            self.send(ticker, ts, -LOT, sell_at)
        elif position > 0 and z >= 0.0:
            self.send(ticker, ts, -position, sell_at)
        elif position < 0 and z <= 0.0:
            self.send(ticker, ts, -position, buy_at)

    def send(self, ticker, ts, quantity, limit):
        position = self.ledger.position[ticker]
        reduces = position and (position > 0) != (quantity > 0)
        side = (BUY if quantity > 0 else SELL) | (CLOSE if reduces else OPEN)
        order = TradeInstruction(ticker, timestamp=ts, side=side, volume=abs(quantity), limit_price=round(limit, 2),
                                 order_id=self.next_id)
        self.next_id += 1
        self.live[ticker] = order
        self.orders[ticker] += 1
        self.broker.launch(order)


class Exchange(SimMatchEx):
    """A matcher that hands its fills straight to the ledger while it is driven from Python."""

    def on_report(self, report, **kwargs):
        self.ledger.on_fill(report)

    def on_order(self, order, **kwargs):
        pass


class DirectBroker:
    """Orders go to the matchers by method call."""

    def __init__(self, matchers):
        self.matchers = matchers

    def launch(self, order):
        self.matchers[order.ticker].launch_order(order)

    def cancel(self, order):
        self.matchers[order.ticker].cancel_order(order=order)


class EngineBroker:
    """Orders go to the matchers as messages on their tickers' launch and cancel topics."""

    def __init__(self, engine, topics, tickers):
        self.engine = engine
        self.launch_topic = {t: topics.launch_order(ticker=t) for t in tickers}
        self.cancel_topic = {t: topics.cancel_order(ticker=t) for t in tickers}

    def launch(self, order):
        self.engine.put(topic=self.launch_topic[order.ticker], order=order)

    def cancel(self, order):
        self.engine.put(topic=self.cancel_topic[order.ticker], order=order)


MATCHING = dict(fee_rate=0.00025, lag_ts=0.5, hit_prob=0.7)


class Run:
    """One strategy with its own ledger and matchers, driven the one way or the other over the days."""

    def __init__(self, mode, tickers, seed):
        self.mode = mode
        self.tickers = tickers
        self.ledger = Ledger(tickers)
        self.monitor = MovingMid(monitor_id=f"moving_mid/{mode}")
        self.matchers = {}
        for i, ticker in enumerate(tickers):
            matcher = Exchange(ticker, seed=seed * 1000 + i + 1, **MATCHING)
            matcher.ledger = self.ledger
            self.matchers[ticker] = matcher
        self.records = 0
        self.wall = 0.0
        self.last_price = {}
        if mode == "engine":
            self.engine = EventEngine()
            self.topics = TopicSet()
            for matcher in self.matchers.values():
                matcher.register(self.topics, self.engine)
            self.engine.register_handler(topic=self.topics.on_report, handler=self.ledger.on_report_message)
            self.realtime = {t: self.topics.realtime(ticker=t) for t in tickers}
            broker = EngineBroker(self.engine, self.topics, tickers)
        else:
            broker = DirectBroker(self.matchers)
        self.strategy = MeanReversion(self.monitor, self.ledger, broker)

    def day(self, feed, closes):
        MDS.clear()
        self.monitor.clear()
        MDS.add_monitor(self.monitor)
        started = time.perf_counter()
        if self.mode == "engine":
            self._day_engine(feed)
        else:
            self._day_python(feed)
        self.wall += time.perf_counter() - started
        MDS.pop_monitor(monitor=self.monitor)
        self.records += len(feed)
        self.last_price.update(closes)

    def _day_python(self, feed):
        mds, matchers, strategy, sample = MDS, self.matchers, self.strategy, self.ledger.sample
        for record, ticker, is_tick in feed:
            mds(record)
            if is_tick:
                sample(record.timestamp, ticker, record.mid_price)
                strategy.on_tick(record, ticker)
            matchers[ticker](market_data=record)
        for matcher in matchers.values():
            matcher.eod()

    def _day_engine(self, feed):
        mds, engine, realtime, strategy, sample = MDS, self.engine, self.realtime, self.strategy, self.ledger.sample
        put, drain = engine.put, engine.drain
        for record, ticker, is_tick in feed:
            mds(record)
            if is_tick:
                # The strategy decides on what the matchers have done with everything sent so far.
                drain()
                sample(record.timestamp, ticker, record.mid_price)
                strategy.on_tick(record, ticker)
            put(topic=realtime[ticker], market_data=record)
        drain()
        for matcher in self.matchers.values():
            matcher.eod()
        drain()

    def close(self):
        if self.mode == "engine":
            for matcher in self.matchers.values():
                matcher.unregister()

    def summary(self):
        """Every figure of the run but the clock: per ticker, totals, records and the fills themselves."""
        led = self.ledger
        rows = {}
        for t in self.tickers:
            volume = led.volume[t]
            rows[t] = {
                "orders": self.strategy.orders[t],
                "fills": led.n_fills[t],
                "filled_volume": volume,
                "avg_price": led.notional[t] / volume if volume else math.nan,
                "fees": led.fees[t],
                "position": led.position[t],
                # An open position is valued at the closing-auction price of the last day run.
                "close": self.last_price[t],
                "pnl": led.cash[t] + led.position[t] * self.last_price[t],
            }
        totals = {key: sum(r[key] for r in rows.values())
                  for key in ("orders", "fills", "filled_volume", "fees", "pnl")}
        return {"tickers": rows, "totals": totals, "records": self.records, "fills": list(led.fills),
                "equity_end": led.equity[-1][1] if led.equity else 0.0}


def run(days=1, seed=7, interval=3.0, start=datetime.date(2026, 3, 2), progress=print, modes=None):
    """Runs the back-test over `days` trading days in every available mode.

    Returns {"modes": {mode: summary + wall time}, "days": [...], "prices": {ticker: [(ts, mid)]},
    "skipped": reason or None}.
    """
    modes = modes or (("python", "engine") if EventEngine is not None else ("python",))
    tickers = [s.ticker for s in TICKERS]
    market = [Instrument(spec) for spec in TICKERS]
    runs = {mode: Run(mode, tickers, seed) for mode in modes}
    dates = trading_days(start, days)
    prices = {t: [] for t in tickers}
    for n, day in enumerate(dates, 1):
        fills_before = {mode: len(r.ledger.fills) for mode, r in runs.items()}
        started = time.perf_counter()
        feed, closes = generate_day(market, day, seed, interval)
        generated = time.perf_counter() - started
        for record, ticker, is_tick in feed:
            if is_tick:
                prices[ticker].append((record.timestamp, record.mid_price))
        for r in runs.values():
            r.day(feed, closes)
        ticks = sum(1 for e in feed if e[2])
        parts = [f"day {n}/{len(dates)} {day.isoformat()}: {len(feed):,} records ({ticks:,} ticks, "
                 f"{len(feed) - ticks:,} trades) generated in {generated:.1f} s"]
        for mode, r in runs.items():
            parts.append(f"{mode} {len(r.ledger.fills) - fills_before[mode]:,} fills")
        progress(" | ".join(parts))
        del feed
    out = {"modes": {}, "days": dates, "prices": prices,
           "skipped": None if "engine" in modes else f"engine-bound run skipped: {ENGINE_MISSING}"}
    for mode, r in runs.items():
        summary = r.summary()
        summary["wall_s"] = r.wall
        summary["records_per_s"] = r.records / r.wall if r.wall else math.inf
        summary["equity"] = list(r.ledger.equity)
        out["modes"][mode] = summary
        r.close()
    return out


# ---------------------------------------------------------------- output ----

MODE_NAMES = {"python": "matchers driven from Python", "engine": "matchers bound to the event engine"}


def print_summary(result, out=sys.stdout):
    modes = result["modes"]
    first = next(iter(modes.values()))
    w = out.write
    w(f"\n{'ticker':<11}{'orders':>8}{'fills':>8}{'filled vol':>12}{'avg price':>11}{'fees':>10}"
      f"{'position':>10}{'close':>10}{'P&L':>12}\n")
    for ticker, row in first["tickers"].items():
        avg = f"{row['avg_price']:.4f}" if row["fills"] else "-"
        w(f"{ticker:<11}{row['orders']:>8,}{row['fills']:>8,}{row['filled_volume']:>12,.0f}{avg:>11}"
          f"{row['fees']:>10,.2f}{row['position']:>10,.0f}{row['close']:>10.2f}{row['pnl']:>+12,.2f}\n")
    tot = first["totals"]
    w(f"{'total':<11}{tot['orders']:>8,}{tot['fills']:>8,}{tot['filled_volume']:>12,.0f}{'':>11}"
      f"{tot['fees']:>10,.2f}{'':>20}{tot['pnl']:>+12,.2f}\n\n")
    w(f"{'mode':<36}{'records':>10}{'wall s':>9}{'records/s':>12}\n")
    for mode, s in modes.items():
        w(f"{MODE_NAMES[mode]:<36}{s['records']:>10,}{s['wall_s']:>9.2f}{s['records_per_s']:>12,.0f}\n")
    if result["skipped"]:
        w(f"{result['skipped']}\n")


def compare(result):
    """True when every mode produced the same figures and fills; prints the verdict."""
    summaries = [{k: v for k, v in s.items() if k not in ("wall_s", "records_per_s")}
                 for s in result["modes"].values()]
    if len(summaries) < 2:
        print("fills compared: only one mode ran")
        return True
    same = all(s == summaries[0] for s in summaries[1:])
    n = len(summaries[0]["fills"])
    print(f"fills identical in both modes: {'yes' if same else 'NO'} ({n:,} fills)")
    return same


def local_time(ts):
    return datetime.datetime.fromtimestamp(ts, TZ)


def write_outputs(result, directory):
    os.makedirs(directory, exist_ok=True)
    summary = next(iter(result["modes"].values()))
    path = os.path.join(directory, "fills.csv")
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["time", "ticker", "order_id", "trade_id", "side", "price", "volume", "notional", "fee"])
        for ts, ticker, order_id, trade_id, side, price, volume, notional, fee in summary["fills"]:
            writer.writerow([local_time(ts).isoformat(timespec="milliseconds"), ticker, order_id, trade_id,
                             "buy" if side & 3 == BUY else "sell", price, volume, notional, fee])
    print(f"wrote {path}")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart")
        return
    fig = chart(result, plt)
    path = os.path.join(directory, "backtest.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"wrote {path}")


def chart(result, plt):
    """The figure of the run driven first: its profit and loss before and after fees, and each ticker's mid
    price with its fills, on the exchange's trading time."""
    summary = next(iter(result["modes"].values()))
    tickers = list(result["prices"])
    fig, axes = plt.subplots(len(tickers) + 1, 1, figsize=(11, 3.4 + 2.4 * len(tickers)), sharex=True,
                             gridspec_kw={"height_ratios": [1.4] + [1] * len(tickers)})
    # Trading time on the x axis: sessions end to end, so the lunch break and the nights leave no gaps.
    grid = sorted({ts for series in result["prices"].values() for ts, _ in series})

    def x_of(ts):
        return bisect.bisect_left(grid, ts)

    # The fees paid up to each point of the equity curve, from the fills' times, give the curve before fees.
    fill_times = [f[0] for f in summary["fills"]]
    paid = list(itertools.accumulate(f[8] for f in summary["fills"]))
    eq = summary["equity"]
    xs = [x_of(ts) for ts, _ in eq]
    net = [v for _, v in eq]
    fees = [paid[i - 1] if (i := bisect.bisect_right(fill_times, ts)) else 0.0 for ts, _ in eq]
    gross = [v + f for v, f in zip(net, fees)]
    # The figures of the legend as the summary prints them, and adding up as printed.
    end_net, end_fees = round(net[-1] if net else 0.0, 2), round(paid[-1] if paid else 0.0, 2)
    ax = axes[0]
    ax.fill_between(xs, net, gross, color="tab:red", alpha=0.18, lw=0, label=f"fees paid: {end_fees:,.2f}")
    ax.plot(xs, gross, color="tab:gray", lw=0.8, label=f"before fees: {end_net + end_fees:+,.2f}")
    ax.plot(xs, net, color="tab:blue", lw=1.1, label=f"after fees: {end_net:+,.2f}")
    ax.axhline(0.0, color="black", lw=0.5)
    ax.yaxis.set_major_formatter("{x:,.0f}")
    ax.set_ylabel("P&L")
    ax.set_title("profit and loss (marked at the mid) before and after fees; mid prices with fills")
    ax.legend(loc="upper left", fontsize=8)
    by_ticker = collections.defaultdict(lambda: ([], [], [], []))
    for ts, ticker, _, _, side, price, *_ in summary["fills"]:
        bx, by, sx, sy = by_ticker[ticker]
        (bx if side & 3 == BUY else sx).append(x_of(ts))
        (by if side & 3 == BUY else sy).append(price)
    for ax, ticker in zip(axes[1:], tickers):
        series = [(ts, m) for ts, m in result["prices"][ticker] if m == m]
        ax.plot([x_of(ts) for ts, _ in series], [m for _, m in series], color="black", lw=0.6)
        bx, by, sx, sy = by_ticker[ticker]
        ax.scatter(bx, by, marker="^", color="tab:green", s=18, label="buy", zorder=3)
        ax.scatter(sx, sy, marker="v", color="tab:red", s=18, label="sell", zorder=3)
        ax.set_ylabel(ticker)
        ax.legend(loc="upper left", fontsize=7)
    days = result["days"]
    starts = [x_of(local_midnight(d)) for d in days]
    if len(days) <= 2:
        marks = [(d, sod) for d in days for sod in (MORNING[0], hms(10, 30), AFTERNOON[0], hms(14, 0))]
        axes[-1].set_xticks([x_of(local_midnight(d) + sod) for d, sod in marks],
                            [f"{d:%m-%d} 09:30" if sod == MORNING[0] else f"{sod // 3600}:{sod % 3600 // 60:02d}"
                             for d, sod in marks])
    else:
        axes[-1].set_xticks(starts, [d.isoformat() for d in days])
    axes[-1].set_xlabel(f"exchange time, {TZ} ({PROFILE.profile_id} profile); trading hours only, "
                        "without the lunch break and the nights")
    # Dotted: where a night or a lunch break was left out.
    lunches = [x_of(local_midnight(d) + AFTERNOON[0]) for d in days]
    for ax in axes:
        for x in starts[1:] + lunches:
            ax.axvline(x, color="grey", lw=0.5, ls=":")
    fig.tight_layout()
    return fig


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--days", type=int, default=1, help="trading days to simulate (default 1)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic market and the matchers")
    parser.add_argument("--out", metavar="DIR", help="write the fills as CSV (and a chart with matplotlib) here")
    args = parser.parse_args(argv)
    if args.days < 1:
        parser.error("--days must be at least 1")
    if args.seed < 0:
        parser.error("--seed must not be negative")
    tickers = " ".join(s.ticker for s in TICKERS)
    print(f"back-test: {args.days} trading day(s) from 2026-03-02, seed {args.seed}, {tickers}, "
          f"profile {PROFILE.profile_id}")
    result = run(days=args.days, seed=args.seed)
    print_summary(result)
    same = compare(result)
    if args.out:
        write_outputs(result, args.out)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
