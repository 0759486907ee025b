"""Ticks: start-up of the tick module, TickDataLite and TickData, the book key grammar, light views, copies,
the registry, pickling, and who frees records and books."""
import copy
import ctypes
import gc
import importlib
import math
import os
import pickle
import sys

import pytest

from memview import AP_HEADER, capsule_pointer, pointer, u64

quote = importlib.import_module("tramsel.base.c_feedcore.c_quote")
core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
trades = importlib.import_module("tramsel.base.c_feedcore.c_trades")
memproto = importlib.import_module("tramsel.base.c_memproto")
MarketData, TickData, TickDataLite, OrderBook = core.MarketData, quote.TickData, quote.TickDataLite, quote.OrderBook
DataType = core.DataType

NAN = float("nan")
TS = 1_700_000_000.25
BID_BOOK, ASK_BOOK = 184, 192  # record offsets of the book pointers
AP_MAGIC, AP_DEALLOC_MAGIC = 0xCFBBBBFC, 0xDEADDEAD


def lite(**kw):
    args = dict(ticker="600000.SH", timestamp=TS, last_price=10.0, bid_price=9.9, bid_volume=100.0, ask_price=10.1,
                ask_volume=200.0)
    args.update(kw)
    return TickDataLite(**args)


def tick(cls=TickData, **kw):
    args = dict(ticker="600000.SH", timestamp=TS, last_price=10.0)
    args.update(kw)
    return cls(**args)


def levels(book):
    return list(book)


def alive(payload):
    """Whether the allocator still holds the buffer at `payload`. Only for buffers from pooled pages (the
    `pooled` fixture), which stay readable after a free."""
    return u64(payload - AP_HEADER + 48) == AP_MAGIC


def freed(payload):
    return u64(payload - AP_HEADER + 48) == AP_DEALLOC_MAGIC


def address(md):
    return int(md.address, 16)


@pytest.fixture(autouse=True)
def depth_10():
    with core.MD_BOOK10:
        yield


@pytest.fixture
def pooled():
    """Records and books from pooled heap blocks, whose headers can be read after a free."""
    with memproto.MD_FREELIST:
        yield


# ---- start-up ----

def test_start_up_fills_the_registry_and_the_module():
    for name in ("tick_lite_from_header", "tick_from_header"):
        assert ctypes.c_void_p.from_address(capsule_pointer(core.__pyx_capi__[name])).value
    assert quote.TransactionDirection is trades.TransactionDirection
    assert quote.TransactionOffset is trades.TransactionOffset
    assert quote.__test__ == {} and not hasattr(quote, "__pyx_capi__")
    assert TickDataLite.__bases__ == (MarketData,) and TickData.__bases__ == (MarketData,)
    assert not issubclass(TickData, TickDataLite)
    assert TickDataLite.__doc__.startswith("TickDataLite(str ticker, *, double timestamp, double last_price, ")
    assert TickData.__doc__.startswith("TickData(str ticker, *, double timestamp, double last_price, double open")
    assert TickData.parse.__doc__ == "TickData.parse(self, dict kwargs) -> void"
    assert TickData.lite.__doc__ == "TickData.lite(self, bool copy=True) -> TickDataLite"


def test_a_failed_start_up_leaves_the_registry_empty(python_subprocess):
    code = (
        "import ctypes, sys\n"
        "sys.modules['tramsel.base.c_feedcore.c_trades'] = None\n"
        "import tramsel.base.c_feedcore.c_feedcore as core\n"
        "from memview import capsule_pointer\n"
        "try:\n"
        "    import tramsel.base.c_feedcore.c_quote\n"
        "except ImportError as e:\n"
        "    print('ImportError')\n"
        "for name in ('tick_lite_from_header', 'tick_from_header'):\n"
        "    print(ctypes.c_void_p.from_address(capsule_pointer(core.__pyx_capi__[name])).value)\n"
    )
    env = {"PYTHONPATH": os.pathsep.join(sys.path)}
    done = python_subprocess(code, env)
    assert done.stdout.split() == ["ImportError", "None", "None"], done.stderr


# ---- TickDataLite ----

