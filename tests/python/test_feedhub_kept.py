"""What a monitor keeps of the records the service lends it: a wrapper, or a tick's book, kept past the call goes
on reading the values it was handed, whatever the caller does with its own record afterwards."""
import gc
import importlib
import math
import os
import sys

import pytest

quote = importlib.import_module("tramsel.base.c_feedcore.c_quote")
trades = importlib.import_module("tramsel.base.c_feedcore.c_trades")
bars = importlib.import_module("tramsel.base.c_feedcore.c_bars")
auxrec = importlib.import_module("tramsel.base.c_feedcore.c_auxrec")
fh = importlib.import_module("tramsel.engine.c_feedhub")
core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")

T = 1_700_000_000.0


def light(ticker, price):
    return quote.TickDataLite(ticker=ticker, timestamp=T + price, last_price=price, bid_price=price - 1,
                              bid_volume=2.0, ask_price=price + 1, ask_volume=3.0)


def tick(ticker, price):
    return quote.TickData(ticker=ticker, timestamp=T + price, last_price=price, bid_price_1=price - 1,
                          bid_volume_1=2.0, bid_price_2=price - 2, bid_volume_2=4.0, ask_price_1=price + 1,
                          ask_volume_1=3.0)


def trade(ticker, price):
    return trades.TransactionData(ticker=ticker, timestamp=T + price, price=price, volume=5.0, side=1)


def bar(ticker, price):
    return bars.BarData(ticker=ticker, timestamp=T + price, high_price=price + 1, low_price=price - 1,
                        open_price=price, close_price=price, bar_span=60)


def internal(ticker, price):
    return auxrec.InternalData(ticker=ticker, timestamp=T + price, code=int(price))


MAKERS = {"light": light, "tick": tick, "trade": trade, "bar": bar, "internal": internal}


def seen(md):
    """What a reader of `md` gets: its bytes carry every field, a tick's books included."""
    return md.ticker, md.timestamp, md.to_bytes()


class Keeper(fh.MarketDataMonitor):
    """Keeps the last record of each ticker, and apart from it each tick's bid book."""

    def __init__(self, keep_wrapper=True, fail=False):
        super().__init__("keeper")
        self.keep_wrapper, self.fail = keep_wrapper, fail
        self.last, self.bids = {}, {}

    def __call__(self, market_data, **kwargs):
        if self.keep_wrapper:
            self.last[market_data.ticker] = market_data
        if isinstance(market_data, quote.TickData):
            self.bids[market_data.ticker] = market_data.bid
        if self.fail:
            raise LookupError("monitor failed")

    def clear(self):
        pass

    value = {}


def route(service, record):
    if isinstance(record, auxrec.InternalData):
        service.on_internal_data(record)
    else:
        service(record)


@pytest.mark.parametrize("kind", list(MAKERS))
def test_a_kept_wrapper_reads_what_it_was_handed_after_the_caller_refills_its_record(kind):
    keeper = Keeper()
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    record = MAKERS[kind](kind, 10.0)
    handed = seen(record)
    route(service, record)
    record.__init__(**{"ticker": kind, **REFILL[kind]})  # the caller's record block now holds other values
    assert seen(record) != handed
    kept = keeper.last[kind]
    assert seen(kept) == handed and kept.owner is True and kept.address != record.address
    if kind == "tick":
        assert keeper.bids[kind] is kept.bid and list(kept.bid) == [(9.0, 2.0, 1), (8.0, 4.0, 1)]
        assert kept.best_bid_price == 9.0


REFILL = {
    "light": dict(timestamp=T, last_price=50.0, bid_price=49.0, bid_volume=1.0, ask_price=51.0, ask_volume=1.0),
    "tick": dict(timestamp=T, last_price=50.0, bid_price_1=49.0, bid_volume_1=1.0),
    "trade": dict(timestamp=T, price=50.0, volume=1.0, side=2),
    "bar": dict(timestamp=T, high_price=51.0, low_price=49.0, open_price=50.0, close_price=50.0, bar_span=60),
    "internal": dict(timestamp=T, code=50),
}


