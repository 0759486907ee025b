"""Scripts against the matcher, the event engine and the market data service: launches, cancels, records of
every kind, eod, clear, ticker and option changes, register / unregister, monitors added and removed. Python
code the modules run (callbacks, finalizers of collected cycles, an id's __eq__ / __hash__, a value's
__float__ / __index__, a data_addr property, a log handler) reacts as the script says: it constructs records
and orders again, changes tickers, clears, unregisters, drops a matcher or the engine.

After every step what must always hold is checked: each fill is on an order of the record's (and the
matcher's) ticker, within the order's volume and its limit; an order's `fills` are its own reports;
`working` and `history` agree with the orders' states; no order is told of its end twice."""
import datetime
import gc
import logging
import math
import os
import sys
import weakref

import atheris

from fuzzcommon import REFUSALS, auxrec, bars, core, quote, run, trades

with atheris.instrument_imports():
    import msgbus.capi.c_busloop as busloop
    import tramsel.backtest.c_fillsim as fillsim
    import tramsel.base.c_feedcore.c_tradekit as tradekit
    import tramsel.engine.c_busbridge as busbridge
    import tramsel.engine.c_feedhub as feedhub

TradeInstruction = tradekit.TradeInstruction
TICKERS = ["AAA.X", "BBB.Y"]
T0 = 1_700_000_000.0
PRICES = [9.8, 9.9, 10.0, 10.1, 10.2]
VOLUMES = [100.0, 893.871, 322.768, 571.103, 0.1, 0.2, 0.3, 1e-9, 7.0]
SIDES = [10, 8, 18, 16, 9]  # buy open, sell open, buy close, sell close, neutral
PLACED, PARTFILLED, FILLED, CANCELED = 5, 6, 7, 9
# The end states, of which an order is told once.
FINAL = (FILLED, CANCELED)
RECORD_KINDS = 7
# Where an armed reaction waits: the matcher's callbacks, the package logger, the engine's handlers.
PLACES = ["on_report", "on_order", "log", "engine"]
# While a fault is being mended, its trigger can be left out to look for others: a comma-separated list of
# reaction kinds (numbers of World.apply), "from_ptr", "view", and the leading words of checks to let pass.
SKIP = set(filter(None, os.environ.get("FUZZ_MATCHER_SKIP", "").split(",")))
# Prints what a replayed input does, for turning a finding into a reproducer.
TRACE = bool(os.environ.get("FUZZ_MATCHER_TRACE"))


def trace(*what):
    if TRACE:
        print("  " * (W.depth if W else 0) + " ".join(str(x) for x in what), file=sys.stderr)


class Finding(AssertionError):
    pass


def check(cond, *what):
    if not cond:
        message = " ".join(str(w) for w in what)
        if not any(message.startswith(t) for t in SKIP):
            raise Finding(message)


def refused(exc):
    """An error that stands for a clear refusal of bad input or of a use the modules forbid."""
    if isinstance(exc, REFUSALS):
        return True
    # A full queue with no consumer thread refuses the message; a matcher's field the collector emptied, or an
    # address object, has none of an order's attributes.
    if isinstance(exc, BufferError):
        return True
    return isinstance(exc, AttributeError) and ("NoneType" in str(exc) or "'Proxy'" in str(exc))


W = None  # the world of the input being run


# ---- hostile objects: each carries a reaction, a tuple of small ints the script chose ----

class HostileFloat:
    """A number whose conversion reacts; with `lent`, it may empty the keyword dictionary of the call."""

    def __init__(self, value, reaction, lent=False):
        self.value, self.reaction, self.lent = value, reaction, lent

    def __float__(self):
        react(self.reaction, self if self.lent else None)
        return float(self.value)

    def __index__(self):
        react(self.reaction, self if self.lent else None)
        return int(self.value)


class HostileId:
    """An order id whose hash and comparisons run Python code; it equals the plain id it wraps."""

    def __init__(self, plain, reaction):
        self.plain, self.reaction = plain, reaction

    def __hash__(self):
        react(self.reaction)
        return hash(self.plain)

    def __eq__(self, other):
        react(self.reaction)
        return self.plain == (other.plain if isinstance(other, HostileId) else other)

    def __repr__(self):
        react(self.reaction)
        return repr(self.plain)