def test_light_tick_fields_and_defaults():
    t = lite(total_trade_count=2 ** 64 - 1)
    assert (t.ticker, t.timestamp, t.last_price, t.bid_price, t.bid_volume, t.ask_price, t.ask_volume) == (
        "600000.SH", TS, 10.0, 9.9, 100.0, 10.1, 200.0)
    assert math.isnan(t.open_price) and math.isnan(t.prev_close)
    assert (t.total_traded_volume, t.total_traded_notional, t.total_trade_count) == (0.0, 0.0, 2 ** 64 - 1)
    assert t.mid_price == pytest.approx(10.0) and t.spread == pytest.approx(0.2)
    assert t.dtype is DataType.DTYPE_TICK_LITE and t.price == t.market_price == 10.0
    assert t.owner and t.data_addr == address(t) and t.__dict__ == {}
    assert repr(t) == "<TickDataLite>([2023-11-14 22:13:20] 600000.SH, bid=9.9, ask=10.1)"
    t = lite(bid_price=NAN, open_price=1, prev_close=2, total_traded_volume=3, total_traded_notional=4,
             total_trade_count=5.9, venue="SSE")
    assert math.isnan(t.mid_price) and math.isnan(t.spread)
    assert (t.open_price, t.prev_close, t.total_traded_volume, t.total_traded_notional, t.total_trade_count) == (
        1.0, 2.0, 3.0, 4.0, 5)
    assert t.venue == "SSE" and t.__dict__ == {"venue": "SSE"}


class LiteSub(TickDataLite):
    pass


FULL = dict(ticker="X", timestamp=1.0, last_price=1, bid_price=1, bid_volume=1, ask_price=1, ask_volume=1)


@pytest.mark.parametrize("cls", [TickDataLite, LiteSub])  # the class's own fast call, and a subclass's __init__
@pytest.mark.parametrize("args, kwargs, error, text", [
    (("X",), dict(timestamp=1.0), TypeError, r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"),
    ((), {}, TypeError, r"^__init__\(\) needs keyword-only argument ticker$"),
    ((), dict(FULL, ask_volume=None), TypeError, "must be real number, not NoneType"),
    ((), {k: v for k, v in FULL.items() if k != "ask_volume"}, TypeError,
     r"^__init__\(\) needs keyword-only argument ask_volume$"),
    ((), dict(FULL, total_trade_count=-1), OverflowError, "^can't convert negative value to uint64_t$"),
    ((), dict(FULL, total_trade_count=2 ** 64), OverflowError, None),
    ((), dict(FULL, total_trade_count="3"), TypeError, "^an integer is required$"),
    ((), dict(FULL, bid_price="x"), TypeError, "must be real number, not str"),
    ((), dict(FULL, ticker=type("S", (str,), {})("X")), TypeError,
     r"^Argument 'ticker' has incorrect type \(expected str, got S\)$"),
    ((), dict(FULL, ticker=b"X"), TypeError, r"^Argument 'ticker' has incorrect type \(expected str, got bytes\)$"),
    ((), dict(FULL, ticker=None), TypeError, None),
    # the conversions come before the ticker's type test
    ((), dict(FULL, ticker=1, bid_price="x"), TypeError, "must be real number, not str"),
])
def test_light_tick_constructor_errors(cls, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        cls(*args, **kwargs)


@pytest.mark.parametrize("cls", [TickDataLite, TickData, LiteSub])
def test_objects_without_a_record(cls):
    md = cls.__new__(cls)
    assert repr(md) == f"<{cls.__name__}>(Uninitialized)"
    for name in ("last_price", "bid_price", "mid_price", "spread", "total_trade_count", "ticker", "timestamp"):
        with pytest.raises(RuntimeError, match="object has no record"):
            getattr(md, name)
    if cls is TickData:
        assert md.bid is None and md.ask is None
        for call in (md.lite, lambda: md.parse({}), lambda: md.best_bid_price, lambda: copy.copy(md)):
            with pytest.raises(RuntimeError, match="TickData object has no record"):
                call()


def test_light_tick_round_trips():
    t = lite(venue="SSE")
    for again in (pickle.loads(pickle.dumps(t)), copy.copy(t)):
        assert type(again) is TickDataLite and again.owner and again.data_addr == 0
        assert again.to_bytes() == t.to_bytes() and again.venue == "SSE"
        assert address(again) != address(t)


# ---- TickData ----

def test_tick_fields_and_top_of_book():
    t = tick(bid_price_1=10.0, bid_volume_1=5, ask_price_1=10.5, open_price=9.0, total_trade_count=7,
             total_bid_volume=1.5, total_ask_volume=2.5, weighted_bid_price=9.5, weighted_ask_price=10.6)
    assert (t.bid_price, t.bid_volume, t.ask_price) == (10.0, 5.0, 10.5) and math.isnan(t.ask_volume)
    assert t.bid.at_level(0) == (10.0, 5.0, 1) and (t.bid.size, t.ask.size) == (1, 1)
    assert (t.best_bid_price, t.best_bid_volume, t.best_ask_price) == (10.0, 5.0, 10.5)
    assert t.best_ask_volume == 0.0  # parse writes the fields it is given; the top-of-book field is NaN
    assert (t.open_price, t.total_trade_count, t.total_bid_volume, t.total_ask_volume) == (9.0, 7, 1.5, 2.5)
    assert (t.weighted_bid_price, t.weighted_ask_price) == (9.5, 10.6)
    assert math.isnan(t.prev_close) and t.total_traded_volume == 0.0
    assert t.dtype is DataType.DTYPE_TICK and t.owner and t.data_addr == address(t)
    assert pointer(t.data_addr + BID_BOOK) == address_of_book(t.bid)
    assert repr(t) == "<TickData>([2023-11-14 22:13:20] 600000.SH, bid=10.0, ask=10.5)"
    assert t.__dict__ == {}


def address_of_book(book):
    return book.to_numpy().__array_interface__["data"][0] - 24


def test_a_tick_without_book_keys():
    t = tick()
    assert math.isnan(t.bid_price) and math.isnan(t.weighted_bid_price) and math.isnan(t.open_price)
    assert (t.best_bid_price, t.best_bid_volume) == (0.0, 0.0)  # slot 0 of an empty book
    assert repr(t.bid) == "<OrderBook bid>(size=0, capacity=10, sorted=True)"
    assert repr(t.ask) == "<OrderBook ask>(size=0, capacity=10, sorted=True)"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1,), {}, TypeError, r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"),
    ((), dict(ticker="X", timestamp=1.0), TypeError, r"^__init__\(\) needs keyword-only argument last_price$"),
    ((), dict(ticker="X", timestamp=1.0, last_price=1.0, bid_price_1="x"), TypeError, "must be real number"),
    ((), dict(ticker="X", timestamp=1.0, last_price=1.0, weighted_ask_price=[]), TypeError, "must be real number"),
    ((), dict(ticker="X", timestamp=1.0, last_price=1.0, bid_orders_1=-2), OverflowError,
     "^can't convert negative value to uint64_t$"),
    ((), dict(ticker="X", timestamp=1.0, last_price=1.0, ask_price_0=1.0), OverflowError,
     "^can't convert negative value to size_t$"),
])
def test_tick_constructor_errors(args, kwargs, error, text):
    for cls in (TickData, type("Sub", (TickData,), {})):
        with pytest.raises(error, match=text):
            cls(*args, **kwargs)