@pytest.mark.parametrize("keep_wrapper, fail", [(True, False), (False, False), (True, True)])
def test_a_tick_book_kept_with_or_without_its_tick_reads_its_own_copy(keep_wrapper, fail):
    keeper = Keeper(keep_wrapper=keep_wrapper, fail=fail)
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    record = tick("AAA", 10.0)
    if fail:
        with pytest.raises(LookupError, match="monitor failed"):
            service(record)
    else:
        service(record)
    record.__init__(ticker="AAA", timestamp=T, last_price=50.0, bid_price_1=49.0, bid_volume_1=1.0)
    book = keeper.bids["AAA"]
    assert list(book) == [(9.0, 2.0, 1), (8.0, 4.0, 1)] and list(record.bid) == [(49.0, 1.0, 1)]
    levels = book.to_numpy()  # the kept book's own memory: writing it leaves the caller's book alone
    levels["price"][0] = 7.5
    assert book.at_level(0) == (7.5, 2.0, 1) and record.bid.at_level(0) == (49.0, 1.0, 1)
    if keep_wrapper:
        assert keeper.last["AAA"].best_bid_price == 7.5  # the tick and its book read one copy


def test_a_wrapper_that_took_a_record_of_its_own_keeps_it_and_its_old_book_gets_a_copy():
    class Rebuilding(Keeper):
        def __call__(self, market_data, **kwargs):
            self.bids["old"] = market_data.bid
            market_data.__init__(ticker="OWN", timestamp=T, last_price=1.0, bid_price_1=0.5, bid_volume_1=1.0)
            self.last["own"] = market_data

    keeper = Rebuilding()
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    record = tick("AAA", 10.0)
    service(record)
    record.__init__(ticker="AAA", timestamp=T, last_price=50.0, bid_price_1=49.0, bid_volume_1=1.0)
    own = keeper.last["own"]
    assert (own.ticker, own.last_price, list(own.bid)) == ("OWN", 1.0, [(0.5, 1.0, 1)])
    assert list(keeper.bids["old"]) == [(9.0, 2.0, 1), (8.0, 4.0, 1)]


def test_a_wrapper_kept_by_a_nested_feed_and_by_the_outer_one():
    service = fh.MarketDataService()
    inner = light("INNER", 5.0)
    kept = []

    class Nesting(Keeper):
        def __call__(self, market_data, **kwargs):
            kept.append(market_data)
            if market_data.ticker == "OUTER":
                service(inner)

    service.add_monitor(Nesting())
    outer = light("OUTER", 4.0)
    handed = [seen(inner), seen(outer)]
    service(outer)
    for record in (inner, outer):
        record.__init__(ticker="GONE", **REFILL["light"])
    assert [seen(md) for md in kept] == handed[::-1]  # the outer wrapper first, then the inner one


# The caller drops each record once the service has routed it, and new records take the freed blocks (the decoys,
# whose values nobody fed). What the monitor kept must show only what it was handed, and a write through a kept
# tick or book must land in its own copy, never in a decoy. In a fresh interpreter: a wrapper over a freed block
# shows whatever took the block, or crashes.
DROPPED_BY_THE_CALLER = """
import importlib, sys
sys.path.insert(0, {here!r})
kept_mod = importlib.import_module("test_feedhub_kept")
fh = kept_mod.fh
keeper, book_keeper = kept_mod.Keeper(), kept_mod.Keeper(keep_wrapper=False)
book_keeper.monitor_id = "books"
service = fh.MarketDataService()
service.add_monitor(keeper)
service.add_monitor(book_keeper)
handed = {{}}
for i, (kind, make) in enumerate(kept_mod.MAKERS.items()):
    record = make(kind, 10.0 + i)
    handed[kind] = kept_mod.seen(record)
    kept_mod.route(service, record)
    del record
decoys = [make("DECOY", 77.0) for make in kept_mod.MAKERS.values() for _ in range(6)]
for kind, values in handed.items():
    print(kind, kept_mod.seen(keeper.last[kind]) == values)
print("bids", list(keeper.bids["tick"]), list(book_keeper.bids["tick"]))
keeper.last["tick"].parse({{"ask_price_1": 2.5}})
book_keeper.bids["tick"].to_numpy()["price"][1] = 3.5
print("decoys", sorted({{(d.bid.at_level(0), d.ask.at_level(0)) for d in decoys if d.ticker == "DECOY"
                        and isinstance(d, kept_mod.quote.TickData)}}))
print("after", keeper.last["tick"].best_ask_price, list(book_keeper.bids["tick"]))
"""