class Proxy:
    """Not a record: hands the engine a record's address through a property that runs Python code."""

    def __init__(self, target, reaction):
        self.target, self.reaction = target, reaction

    @property
    def data_addr(self):
        react(self.reaction)
        return self.target.data_addr

    def __repr__(self):
        react(self.reaction)
        return "Proxy"


class Cycle:
    """Garbage in a reference cycle whose finalizer reacts when the collector gets to it."""

    def __init__(self, reaction):
        self.me, self.reaction, self.world = self, reaction, W

    def __del__(self):
        # Garbage of an earlier input that the collector finds only now does nothing.
        if self.world is W:
            react(self.reaction)


def react_in(world, reaction):
    if world is W:
        react(reaction)


class Handler(logging.Handler):
    def emit(self, record):
        if W is not None and W.armed.get("log"):
            react(W.armed.pop("log"))


class Matcher(fillsim.SimMatchEx):
    """Checks every fill and order event it hears, then runs the reaction armed there."""

    def on_report(self, report, **kwargs):
        w = W
        if w is None:
            return
        w.depth += 1
        try:
            w.check_report(self, report, bound=False)
            filled = sum(w.filled.get(report.order_id, {}).values())  # with this fill, before any nested one
            w.pairs.append((w.depth, self, report, w.reinits, filled))
            react(w.fire("on_report"))
        finally:
            w.depth -= 1

    def on_order(self, order, **kwargs):
        w = W
        if w is None:
            return
        w.depth += 1
        try:
            w.check_order_event(self, order)
            react(w.fire("on_order"))
        finally:
            w.depth -= 1


class Monitor(feedhub.MarketDataMonitor):
    def __init__(self, name, keep, reaction):
        super().__init__(name)
        self.keep, self.reaction, self.kept, self.seen = keep, reaction, None, 0

    def __call__(self, market_data, **kwargs):
        self.seen += 1
        trace("monitor", self.name, type(market_data).__name__)
        if self.kept is not None and W is not None:
            # The wrapper of an earlier call, kept against the advice: it may refuse to read, but what it reads
            # is its own record's, unless the script constructed records again meanwhile.
            kept, values, reinits = self.kept
            try:
                now = (kept.ticker, kept.timestamp)
            except Exception as exc:
                if not refused(exc):
                    raise
            else:
                check(now == values or reinits != W.record_reinits, "a kept wrapper reads", now, "not", values,
                      "(the caller's own object)" if any(kept is r for r in W.records) else "")
        # A wrapper of a light view is not kept: dropping the tick it looks at is the caller's to do.
        if self.keep and W is not None and not W.viewing:
            self.kept = (market_data, (market_data.ticker, market_data.timestamp), W.record_reinits)
        if W is not None and self.reaction is not None:
            reaction, self.reaction = self.reaction, None
            react(reaction)

    def clear(self):
        self.kept = None

    @property
    def value(self):
        return self.seen


def react(reaction, owner=None):
    w = W
    if w is None or reaction is None or w.quiet:
        return
    if w.reactions >= 64:  # bounds what one input can do: reactions may trigger reactions
        return
    w.reactions += 1
    trace("react", reaction, "owner" if owner is not None else "")
    try:
        w.apply(reaction, owner)
    except Exception as exc:
        if not refused(exc):
            raise


# ---- the world ----

def own(text):
    """A str equal to `text` that nothing else holds."""
    return "".join(list(text))


def fresh(kw):
    """A copy of `kw` with values of their own (new floats and str), so that the call's dictionary alone holds
    them once this copy is gone."""
    out = {}
    for k, v in kw.items():
        if type(v) is float:
            v = v + 0.0 if v == v else float("nan")
        elif type(v) is str:
            v = own(v)
        out[k] = v
    return out


SERIALS = iter(range(1, 1 << 62))


def serial(order):
    """A number of the order object's own, unlike id(), which a later object may get once this one is gone."""
    number = order.__dict__.get("_serial")
    if number is None:
        number = order.__dict__["_serial"] = next(SERIALS)
    return number


def sign_of(side):
    return (-1, 0, 1, 0)[side & 3]