def test_the_class_and_a_subclass_build_the_same_tick():
    # keys made at run time are not interned: they match by text, through both ways of calling
    kw = {"_".join(("bid", "price", "1")): 9.9, "_".join(("ask", "volume", "2")): 5.0, "_".join(("open", "price")): 1.0,
          "venue": "SSE", "bid_price_2": 9.8}
    made = [tick(cls, **kw) for cls in (TickData, type("Sub", (TickData,), {}))]
    assert made[0].to_bytes() == made[1].to_bytes()
    assert made[0].__dict__ == made[1].__dict__ == {"venue": "SSE"}
    assert (made[0].bid_price, made[0].open_price, made[0].ask.at_level(0)) == (9.9, 1.0, (0.0, 5.0, 1))


def test_constructors_replaced_from_python_are_the_ones_that_run(python_subprocess):
    done = python_subprocess(
        "from tramsel.base.c_feedcore.c_quote import TickData, TickDataLite\n"
        "seen = []\n"
        "for cls in (TickData, TickDataLite):\n"
        "    def init(self, _own=cls.__init__, **kw):\n        seen.append(len(kw))\n        _own(self, **kw)\n"
        "    cls.__init__ = init\n"
        "t = TickData(ticker='A', timestamp=1.0, last_price=1.0, bid_price_1=2.0)\n"
        "l = TickDataLite(ticker='A', timestamp=1.0, last_price=1, bid_price=1, bid_volume=1, ask_price=1,\n"
        "                 ask_volume=1)\n"
        "print(seen, t.bid.at_level(0), l.bid_price)\n",
        {"PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.stdout.strip() == "[4, 7] (2.0, 0.0, 1) 1.0", done.stderr


# ---- the key grammar of parse ----

@pytest.mark.parametrize("key, value, side, stored, size", [
    ("bid_price_1", 10.0, "bid", [(10.0, 0.0, 1)], 1),
    ("bid_price_3", 9.0, "bid", [(9.0, 0.0, 1), (0.0, 0.0, 0), (0.0, 0.0, 0)], 3),  # written level sorts first
    ("bid_orders_2", 0, "bid", [(0.0, 0.0, 1), (0.0, 0.0, 0)], 2),  # a written level has at least one order
    ("bid_orders_2", 5, "bid", [(0.0, 0.0, 5), (0.0, 0.0, 0)], 2),
    ("ask_orders_1", "7", "ask", [(0.0, 0.0, 7)], 1),  # int() of the value
    ("ask_orders_1", 7.9, "ask", [(0.0, 0.0, 7)], 1),
    ("ask_volume_10", 3, "ask", [(0.0, 3.0, 1)] + [(0.0, 0.0, 0)] * 9, 10),
    ("ask_volume_01", 3, "ask", [(0.0, 3.0, 1)], 1),
    ("ask_volume_" + "0" * 30 + "1", 3, "ask", [(0.0, 3.0, 1)], 1),
    ("bid_price_\u0661", 4.0, "bid", [(4.0, 0.0, 1)], 1),  # an Arabic-Indic one
])
def test_keys_that_fill_a_level(key, value, side, stored, size):
    t = tick()
    t.parse({key: value})
    book = getattr(t, side)
    assert book.size == size and book.sorted and t.__dict__ == {}
    assert levels(book) == stored


@pytest.mark.parametrize("key", ["bid_price_11", "bid_price", "bid_price_1_x", "bid_size_1", "mid_price_1",
                                 "bid_price_x", "bid_price_", "_price_1", "bid_price_+1", "bid_price_1\u00e9",
                                 "bi\u00f0_price_1"])
def test_keys_that_go_to_the_instance_dictionary(key):
    t = tick()
    t.parse({key: 1.0})
    assert t.__dict__ == {key: 1.0} and (t.bid.size, t.ask.size) == (0, 0)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"ask_price_0": 1.0}, OverflowError, "^can't convert negative value to size_t$"),
    ({"foo_price_0": 1.0}, OverflowError, "^can't convert negative value to size_t$"),  # the level comes first
    ({"bid_price_" + "9" * 30: 1.0}, OverflowError, ""),
    ({"bid_price_\u00b2": 1.0}, ValueError, "invalid literal for int"),  # a digit that int() does not take
    ({"bid_orders_1": -1}, OverflowError, "^can't convert negative value to uint64_t$"),
    ({"bid_orders_1": "x"}, ValueError, "invalid literal for int"),
    ({"bid_volume_1": "x"}, TypeError, "must be real number"),
    ({1: 2.0}, TypeError, "^Expected str, got int$"),
])
def test_parse_errors(kwargs, error, text):
    with pytest.raises(error, match=text or None):
        tick().parse(kwargs)