def test_what_a_monitor_kept_outlives_the_callers_record(python_subprocess):
    done = python_subprocess(DROPPED_BY_THE_CALLER.format(here=os.path.dirname(os.path.abspath(__file__))))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:5] == [f"{kind} True" for kind in MAKERS]
    assert lines[5:] == [
        "bids [(10.0, 2.0, 1), (9.0, 4.0, 1)] [(10.0, 2.0, 1), (9.0, 4.0, 1)]",
        "decoys [((76.0, 2.0, 1), (78.0, 3.0, 1))]",
        "after 2.5 [(10.0, 2.0, 1), (3.5, 4.0, 1)]",
    ]


def test_a_kept_tick_whose_record_has_one_book_only():
    core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
    full = tick("AAA", 10.0)
    data = full.to_bytes()
    ask_block, bid_block = 19 + 24 * len(full.ask), 19 + 24 * len(full.bid)
    # The bid's book block written as absent: the record reads no bid book.
    record = core.MarketData.from_bytes(data[:-ask_block - bid_block] + b"\0" + data[-ask_block:])
    assert math.isnan(record.best_bid_price) and list(record.ask) == [(11.0, 3.0, 1)]
    keeper = Keeper()
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    service(record)
    record.ask.to_numpy()["price"][0] = 50.0  # the caller's book changes after the call
    kept = keeper.last["AAA"]
    assert kept.owner is True and math.isnan(kept.best_bid_price) and kept.best_ask_price == 11.0
    assert list(kept.ask) == [(11.0, 3.0, 1)] and repr(kept.bid) == "<OrderBook>(Uninitialized)"


# Views of a lent tick's memory made during the call: arrays and memoryviews of its books, a light view. Kept past
# the call, they read copies of the values handed over, not the caller's freed blocks. In a fresh interpreter, as
# for the kept wrappers above.
VIEWS_KEPT = """
import importlib, sys
import numpy as np
sys.path.insert(0, {here!r})
kept_mod = importlib.import_module("test_feedhub_kept")
fh, tick = kept_mod.fh, kept_mod.tick

class Viewer(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        views = [("light", md.lite(copy=False))] if {light_first} else []
        views += [("levels", md.bid.to_numpy()), ("prices", md.ask.price), ("raw", memoryview(md.bid))]
        if not {light_first}:
            views.append(("light", md.lite(copy=False)))
        self.kept = dict(views)
    def clear(self): pass
    value = {{}}

service = fh.MarketDataService()
service.add_monitor(viewer := Viewer("viewer"))
record = tick("AAA", 10.0)
service(record)
del record
decoys = [tick("DECOY", 77.0) for _ in range(20)]
k = viewer.kept
print(k["levels"][:2].tolist(), k["prices"].tolist(), np.frombuffer(k["raw"], dtype=np.float64)[:2].tolist())
print(k["light"].ticker, k["light"].last_price, k["light"].bid_price, k["light"].owner)
"""


@pytest.mark.parametrize("light_first", [True, False])
def test_views_of_a_lent_tick_made_during_the_call_outlive_the_callers_record(python_subprocess, light_first):
    here = os.path.dirname(os.path.abspath(__file__))
    done = python_subprocess(VIEWS_KEPT.format(here=here, light_first=light_first))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[(9.0, 2.0, 1), (8.0, 4.0, 1)] [11.0] [9.0, 2.0]", "AAA 10.0 9.0 True"]