class World:
    def __init__(self, fdp):
        self.fdp = fdp
        self.quiet = True
        self.reactions = 0
        self.depth = 0
        self.pairs = []  # (depth, matcher, report, reinits, filled) of on_report calls waiting for their on_order
        self.armed = {}
        self.feeds = []  # (matcher, record's ticker, matcher's ticker) of the records being fed, innermost last
        self.reinits = 0
        self.restarted = False  # a matcher's trade-id sequence started again (clear, seed)
        self.kinds = set()  # (reaction kind, inside a callback) of the reactions run: what seeds are picked by
        self.record_reinits = 0
        self.next_id = 1
        self.final_told = set()  # (order_id, launch number) told of an end state
        self.episodes = {}  # serial(order) -> its launches told by on_order (or taken by a bound matcher)
        self.launches = {}  # serial(order) -> the number of its launches so far, constructions again included
        self.roaming = set()  # serial(order) of orders sent to the engine to launch
        self.made = {}  # order_id -> (ticker, limit, side, volume) of the order constructed with it
        self.filled = {}  # order_id -> {trade_id: volume} of the fills heard so far
        self.owners = []  # orders whose records wrappers that do not own them look at
        self.tainted = set()  # serial(order) of orders launched through another object: their fills go elsewhere
        self.unraisable = []
        options = [self.options() for _ in range(3)]
        trace("options", options)
        # Tickers of their own, which the matchers alone hold: replacing one frees it.
        self.matchers = [Matcher(own(TICKERS[0]), seed=1, **options[0]), Matcher(None, seed=2, **options[1]),
                         Matcher(own(TICKERS[0]), seed=3, **options[2])]
        self.engine = busloop.EventEngine(fdp.PickValueInList([4, 64, 65536]))
        self.topics = busbridge.TopicSet()
        self.engine.register_handler(topic=self.topics.on_report, handler=self.engine_report)
        self.engine.register_handler(topic=self.topics.on_order, handler=self.engine_order)
        self.matchers[2].register(self.topics, self.engine)
        self.service = feedhub.MarketDataService()
        self.monitors = []
        self.view = None  # the last light view routed
        self.viewing = False
        self.records = [self.make_record(k % RECORD_KINDS, TICKERS[k // RECORD_KINDS]) for k in range(2 * RECORD_KINDS)]
        self.orders = [self.make_order() for _ in range(6)]
        self.quiet = False

    # -- decoding --

    def options(self):
        fdp = self.fdp
        kw = {}
        if fdp.ConsumeBool():
            kw["slippery_rate"] = fdp.PickValueInList([0.0, 1e-4, 0.01])
        if fdp.ConsumeBool():
            kw["fee_rate"] = fdp.PickValueInList([0.0, 2.5e-4])
        if fdp.ConsumeBool():
            kw["instant_fill"] = True
        if fdp.ConsumeBool():
            kw["hit_prob"] = 0.5
        if fdp.ConsumeBool():
            kw["incremental_order_volume"] = True
        if fdp.ConsumeIntInRange(0, 3) == 0:
            kw["lag_ts"] = 1.0
        return kw

    def reaction(self):
        fdp = self.fdp
        return (fdp.ConsumeIntInRange(0, 21), fdp.ConsumeIntInRange(0, 255), fdp.ConsumeIntInRange(0, 255))

    def value(self, plain):
        """`plain`, or a number whose conversion reacts."""
        if self.fdp.ConsumeIntInRange(0, 7) == 0:
            return HostileFloat(plain, self.reaction())
        return plain

    def fire(self, place):
        """The reaction armed for `place`, once."""
        return self.armed.pop(place, None)

    def make_record(self, kind, ticker, into=None):
        fdp = self.fdp
        ts = T0 + fdp.ConsumeIntInRange(0, 20)
        # Now and then a record with nothing to price a market order at: a NaN price, a bar without volume.
        price = fdp.PickValueInList(PRICES + [math.nan])
        volume = fdp.PickValueInList(VOLUMES + [0.0])
        side = fdp.PickValueInList([4, 6, 2, 0])
        if kind == 0:
            cls = quote.TickData
            kw = dict(ticker=ticker, timestamp=ts, last_price=price)
            depth = fdp.ConsumeIntInRange(1, 4)
            for level in range(1, depth):
                kw["bid_price_%d" % level] = price - 0.1 * level
                kw["bid_volume_%d" % level] = fdp.PickValueInList(VOLUMES)
                kw["ask_price_%d" % level] = price + 0.1 * (level - 1)
                kw["ask_volume_%d" % level] = fdp.PickValueInList(VOLUMES)
            for level in range(depth, depth + fdp.ConsumeIntInRange(0, 2)):  # padded as a frame pads a thin book
                for name in ("bid_price", "bid_volume", "ask_price", "ask_volume"):
                    kw["%s_%d" % (name, level)] = math.nan
        elif kind == 1:
            cls = quote.TickDataLite
            kw = dict(ticker=ticker, timestamp=ts, last_price=price, bid_price=price - 0.1, bid_volume=volume,
                      ask_price=price, ask_volume=fdp.PickValueInList(VOLUMES))
        elif kind == 2:
            cls = trades.TransactionData
            kw = dict(ticker=ticker, timestamp=ts, price=price, volume=volume, side=side)
        elif kind == 3:
            cls = trades.OrderData
            kw = dict(ticker=ticker, timestamp=ts, price=price, volume=volume, side=side)
        elif kind == 4:
            cls = bars.BarData
            kw = dict(ticker=ticker, timestamp=ts, high_price=price + 0.2, low_price=price - 0.2, open_price=price,
                      close_price=price, volume=volume, notional=volume * price, start_timestamp=ts - 60)
        elif kind == 5:
            cls = bars.DailyBar
            kw = dict(ticker=ticker, market_date=datetime.date(2023, 11, 14), high_price=price + 0.2,
                      low_price=price - 0.2, open_price=price, close_price=price, volume=volume,
                      notional=volume * price)
        else:
            cls = auxrec.InternalData
            kw = dict(ticker=ticker, timestamp=ts, code=fdp.ConsumeIntInRange(0, 9))
        # A value's conversion may react, and may empty the very dictionary the constructor reads.
        if fdp.ConsumeIntInRange(0, 5) == 0:
            name = fdp.PickValueInList(sorted(k for k in kw if k not in ("ticker", "market_date")))
            kw[name] = HostileFloat(kw[name], self.reaction(), True)
        trace("record", cls.__name__,
              {k: "hostile %r" % v.value if isinstance(v, HostileFloat) else v for k, v in kw.items()},
              "again" if into else "")
        self.record_reinits += into is not None
        # The call's own keyword dictionary is the only holder of the values: a conversion that empties it
        # frees them.
        if into is None:
            return cls(**fresh(kw))
        into.__init__(**fresh(kw))
        return into

    def make_order(self, into=None):
        fdp = self.fdp
        ticker = TICKERS[fdp.ConsumeIntInRange(0, 4) == 0]
        limit = fdp.PickValueInList(PRICES + [None, math.nan])
        if fdp.ConsumeIntInRange(0, 3) == 0:
            order_id = "o%d" % self.next_id
        else:
            order_id = self.next_id
        self.next_id += 1
        kw = dict(timestamp=T0 + fdp.ConsumeIntInRange(0, 5), side=fdp.PickValueInList(SIDES),
                  volume=self.value(fdp.PickValueInList(VOLUMES + [1.0, 3.0])),
                  limit_price=self.value(limit) if limit is not None else None, order_id=order_id)
        if fdp.ConsumeIntInRange(0, 5) == 0:
            name = fdp.PickValueInList(["timestamp", "volume", "limit_price"])
            kw[name] = HostileFloat(kw[name] if kw[name] is not None else math.nan, self.reaction(), True)
        trace("order", ticker, {k: getattr(v, "value", v) for k, v in kw.items()}, "again" if into else "")
        if into is None:
            into = TradeInstruction(ticker, **fresh(kw))
        else:
            into.__init__(ticker, **fresh(kw))
            # Finished orders keep their fills across a new construction: they belong to the old order.
            self.reinits += 1
            into.fills.clear()
        self.made[into.order_id] = (into.ticker, into.limit_price, int(into.side), into.volume)
        return into

    def pick(self, seq, n):
        return seq[n % len(seq)] if seq else None

    # -- reactions --

    def apply(self, reaction, owner=None):
        kind, a, b = reaction
        if str(kind) in SKIP:
            return
        self.kinds.add((kind, self.depth > 0))
        m = self.pick(self.matchers, b)
        if kind == 0:
            at = a % len(self.records)
            self.make_record(at % RECORD_KINDS, TICKERS[b & 1], into=self.records[at])
        elif kind == 1:
            self.make_order(into=self.pick(self.orders, a))
        elif kind == 2:
            if m is not None:
                m.ticker = [own(TICKERS[0]), own(TICKERS[1]), None][a % 3]
        elif kind == 3:
            if m is not None:
                self.clear(m)
        elif kind == 4:
            if m is not None:
                m.eod()
        elif kind == 5:
            if m is not None:
                m.unregister()
        elif kind == 6:
            self.matchers[b % 3] = None
        elif kind == 7:
            self.engine = None
        elif kind == 8:
            if m is not None:
                self.cancel(m, self.pick(self.orders, a), a >> 7)
        elif kind == 9:
            if m is not None:
                self.launch(m, self.pick(self.orders, a))
        elif kind == 10:
            if m is not None:
                self.feed(m, self.pick(self.records, a))
        elif kind == 11:
            self.service_feed(self.pick(self.records, a))
        elif kind == 12:
            if self.monitors and a & 1:
                self.service.pop_monitor(monitor=self.monitors.pop(b % len(self.monitors)))
            else:
                self.add_monitor(a & 2, None)
        elif kind == 13:
            if self.engine is not None:
                self.engine.drain()
        elif kind == 14:
            record = self.pick(self.records, a)
            self.record_reinits += 1
            record.__class__ = type(self.pick(self.records, b))
        elif kind == 15:
            if m is not None and self.engine is not None:
                m.register(self.topics, self.engine)
        elif kind == 16:
            if owner is not None:
                for holder in gc.get_referrers(owner):
                    if type(holder) is dict and holder is not self.__dict__:
                        holder.clear()
        elif kind == 17:
            gc.collect()
        elif kind == 18:
            if m is not None:
                m.timestamp = T0 + a
        elif kind == 19:
            self.service.clear()
        elif kind == 21:
            # The world's reference to an order goes: what works holds it, a wrapper that does not own it does not.
            self.orders[a % len(self.orders)] = self.make_order()
        else:
            if self.view is not None:
                self.record_reinits += 1
                self.view.__init__(ticker=own(TICKERS[a & 1]), timestamp=T0 + 0.0, last_price=10.0 + 0.0,
                                   bid_price=9.9 + 0.0, bid_volume=1.0 + 0.0, ask_price=10.1 + 0.0,
                                   ask_volume=1.0 + 0.0)

    # -- operations --

    def clear(self, m):
        trace("clear", m.ticker)
        self.restarted = True
        m.clear()

    def launch(self, m, order):
        before = getattr(order, "transaction_count_at_placement", None)
        state = order.order_state_int
        self.launches[serial(order)] = launches = self.launches.get(serial(order), 0) + 1
        trace("launch", order, "in", m.ticker)
        episode = self.episodes.get(serial(order), 0)
        try:
            m.launch_order(order)
            if self.episodes.get(serial(order), 0) == episode:  # a bound matcher tells no launch
                self.episodes[serial(order)] = episode + 1
        except Exception as exc:
            nested = self.launches.get(serial(order), 0) != launches or serial(order) in self.roaming
            if refused(exc) and order.order_state_int == state and not nested:
                # A refused launch leaves the order as it was (unless its own code launched it meanwhile).
                check(getattr(order, "transaction_count_at_placement", None) == before,
                      "a refused launch changed transaction_count_at_placement:", exc)
            raise

    def cancel(self, m, order, by_id):
        trace("cancel", order.order_id, "by id" if by_id else "", "in", m.ticker)
        if by_id:
            m.cancel_order(order_id=HostileId(order.order_id, self.reaction()))
        else:
            m.cancel_order(order=order)

    def feed(self, m, record):
        trace("feed", record, "to", m.ticker)
        self.feeds.append((m, record.ticker, m.ticker))
        try:
            m(market_data=record)
        finally:
            self.feeds.pop()

    def service_feed(self, record):
        trace("service", type(record).__name__)
        if isinstance(record, auxrec.InternalData):
            self.service.on_internal_data(record)
        else:
            self.service(record)

    def add_monitor(self, keep, reaction):
        monitor = Monitor("m%d" % len(self.monitors), keep, reaction)
        monitor.monitor_id = "m%d" % self.next_id
        self.next_id += 1
        self.service.add_monitor(monitor)
        self.monitors.append(monitor)

    def engine_report(self, report, **kwargs):
        trace("engine report", report)
        self.check_report(None, report, bound=True)
        react(self.fire("engine"))

    def engine_order(self, order, **kwargs):
        react(self.fire("engine"))

    def step(self):
        fdp = self.fdp
        if fdp.ConsumeIntInRange(0, 3) == 0:
            self.armed[fdp.PickValueInList(PLACES)] = self.reaction()
        op = fdp.ConsumeIntInRange(0, 17)
        m = self.pick(self.matchers, fdp.ConsumeIntInRange(0, 2))
        trace("step", op, "matcher", self.matchers.index(m) if m is not None else None)
        if op <= 3:
            if m is not None:
                self.launch(m, self.pick(self.orders, fdp.ConsumeIntInRange(0, 255)))
        elif op <= 7:
            if m is not None:
                self.feed(m, self.pick(self.records, fdp.ConsumeIntInRange(0, 255)))
        elif op == 8:
            if m is not None:
                self.cancel(m, self.pick(self.orders, fdp.ConsumeIntInRange(0, 255)), fdp.ConsumeBool())
        elif op == 9:
            self.armed[fdp.PickValueInList(PLACES)] = self.reaction()
        elif op == 10:
            # Garbage that the next collections find: armed to fire at the next allocations.
            reaction = self.reaction()
            gc.collect(0)  # counts allocations from here
            if fdp.ConsumeBool():
                Cycle(reaction)
            else:
                weakref.finalize(Cycle(None), react_in, self, reaction)
            gc.set_threshold(fdp.ConsumeIntInRange(1, 300), 1, 1)
        elif op == 11:
            self.apply(self.reaction())
        elif op == 12:
            self.send(fdp.ConsumeIntInRange(0, 2), fdp.ConsumeIntInRange(0, 255), fdp.ConsumeBool())
        elif op == 13:
            if self.engine is not None:
                self.engine.drain()
        elif op == 14:
            if fdp.ConsumeIntInRange(0, 3) == 0 and "view" not in SKIP:
                # A light view of a tick of a new ticker (whose line the log shows), that only the view holds: a
                # reaction may construct the view again, which lets go of the tick, while the view is routed.
                self.record_reinits += 1
                self.view = view = self.make_record(0, "C%d.Z" % self.next_id).lite(copy=False)
                self.next_id += 1
                self.viewing = True
                try:
                    if fdp.ConsumeBool() and m is not None:
                        self.feed(m, view)
                    else:
                        self.service_feed(view)
                finally:
                    self.viewing = False
            else:
                self.service_feed(self.pick(self.records, fdp.ConsumeIntInRange(0, 255)))
        elif op == 15:
            self.add_monitor(fdp.ConsumeBool(), self.reaction() if fdp.ConsumeBool() else None)
        elif op == 16:
            if m is not None:
                which = fdp.ConsumeIntInRange(0, 5)
                if which == 0:
                    m.eod()
                elif which == 1:
                    self.clear(m)
                elif which == 2:
                    m.ticker = [own(TICKERS[0]), own(TICKERS[1]), None][fdp.ConsumeIntInRange(0, 2)]
                elif which == 3:
                    m.last_price = self.value(fdp.PickValueInList(PRICES))
                elif which == 4:
                    self.restarted = True
                    m.seed = self.value(fdp.ConsumeIntInRange(1, 9))
                else:
                    m.last_transaction_count = self.value(fdp.ConsumeIntInRange(0, 9))
        else:
            if m is not None:
                if fdp.ConsumeBool():
                    # Its own topic set sometimes: one that nothing else holds, with topics of the same keys.
                    topics = self.topics if fdp.ConsumeBool() else busbridge.TopicSet()
                    m.register(topics, self.engine if self.engine is not None else busloop.EventEngine())
                else:
                    m.unregister()

    def send(self, what, n, through_proxy):
        """A message to the bound matcher's engine: a launch, a cancel or a record."""
        m, engine = self.matchers[2], self.engine
        if engine is None:
            return
        ticker = TICKERS[0] if m is None else (m.ticker or TICKERS[0])
        if what == 2:
            target = self.pick(self.records, n)
            topic = self.topics.realtime(ticker=ticker)
        else:
            target = self.pick(self.orders, n)
            topic = (self.topics.launch_order if what == 0 else self.topics.cancel_order)(ticker=ticker)
        if what == 0:
            self.launches[serial(target)] = self.launches.get(serial(target), 0) + 1
            self.roaming.add(serial(target))  # launched when the engine gets to it: any history may hold it then
        if through_proxy:
            if what != 2:
                self.tainted.add(serial(target))
            target = Proxy(target, self.reaction())
        elif what == 0 and self.fdp.ConsumeIntInRange(0, 7) == 0 and "from_ptr" not in SKIP:
            # A wrapper that does not own the order's record; the order stays alive (a dangling wrapper would be
            # the caller's fault), but the wrapper must not start working.
            self.tainted.add(serial(target))
            self.owners.append(target)
            target = core.MarketData.from_ptr(target.data_addr)
        trace("put", ["launch", "cancel", "realtime"][what], target)
        if what == 2:
            engine.put(topic=topic, market_data=target)
        else:
            engine.put(topic=topic, order=target)

    # -- what must hold --

    def check_report(self, m, report, bound):
        was_quiet, self.quiet = self.quiet, True
        try:
            volume, price, ticker = report.volume, report.price, report.ticker
            check(volume > 0, "a fill of volume", volume)
            check(not math.isnan(price), "a fill at a NaN price:", report)
            made = self.made.get(report.order_id)
            check(made is not None, "a fill of an order never made:", report)
            o_ticker, limit, side, o_volume = made
            check(ticker == o_ticker, "a fill of ticker", ticker, "for an order of", o_ticker)
            # Against the record being fed and the matcher's ticker when it was fed: callbacks may change the
            # ticker once the orders of the old one have left.
            for fed_m, fed_ticker, m_ticker in reversed(self.feeds):
                if fed_m is m and not bound:
                    check(fed_ticker == ticker, "a record of", fed_ticker, "filled an order of", ticker)
                    check(m_ticker is None or ticker == m_ticker, "a fill of ticker", ticker, "in the matcher of",
                          m_ticker)
                    break
            sign = sign_of(side)
            if not math.isnan(limit) and sign:
                check(sign * (limit - price) >= -1e-9 * abs(limit), "a fill at", price, "past the limit", limit,
                      "side", side)
            # A fill heard by on_report may be published as well: a callback of it registered the matcher.
            fills = self.filled.setdefault(report.order_id, {})
            fills[report.trade_id] = volume
            filled = sum(fills.values())
            check(filled <= o_volume * (1 + 1e-9) + 1e-12, "fills of", filled, "on an order of", o_volume)
        finally:
            self.quiet = was_quiet

    def check_order_event(self, m, order):
        was_quiet, self.quiet = self.quiet, True
        try:
            while self.pairs and self.pairs[-1][0] > self.depth:
                self.pairs.pop()  # an on_report whose on_order never came (its call failed)
            # The on_order of a fill follows its on_report, unless a callback of that report bound the matcher.
            fill = completing = False
            if self.pairs and self.pairs[-1][0] == self.depth and self.pairs[-1][1] is m:
                _, _, report, reinits, filled = self.pairs.pop()
                fill = True
                # (Its on_report may have run a nested fill that completed the order meanwhile.)
                completing = isinstance(order, TradeInstruction) and filled >= order.volume * (1 - 1e-12)
                if reinits == self.reinits and isinstance(order, TradeInstruction):
                    check(report.order_id == order.order_id, "the fill of", order, "heard the report", report)
                    check(order.fills.get(report.trade_id) is report, "order.fills lacks its report", report)
            state = order.order_state_int if isinstance(order, TradeInstruction) else None
            trace("on_order", order.order_id if state is not None else order, "state", state, "fill" if fill else "")
            # An order ends once: by the fill that completes it, or by a cancel. (The on_order of a fill whose
            # on_report canceled the order comes after that cancel's and tells of no end of its own.)
            # (An order sent to the engine to launch starts working there when the engine gets to it: its launches
            # cannot be told apart here.)
            if not fill and state == PLACED:
                self.episodes[serial(order)] = self.episodes.get(serial(order), 0) + 1  # a launch
            if ((completing and state == FILLED) or (not fill and state in FINAL)) and serial(order) not in self.roaming:
                key = (order.order_id, self.episodes.get(serial(order)))
                check(key not in self.final_told, "an order told of its end twice:", order)
                self.final_told.add(key)
        finally:
            self.quiet = was_quiet

    def check_all(self):
        self.quiet = True
        self.pairs.clear()
        gc.disable()  # armed finalizers wait for the next step
        for exc in self.unraisable:
            raise exc
        for o in self.orders:
            if serial(o) in self.tainted:
                continue
            total = 0.0
            for report in o.fills.values():
                check(report.order_id == o.order_id, "order.fills of", o, "holds", report)
                check(report.ticker == o.ticker, "order.fills of", o, "holds", report)
                total += report.volume
            # Trade ids repeat after a clear or a new seed, and in matchers of one seed: the fills of an order
            # launched more than once, or across a restart of the sequence, may share keys.
            if self.launches.get(serial(o), 0) <= 1 and not self.restarted:
                check(abs(total - o.filled_volume) <= 1e-12 * max(1.0, o.volume), "the fills of", o, "add up to",
                      total, "not", o.filled_volume, sorted(r.volume for r in o.fills.values()))
            check(o.filled_volume <= o.volume * (1 + 1e-9) + 1e-12, "overfilled:", o)
        for m in self.matchers:
            if m is None:
                continue
            working, history = m.working, m.history
            if not isinstance(working, dict) or not isinstance(history, dict):
                continue
            for key, o in working.items():
                check(getattr(o, "owner", True), "working holds an order that does not own its record:", o)
                if not isinstance(o, TradeInstruction) or serial(o) in self.tainted:
                    continue
                check(o.order_state_int in (PLACED, PARTFILLED), "working holds", o)
                check(key == o.order_id, "working files", o, "under", key)
                # Nothing remains to fill, yet it works on (a finished order launched again in another matcher
                # works there as placed; one a rounded sum left short of its volume by a hair may still fill).
                check(not (o.order_state_int == PARTFILLED and o.filled_volume >= o.volume),
                      "a filled order still works:", o, o.filled_volume)
                if m.ticker is not None:
                    check(o.ticker == m.ticker, "working holds", o, "in the matcher of", m.ticker)
                for other in self.matchers:
                    if other is not None and other is not m and isinstance(other.working, dict):
                        check(all(v is not o for v in other.working.values()), o, "works in two matchers")
            for key, o in history.items():
                # Left out: orders constructed again since they ended, and orders launched more than once (a
                # finished order may work again in another matcher, even from a callback of its own launch).
                if not isinstance(o, TradeInstruction) or serial(o) in self.tainted or key != o.order_id \
                        or self.launches.get(serial(o), 0) > 1 or serial(o) in self.roaming:
                    continue
                check(o.order_state_int in FINAL, "history holds", o)
                check(key not in working or working[key] is not o, "history and working hold", o)
        gc.enable()
        self.quiet = False


def unraisable_hook(info):
    if W is not None and not refused(info.exc_value):
        W.unraisable.append(info.exc_value)


def test_one_input(data):
    global W
    fdp = atheris.FuzzedDataProvider(data)
    try:
        W = World(fdp)
    except Exception as exc:
        W = None
        if refused(exc):
            return
        raise
    w = W
    try:
        for _ in range(fdp.ConsumeIntInRange(1, 48)):
            if fdp.remaining_bytes() == 0:
                break
            try:
                w.step()
            except Finding:
                raise
            except Exception as exc:
                if not refused(exc):
                    raise
            w.check_all()
        w.quiet = True
        if w.engine is not None:
            w.engine.drain()
        w.check_all()
    finally:
        w.quiet = True
        gc.enable()
        gc.set_threshold(700, 10, 10)
        W = None


def seeds():
    """A few plain byte patterns, and scripts that reach fills, nested reactions inside the callbacks, the engine
    and the monitors (picked from earlier runs by the variety of what they do)."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "matcher_script")
    deep = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            deep.append(f.read())
    return [bytes(range(256)) * 2, b"\x00\x01\x02\x03" * 64, b"\x07" * 256] + deep


def install():
    sys.unraisablehook = unraisable_hook
    handler = Handler()
    fillsim.LOGGER.addHandler(handler)
    fillsim.LOGGER.setLevel(logging.INFO)
    fillsim.LOGGER.propagate = False
    # The script's own branches are what tells inputs apart when the modules carry no coverage of their own.
    atheris.instrument_func(World.step)
    atheris.instrument_func(World.apply)
    atheris.instrument_func(World.check_report)
    atheris.instrument_func(World.check_order_event)


if __name__ == "__main__":
    install()
    run(test_one_input, seeds())