class Key(str):
    """A str subclass as a key: read by its text like any str."""


@pytest.mark.parametrize("key, top, level", [
    ("bid_price_1", ("bid_price", 4.0), ("bid", (4.0, 0.0, 1))),
    ("bid_price_01", None, ("bid", (4.0, 0.0, 1))),  # fills level 1 but is not the top-of-book keyword
    ("ask_volume_1", ("ask_volume", 4.0), ("ask", (0.0, 4.0, 1))),
    (Key("ask_volume_1"), ("ask_volume", 4.0), ("ask", (0.0, 4.0, 1))),
    (Key("bid_orders_1"), None, ("bid", (0.0, 0.0, 4))),
    ("total_bid_volume", ("total_bid_volume", 4.0), None),  # a parameter of the constructor
    ("venue", None, None),
])
def test_a_key_means_the_same_on_every_use(key, top, level):
    # The first use of a key object takes it apart, later ones may remember it: both must agree, through the
    # class's own call, the generic call of a subclass and parse.
    for _ in range(3):
        for cls in (TickData, type("Sub", (TickData,), {})):
            t = tick(cls, **{key: 4})
            if top:
                assert getattr(t, top[0]) == top[1]
            else:
                assert math.isnan(t.bid_price) and math.isnan(t.ask_volume)
            if level:
                assert getattr(t, level[0]).at_level(0) == level[1]
            assert t.__dict__ == ({} if top or level else {key: 4})
            if not top or level:
                parsed = tick()
                parsed.parse({key: 4})
                assert parsed.__dict__ == ({} if level else {key: 4})
                assert levels(parsed.bid) + levels(parsed.ask) == ([level[1]] if level else [])