def test_a_lent_book_written_through_an_array_changes_its_own_copy_only():
    class Writer(Keeper):
        def __call__(self, market_data, **kwargs):
            market_data.bid.to_numpy()["volume"][0] = 99.0
            self.last["seen"] = market_data.bid.at_level(0)

    keeper = Writer()
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    record = tick("AAA", 10.0)
    service(record)
    assert keeper.last["seen"] == (9.0, 99.0, 1)
    assert record.bid.at_level(0) == (9.0, 2.0, 1)


def test_every_read_of_a_lent_tick_agrees_after_a_write_through_its_book():
    import copy
    core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")

    class Writer(Keeper):
        def __call__(self, market_data, **kwargs):
            market_data.bid.to_numpy()["volume"][0] = 555.0

    class Reader(Keeper):
        def __call__(self, market_data, **kwargs):
            self.last["seen"] = (market_data.bid.at_level(0)[1], list(market_data.bid)[0][1],
                                 market_data.best_bid_volume, copy.copy(market_data).best_bid_volume,
                                 core.MarketData.from_bytes(market_data.to_bytes()).best_bid_volume)

    reader = Reader()
    reader.monitor_id = "reader"
    service = fh.MarketDataService()
    service.add_monitor(Writer())
    service.add_monitor(reader)
    record = tick("AAA", 10.0)
    service(record)
    assert reader.last["seen"] == (555.0,) * 5
    assert record.best_bid_volume == 2.0 and record.bid.at_level(0) == (9.0, 2.0, 1)  # the write went to the copy


# A tick record without book blocks (rebuilt from bytes), and wrappers whose class gains a finalizer that keeps them
# as the service lets go: what outlives the call reads what it was handed, not the freed record (which the sanitizer
# reports as a use-after-poison). In a fresh interpreter, as above.
OUTLIVING = """
import importlib, sys
sys.path.insert(0, {here!r})
kept_mod = importlib.import_module("test_feedhub_kept")
fh, quote, core = kept_mod.fh, kept_mod.quote, importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
saved = []

def reviving(cls):
    return type("Reviving" + cls.__name__, (cls,), {{"__slots__": (), "__del__": lambda self: saved.append(self)}})

class Outliving(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        if md.ticker == "BOOKLESS":
            saved.extend([md, md.lite(copy=False)])
        else:
            md.__class__ = reviving(type(md))
            if isinstance(md, quote.TickData):
                saved.append(md.bid)
    def clear(self): pass
    value = {{}}

service = fh.MarketDataService()
service.add_monitor(Outliving("outliving"))
full = kept_mod.tick("BOOKLESS", 10.0)
data = full.to_bytes()
books = 19 + 24 * len(full.ask) + 19 + 24 * len(full.bid)
records = [core.MarketData.from_bytes(data[:-books] + b"\\0\\0")]
records += [make("REVIVED", 20.0) for make in (kept_mod.trade, kept_mod.light, kept_mod.tick, kept_mod.bar)]
for record in records:
    kept_mod.route(service, record)
del record, records, full
decoys = [make("DECOY", 77.0) for make in kept_mod.MAKERS.values() for _ in range(6)]
for md in saved:
    print(type(md).__name__, list(md) if isinstance(md, quote.OrderBook) else (md.ticker, md.timestamp, md.owner))
"""


def test_what_outlives_the_call_by_a_finalizer_or_a_light_view_of_a_bookless_tick_owns_its_record(python_subprocess):
    done = python_subprocess(OUTLIVING.format(here=os.path.dirname(os.path.abspath(__file__))))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"TickData ('BOOKLESS', {T + 10.0}, True)",
        f"TickDataLite ('BOOKLESS', {T + 10.0}, True)",
        f"RevivingTransactionData ('REVIVED', {T + 20.0}, True)",
        f"RevivingTickDataLite ('REVIVED', {T + 20.0}, True)",
        "OrderBook [(19.0, 2.0, 1), (18.0, 4.0, 1)]",
        f"RevivingTickData ('REVIVED', {T + 20.0}, True)",
        f"RevivingBarData ('REVIVED', {T + 20.0}, True)",
    ]


# A tick's books are tied to the tick while it holds them. A book that outlives its tick, however the tick goes
# (nobody kept it, its last reference dropped later, the collector breaking a cycle through it), reads what it was
# handed and no longer names the tick; writing through it afterwards reaches nothing freed. In a fresh interpreter,
# as above: a book over a freed block, or one that still names a freed tick, reads whatever took the block, or
# crashes (the sanitizer reports it).
BOOKS_APART = """
import gc, importlib, sys
sys.path.insert(0, {here!r})
kept_mod = importlib.import_module("test_feedhub_kept")
fh, quote = kept_mod.fh, kept_mod.quote
kept = {{}}

class Keeping(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        if md.ticker != "ALONE":
            kept[md.ticker] = md
        kept[md.ticker + ".bid"] = md.bid
    def clear(self): pass
    value = {{}}

service = fh.MarketDataService()
service.add_monitor(Keeping("keeping"))
for i, ticker in enumerate(["ALONE", "DROPPED", "CYCLE"]):
    record = kept_mod.tick(ticker, 10.0 + i)
    service(record)
    del record
kept["CYCLE"].me = kept["CYCLE"]
del kept["DROPPED"], kept["CYCLE"]
gc.collect()
decoys = [kept_mod.tick("DECOY", 77.0) for _ in range(30)]
for ticker in ("ALONE", "DROPPED", "CYCLE"):
    book = kept[ticker + ".bid"]
    book.to_numpy()["volume"][0] = 0.5
    print(ticker, list(book))
print(sorted({{d.bid.at_level(0) for d in decoys}}))
"""


def test_books_that_outlive_their_lent_tick_read_their_own_copies(python_subprocess):
    done = python_subprocess(BOOKS_APART.format(here=os.path.dirname(os.path.abspath(__file__))))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ALONE [(9.0, 0.5, 1), (8.0, 4.0, 1)]",
        "DROPPED [(10.0, 0.5, 1), (9.0, 4.0, 1)]",
        "CYCLE [(11.0, 0.5, 1), (10.0, 4.0, 1)]",
        "[(76.0, 2.0, 1)]",
    ]


def test_a_side_refilled_from_a_buffer_releases_that_buffer_when_its_tick_goes():
    # A bookless tick's side has no record of its own; an OrderBook subclass whose __new__ hands it back lets
    # from_buffer fill it over a buffer, whose export the book then holds and must release as its tick goes.
    full = tick("BOOKLESS", 10.0)
    buffer = bytearray(full.bid.to_bytes())
    books = 19 + 24 * len(full.ask) + 19 + 24 * len(full.bid)
    record = core.MarketData.from_bytes(full.to_bytes()[:-books] + b"\0\0")

    class Grab(quote.OrderBook):
        target = None

        def __new__(cls, *args):
            return Grab.target

    class Refill(fh.MarketDataMonitor):
        def __call__(self, md, **kwargs):
            Grab.target = md.bid
            assert Grab.from_buffer(buffer) is md.bid and md.bid.at_level(0) == full.bid.at_level(0)
            Grab.target = None

        def clear(self):
            pass

        value = {}

    service = fh.MarketDataService()
    service.add_monitor(Refill("refill"))
    route(service, record)
    del record
    gc.collect()
    buffer.extend(b"\0")  # BufferError while a forgotten export still holds it


# How the scripts below start in their fresh interpreter.
FRESH_PRELUDE = """
import importlib, sys
sys.path.insert(0, {here!r})
kept_mod = importlib.import_module("test_feedhub_kept")
fh, quote, T = kept_mod.fh, kept_mod.quote, kept_mod.T
"""