def test_short_lived_keys_are_never_taken_for_others():
    # Keys built at run time and dropped at once leave their addresses to the keys built next, with other
    # texts; thousands of them also crowd out what is remembered about earlier keys.
    cases = [("bid_price_2", "bid"), ("venue", None), ("ask_volume_3", "ask"), ("bid_price_99", None),
             ("ask_orders_1", "ask"), ("bid_size_1", None), ("last_price", None)]
    for i in range(3000):
        text, side = cases[i % len(cases)]
        key = text[:1] + text[1:] + "_x" * (i % 11 == 0)  # a new str object each time
        if i % 2:
            t = tick()
            t.parse({key: 1.0})
        elif text == "last_price" and not key.endswith("_x"):
            continue  # a parameter: no extra keyword
        else:
            t = tick(**{key: 1.0})
        filled = side is not None and not key.endswith("_x")
        assert t.__dict__ == ({} if filled else {key: 1.0}), key
        assert (t.bid.size + t.ask.size == 0) != filled, key


def test_long_keys_are_not_kept_alive():
    key = "bid_price_1" + "0" * 1000 + "_x"
    held = sys.getrefcount(key)
    t = tick(**{key: 1.0})
    t.parse({key: 2.0})
    del t
    assert sys.getrefcount(key) == held


def test_parse_applies_pairs_before_an_error_and_leaves_the_book_unsorted():
    t = tick()
    with pytest.raises(OverflowError):
        t.parse({"bid_price_1": 1.0, "bid_price_2": 2.0, "note": "kept", "bid_price_0": 0.0})
    assert t.note == "kept" and t.bid.size == 2 and not t.bid.sorted
    assert t.bid.at_level(0) == (2.0, 0.0, 1)  # the next lookup sorts


def test_parse_sorts_out_of_order_keys_and_both_books():
    t = tick(bid_price_1=9.0, bid_price_2=9.5, ask_price_2=10.0, ask_price_1=10.5, ask_price_3=10.2)
    assert levels(t.bid) == [(9.5, 0.0, 1), (9.0, 0.0, 1)] and t.bid.sorted
    assert [level[0] for level in t.ask] == [10.0, 10.2, 10.5]
    assert t.bid_price == 9.0  # the stored top of book is what was given


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.parse(None), AttributeError, r"^'NoneType' object has no attribute 'items'$"),
    (lambda t: t.parse([]), TypeError, r"^Argument 'kwargs' has incorrect type \(expected dict, got list\)$"),
    (lambda t: t.parse(), TypeError, r"^parse\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda t: t.parse({}, {}), TypeError, r"^parse\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda t: t.parse(kwargs={}, extra=1), TypeError, r"^parse\(\) got an unexpected keyword argument 'extra'$"),
    (lambda t: t.lite(True, False), TypeError, r"^lite\(\) takes at most 1 positional argument \(2 given\)$"),
    (lambda t: t.__copy__(1), TypeError, r"^__copy__\(\) takes exactly 0 positional arguments \(1 given\)$"),
    (lambda t: t.__copy__(x=1), TypeError, r"^__copy__\(\) got an unexpected keyword argument 'x'$"),
])
def test_method_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(tick())


def test_parse_refuses_a_dict_that_changes_while_it_is_read():
    kwargs = {}

    class Grows:
        def __float__(self):
            kwargs["grown"] = 1
            return 1.0

    kwargs.update(bid_price_1=Grows(), bid_price_2=2.0)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        tick().parse(kwargs)


def test_values_that_rebuild_the_tick_while_it_is_read():
    t = tick(bid_price_1=1.0)

    class Rebuild:
        def __float__(self):
            t.__init__(ticker="B", timestamp=1.0, last_price=2.0)  # refills the record and books being parsed
            return 7.0

    t.parse({"bid_price_2": Rebuild(), "ask_price_1": 3.0})
    assert (t.ticker, t.bid.at_level(0), t.bid.size, t.best_ask_price) == ("B", (7.0, 0.0, 1), 2, 3.0)

    views = []

    class View:
        def __float__(self):
            views.append(t.lite(copy=False))
            return 1.0

    t.__init__(ticker="C", timestamp=1.0, last_price=1.0, bid_price_1=View())
    assert views[0].ticker == "C" and views[0].bid_price == 1.0 and address(views[0]) == address(t)