# When a wrapper nobody kept is freed is not the service's to say: a subclass's instance let go of deep in a chain of
# deallocations is freed only once the chain unwinds, after the call (and the caller's record) are gone. The books
# a monitor kept must have their copies by then. In a fresh interpreter, as above: a book copied from the freed
# record reads a decoy's levels, or the sanitizer reports it.
FREED_LATE = FRESH_PRELUDE + """
kept = {{}}

class Sub(quote.TickData):
    __slots__ = ()

class Switching(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        kept["bid"], kept["ask"] = md.bid, md.ask
        md.__class__ = Sub
    def clear(self): pass
    value = {{}}

service = fh.MarketDataService()
service.add_monitor(Switching("switching"))

class Feeder:
    def __del__(self):
        record = kept_mod.tick("AAA", 10.0)
        service(record)
        del record
        kept["decoys"] = [kept_mod.tick("DECOY", 77.0) for _ in range(30)]

x = Feeder()
for _ in range({depth}):
    x = [x]
del x
more_decoys = [kept_mod.tick("DECOY", 77.0) for _ in range(30)]
kept["bid"].to_numpy()["volume"][1] = 0.5
print(list(kept["bid"]), list(kept["ask"]))
print(sorted({{(d.bid.at_level(1), d.ask.at_level(0)) for d in kept["decoys"] + more_decoys}}))
"""


@pytest.mark.parametrize("depth", [0, 49])
def test_books_kept_from_a_wrapper_freed_after_the_call_read_their_own_copies(python_subprocess, depth):
    done = python_subprocess(FREED_LATE.format(here=os.path.dirname(os.path.abspath(__file__)), depth=depth))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "[(9.0, 2.0, 1), (8.0, 0.5, 1)] [(11.0, 3.0, 1)]",
        "[((75.0, 4.0, 1), (78.0, 3.0, 1))]",
    ]


def allocation_fault_env():
    """The environment of an interpreter into which the test library that fails a chosen calloc is preloaded (ahead
    of the sanitizer's runtime, when there is one), and that library's path."""
    lib = next((os.path.join(p, "liballocfault.so") for p in sys.path
                if os.path.exists(os.path.join(p, "liballocfault.so"))), None)
    assert lib, "liballocfault.so is built beside the test-only modules"
    env = {"LD_PRELOAD": " ".join(filter(None, [lib, os.environ.get("LD_PRELOAD")]))}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    return env, lib


# A copy that fails for lack of memory: the record's, the bid's or the ask's, after a monitor kept the wrapper and
# its books, or only the books. The service raises MemoryError (after a monitor's own error, which goes on, it is
# reported as unraisable), and nothing that was kept reads the caller's record afterwards: each kept thing reads
# the copy it got or, where its copy failed, nothing (the wrapper raises, a book reads as uninitialised). In a fresh
# interpreter, into which a test library that fails one calloc of the copy's size is preloaded.
FAILED_COPY = FRESH_PRELUDE + """
import ctypes
fault = ctypes.CDLL({lib!r})
SIZE = {{"record": 200 + 96, "bid": 24 + 24 * 10 + 96, "ask": 24 + 24 * 10 + 96}}  # with the allocator's header
NTH = {{"record": 1, "bid": 1, "ask": 2}}  # the bid is copied first
sys.unraisablehook = lambda u: print("unraisable", type(u.exc_value).__name__)

class Keeping(fh.MarketDataMonitor):
    def __call__(self, md, **kw):
        self.kept = dict(md=md) if self.keep_wrapper else {{}}
        self.kept.update(bid=md.bid, ask=md.ask)
        fault.allocfault_arm(SIZE[self.failing], NTH[self.failing])
        if self.then == "export":
            print("export", read(lambda: memoryview(md.bid).shape))
        elif self.then == "raise":
            raise LookupError("monitor failed")
    def clear(self): pass
    value = {{}}

def read(f):
    try:
        return f()
    except Exception as e:
        return type(e).__name__

for failing, keep_wrapper, then in {cases!r}:
    keeping = Keeping("keeping")
    keeping.failing, keeping.keep_wrapper, keeping.then = failing, keep_wrapper, then
    service = fh.MarketDataService()
    service.add_monitor(keeping)
    record = kept_mod.tick("AAA", 10.0)
    failures = fault.allocfault_failures()
    outcome = read(lambda: service(record))
    print(outcome, fault.allocfault_failures() - failures)
    record.__init__(ticker="AAA", timestamp=T, last_price=50.0, bid_price_1=49.0, bid_volume_1=1.0, ask_price_1=51.0,
                    ask_volume_1=1.0)
    del record
    decoys = [kept_mod.tick("DECOY", 77.0) for _ in range(10)]
    k = keeping.kept
    if keep_wrapper:
        print(read(lambda: (k["md"].last_price, k["md"].best_bid_price, k["md"].best_ask_price)))
    print(read(lambda: list(k["bid"])), read(lambda: list(k["ask"])))
"""

# What fails, whether the wrapper is kept, what the monitor does then (nothing, raise, export a book); what is read.
FAILED_COPY_CASES = [
    (("record", True, ""), ["MemoryError 1", "RuntimeError", "[(9.0, 2.0, 1), (8.0, 4.0, 1)] [(11.0, 3.0, 1)]"]),
    (("bid", True, ""), ["MemoryError 1", "(10.0, nan, 11.0)", "RuntimeError [(11.0, 3.0, 1)]"]),
    (("ask", True, ""), ["MemoryError 1", "(10.0, 9.0, nan)", "[(9.0, 2.0, 1), (8.0, 4.0, 1)] RuntimeError"]),
    (("bid", False, ""), ["MemoryError 1", "RuntimeError [(11.0, 3.0, 1)]"]),
    (("record", True, "raise"), ["unraisable MemoryError", "LookupError 1", "RuntimeError",
                                 "[(9.0, 2.0, 1), (8.0, 4.0, 1)] [(11.0, 3.0, 1)]"]),
    (("record", True, "export"), ["export MemoryError", "None 1", "RuntimeError",
                                  "[(9.0, 2.0, 1), (8.0, 4.0, 1)] [(11.0, 3.0, 1)]"]),
]


def test_after_a_copy_that_failed_nothing_kept_reads_the_callers_record(python_subprocess):
    env, lib = allocation_fault_env()
    cases = [case for case, _ in FAILED_COPY_CASES]
    done = python_subprocess(FAILED_COPY.format(here=os.path.dirname(os.path.abspath(__file__)), lib=lib,
                                                cases=cases), env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [line for _, lines in FAILED_COPY_CASES for line in lines]


def bookless(ticker, price):
    """A tick whose record holds no book (rebuilt from bytes without book blocks)."""
    full = tick(ticker, price)
    books = 19 + 24 * len(full.ask) + 19 + 24 * len(full.bid)
    return core.MarketData.from_bytes(full.to_bytes()[:-books] + b"\0\0")


def test_a_bookless_caller_refilled_by_a_monitor_reads_as_one_tick_everywhere():
    # The record is refilled in place, as its borrowers read it; it keeps no book, which the books of the wrapper
    # and of a from_ptr view would not see. The level keys go to the instance dictionary, as for a book of depth 0.
    caller = bookless("AAA", 10.0)

    def reads(md):
        return md.last_price, md.bid_price, repr(md.best_bid_price), repr(md.bid), md.to_bytes()

    class Refilling(Keeper):
        def __call__(self, market_data, **kwargs):
            caller.__init__(ticker="AAA", timestamp=T, last_price=1.0, bid_price_1=0.5, bid_volume_1=1.0)
            self.last["md"] = market_data
            self.bids["seen"] = [reads(market_data), reads(core.MarketData.from_ptr(int(caller.address, 16)))]

    keeper = Refilling()
    service = fh.MarketDataService()
    service.add_monitor(keeper)
    service(caller)
    seen = keeper.bids["seen"] + [reads(caller), reads(keeper.last["md"])]
    assert seen[0][:4] == (1.0, 0.5, "nan", "<OrderBook>(Uninitialized)")
    assert seen == [seen[0]] * 4
    assert caller.__dict__ == {"bid_price_1": 0.5, "bid_volume_1": 1.0} and keeper.last["md"].owner is True