def test_a_subclass_parse_receives_the_extra_keywords():
    seen = []

    class Mine(TickData):
        def parse(self, kwargs):
            seen.append(dict(kwargs))

    t = tick(Mine, bid_price_1=10.0, venue="SSE")
    assert seen == [{"bid_price_1": 10.0, "venue": "SSE"}]
    assert t.bid_price == 10.0 and t.bid.size == 0 and t.__dict__ == {}
    tick(Mine)
    assert len(seen) == 1  # no extra keywords, no parse


def test_a_book_that_cannot_be_sorted_fails_parse():
    data = bytearray(tick(bid_price_1=1.0, ask_price_1=2.0).to_bytes())
    bid_block = data.index(b"\x01", 62 + 9 + 112)  # the bid block's present flag
    data[bid_block + 17] = 5  # its direction
    t = MarketData.from_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"^OrderBook\.bid sorting failed with error code -1\.$"):
        t.parse({"ask_price_2": 3.0, "bid_price_2": 0.5})
    assert t.ask.size == 2 and not t.ask.sorted  # the ask book was written but not sorted


def test_a_tick_rebuilt_without_books():
    data = bytearray(tick(bid_price_1=1.0).to_bytes())
    end = 62 + len("600000.SH") + 112
    t = MarketData.from_bytes(bytes(data[:end]) + b"\x00\x00")
    assert type(t) is TickData and repr(t.bid) == "<OrderBook>(Uninitialized)"
    assert math.isnan(t.best_bid_price) and math.isnan(t.best_ask_volume)
    t.parse({"bid_price_1": 1.0})
    assert t.__dict__ == {"bid_price_1": 1.0}
    assert copy.copy(t).to_bytes() == t.to_bytes()


# ---- lite ----

def test_lite_copies_or_views_the_record():
    t = tick(bid_price_1=9.9, ask_price_1=10.1, venue="SSE")
    light = t.lite()
    assert type(light) is TickDataLite and light.owner and light.dtype is DataType.DTYPE_TICK_LITE
    assert address(light) != address(t) and light.__dict__ == {} and light.data_addr == 0
    record = ctypes.string_at(address(t) + 72, 80)
    assert ctypes.string_at(address(light) + 72, 80) == record and light.ticker == t.ticker
    view = t.lite(copy=False)
    assert type(view) is TickDataLite and not view.owner and view.dtype is DataType.DTYPE_TICK
    assert address(view) == address(t) and (view.bid_price, view.ask_price) == (9.9, 10.1)
    assert t.lite(0).owner is False and t.lite("").owner is False and t.lite([1]).owner is True


def test_a_light_view_keeps_its_tick_alive(pooled):
    t = tick(bid_price_1=9.9)
    record = address(t)
    view = t.lite(copy=False)
    del t
    gc.collect()
    assert alive(record) and view.bid_price == 9.9 and view.topic == "600000.SH.TickData"
    again = copy.copy(view)  # the raw copy of a full tick gets books of its own
    assert type(again) is TickData and levels(again.bid) == [(9.9, 0.0, 1)]
    del view
    gc.collect()
    assert freed(record)
    assert levels(again.bid) == [(9.9, 0.0, 1)]


def test_a_light_view_in_a_cycle_is_collected(pooled):
    t = tick()
    record = address(t)
    t.view = t.lite(copy=False)
    del t
    gc.collect()
    assert freed(record)


def test_re_running_a_constructor_refills_what_the_object_owns(pooled):
    t = tick(bid_price_1=1.0, bid_price_2=0.5)
    blocks = address(t), pointer(address(t) + BID_BOOK), pointer(address(t) + ASK_BOOK)
    sides = t.bid, t.ask
    t.__init__(ticker="B", timestamp=1.0, last_price=2.0, ask_price_1=3.0)
    # The same blocks and OrderBook objects, holding the new values only.
    assert (address(t), pointer(address(t) + BID_BOOK), pointer(address(t) + ASK_BOOK)) == blocks
    assert all(alive(block) for block in blocks) and (t.bid, t.ask) == sides
    assert (t.ticker, t.last_price, t.best_ask_price, t.ask.size, t.bid.size) == ("B", 2.0, 3.0, 1, 0)
    assert levels(t.ask) == [(3.0, 0.0, 1)] and math.isnan(t.bid_price) and t.bid.sorted
    light = lite()
    light_record = address(light)
    light.__init__(ticker="C", timestamp=1.0, last_price=1, bid_price=1, bid_volume=1, ask_price=1, ask_volume=1)
    assert address(light) == light_record == light.data_addr and (light.ticker, light.ask_volume) == ("C", 1.0)


def test_a_refilled_tick_takes_the_configured_depth_as_far_as_its_books_hold_it(pooled):
    t = tick(bid_price_3=1.0)
    books = pointer(address(t) + BID_BOOK), pointer(address(t) + ASK_BOOK)
    with core.MD_BOOK5:
        t.__init__(ticker="B", timestamp=1.0, last_price=2.0, bid_price_5=4.0, bid_price_6=3.0)
    assert (t.bid.capacity, t.ask.capacity, levels(t.bid)) == (5, 5, [(4.0, 0.0, 1)] + [(0.0, 0.0, 0)] * 4)
    assert t.__dict__ == {"bid_price_6": 3.0}
    # Deeper than the blocks: they cannot move (a borrower may hold them), so they keep their own depth.
    with core.MD_BOOK20:
        t.__init__(ticker="B", timestamp=1.0, last_price=2.0, ask_price_10=5.0, ask_price_11=6.0)
    assert (t.bid.capacity, t.ask.capacity, t.ask.at_level(0)) == (10, 10, (5.0, 0.0, 1))
    assert t.__dict__ == {"bid_price_6": 3.0, "ask_price_11": 6.0}
    assert (pointer(address(t) + BID_BOOK), pointer(address(t) + ASK_BOOK)) == books
    with core.MD_BOOK20:
        assert tick().bid.capacity == 20  # a new tick has the configured depth


def test_a_light_view_reads_the_record_its_tick_is_refilled_with():
    t = tick()
    view = t.lite(copy=False)
    t.__init__(ticker="B", timestamp=1.0, last_price=2.0)
    assert (view.ticker, view.last_price, address(view)) == ("B", 2.0, address(t))
    view.__init__(ticker="V", timestamp=1.0, last_price=1, bid_price=1, bid_volume=1, ask_price=1, ask_volume=1)
    assert view.owner and view.ticker == "V" and t.ticker == "B"  # the view has a record of its own now


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 a collection runs between bytecodes, never inside a "
                    "C call")
def test_a_view_reads_the_record_its_tick_holds_once_the_view_is_made():
    owner = tick(ticker="OWNER")
    borrowing = MarketData.from_ptr(owner.data_addr)  # a tick over a record it does not own
    during, refilled = [], []

    def construct_again(phase, info):
        if phase == "start" and during and not refilled:
            refilled.append(during[0])
            borrowing.__init__(ticker="OWN", timestamp=1.0, last_price=2.0)  # a record of its own

    threshold = gc.get_threshold()
    gc.callbacks.append(construct_again)
    try:
        gc.collect()
        gc.set_threshold(1)  # a collection at nearly every allocation: the view's starts one
        during.append("lite")
        view = borrowing.lite(copy=False)
        during[0] = "after"
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(construct_again)
    if refilled != ["lite"]:
        pytest.skip("this interpreter starts no collection inside the call")
    assert (view.ticker, view.address) == ("OWN", borrowing.address) and owner.ticker == "OWNER"


VIEW_LETS_GO = """
from tramsel.base.c_feedcore.c_quote import TickData
decoys, seen = [], []

class Reader:
    def __del__(self):  # runs when the tick ends; whatever comes next may take the tick's blocks
        decoys.extend(TickData(ticker="DECOY", timestamp=1.0, last_price=77.0) for _ in range(4))
        seen.append((view.ticker, view.last_price))

t = TickData(ticker="T", timestamp=1.0, last_price=1.0)
t.reader = Reader()
view = t.lite(copy=False)
del t  # the view alone keeps the tick
view.__init__(ticker="V", timestamp=1.0, last_price=2.0, bid_price=1, bid_volume=1, ask_price=1, ask_volume=1)
print(seen)
"""


def test_a_view_lets_go_of_its_tick_only_after_it_took_its_own_record(python_subprocess):
    done = python_subprocess(VIEW_LETS_GO)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[('V', 2.0)]"]


def test_no_constructor_reaches_a_record_of_another_kind():
    with pytest.raises(TypeError, match="derives from record classes of two kinds"):
        class Both(trades.TransactionData, trades.OrderData):  # the constructors of both kinds would reach it
            pass

    trade = trades.TransactionData(ticker="A", timestamp=TS, price=1.0, volume=2.0, side=2)
    before = trade.to_bytes()
    with pytest.raises(TypeError, match="requires a '[\\w.]*OrderData' object but received"):
        trades.OrderData.__init__(trade, ticker="A", timestamp=TS, price=3.0, volume=4.0, side=2)
    assert trade.to_bytes() == before


# ---- copies, bytes, the registry, pickling ----

def book_levels_equal(a, b):
    return a.to_bytes() == b.to_bytes()


@pytest.mark.parametrize("make_copy", [copy.copy, MarketData.__copy__], ids=["TickData.__copy__", "MarketData"])
def test_copies_are_independent(make_copy):
    t = tick(bid_price_1=9.9, bid_price_2=9.8, ask_price_1=10.1, venue="SSE")
    c = make_copy(t)
    assert type(c) is TickData and c.owner and c.data_addr == 0 and c.venue == "SSE"
    assert book_levels_equal(c.bid, t.bid) and book_levels_equal(c.ask, t.ask)
    for side in (BID_BOOK, ASK_BOOK):
        assert pointer(address(c) + side) != pointer(address(t) + side)
    assert address_of_book(c.bid) == pointer(address(c) + BID_BOOK)
    c.parse({"bid_price_1": 1.0, "ask_price_3": 11.0})
    c.__dict__["venue"] = "SZSE"
    assert levels(t.bid) == [(9.9, 0.0, 1), (9.8, 0.0, 1)] and t.ask.size == 1 and t.venue == "SSE"
    del t
    gc.collect()
    assert c.bid.size == 2 and c.ask.size == 3


def test_bytes_round_trip_through_the_registry():
    t = tick(bid_price_1=9.9, bid_volume_1=3, bid_orders_1=4, ask_price_2=10.2, total_trade_count=5)
    data = t.to_bytes()
    assert len(data) == 62 + 9 + 112 + 2 * 19 + 24 * (1 + 2)
    back = MarketData.from_bytes(data)
    assert type(back) is TickData and back.owner and back.data_addr == 0
    assert back.to_bytes() == data
    assert book_levels_equal(back.bid, t.bid) and book_levels_equal(back.ask, t.ask)
    assert type(TickDataLite.from_bytes(data)) is TickData  # the registry picks the class
    assert type(TickData.from_bytes(lite().to_bytes())) is TickDataLite


def test_a_decoded_tick_frees_its_books_with_itself_and_only_then(pooled):
    back = MarketData.from_bytes(tick(bid_price_1=9.9, ask_price_1=10.1).to_bytes())
    record, bid_book, ask_book = address(back), pointer(address(back) + BID_BOOK), pointer(address(back) + ASK_BOOK)
    kept = back.bid
    del back
    gc.collect()
    assert freed(record) and freed(ask_book) and alive(bid_book)
    assert kept.at_level(0) == (9.9, 0.0, 1)  # a book outlives its tick with whoever holds it
    del kept
    assert freed(bid_book)


def test_a_borrowed_wrapper_frees_nothing(pooled):
    t = tick(bid_price_1=9.9, ask_price_1=10.1)
    for _ in range(3):
        w = MarketData.from_ptr(t.data_addr)
        assert type(w) is TickData and not w.owner and w.data_addr == 0
        assert (w.bid.direction, w.ask.direction) == (2, 0) and w.best_bid_price == 9.9
        w.parse({"bid_price_2": 9.8})  # writes the borrowed books
        del w
        gc.collect()
    assert alive(address(t)) and alive(pointer(address(t) + BID_BOOK)) and t.bid.size == 2


def test_the_registry_wraps_light_ticks():
    t = lite()
    w = MarketData.from_ptr(t.data_addr)
    assert type(w) is TickDataLite and not w.owner and w.to_bytes() == t.to_bytes()


def test_pickling_round_trips():
    t = tick(bid_price_1=9.9, bid_volume_1=1.0, ask_price_1=10.1, ask_price_5=10.5, venue="SSE")
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is TickData and back.venue == "SSE" and back.owner
    assert book_levels_equal(back.bid, t.bid) and book_levels_equal(back.ask, t.ask)
    assert back.session_datetime.__class__ is t.session_datetime.__class__
    light = pickle.loads(pickle.dumps(t.lite(copy=False)))
    assert type(light) is TickData  # a view of a full tick pickles as the full tick
    light = pickle.loads(pickle.dumps(t.lite()))
    assert type(light) is TickDataLite and light.bid_price == 9.9


# ---- memory over many ticks ----

def test_memory_stays_flat_over_many_ticks(soak):
    done = soak("soak_quote.py", 30000, 4)
    assert done.returncode == 0, done.stdout + done.stderr
