"""The bar module: BarData and DailyBar, their record, the bar registry slot and the module's start-up."""
import copy
import ctypes
import datetime
import importlib
import importlib.util
import itertools
import math
import os
import pickle
import struct

import pytest

from memview import AP_HEADER, capsule_pointer, pointer

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
bars = importlib.import_module("tramsel.base.c_feedcore.c_bars")
memproto = importlib.import_module("tramsel.base.c_memproto")
tradehours = importlib.import_module("tramsel.exchange_profile.c_tradehours")

MarketData, BarData, DailyBar = core.MarketData, bars.BarData, bars.DailyBar
T = 1_700_000_000.0
D = datetime.date(2024, 1, 2)
AP_MAGIC, AP_DEALLOC_MAGIC = 0xCFBBBBFC, 0xDEADDEAD


class SubBar(BarData):
    """Constructed through the class's tp_init, where BarData itself takes its fast call."""


class SubDaily(DailyBar):
    pass


def bar(cls=BarData, **kw):
    args = dict(ticker="600000.SH", timestamp=T + 60, high_price=2, low_price=1, open_price=1.5, close_price=1.8,
                start_timestamp=T)
    args.update(kw)
    return cls(**args)


def daily(cls=DailyBar, **kw):
    args = dict(ticker="ABC", market_date=D, high_price=11, low_price=9, open_price=10, close_price=10.5)
    args.update(kw)
    return cls(**args)


def magic(payload):
    return ctypes.c_uint64.from_address(payload - AP_HEADER + 48).value


def set_double(obj, offset, value):
    ctypes.c_double.from_address(int(obj.address, 16) + offset).value = value


# ---- the record ----

def test_record_layout_and_bytes():
    b = bar(timestamp=T, bar_span=90, volume=100, notional=1050, trade_count=2**64 - 1, high_price=3.5)
    a = b.data_addr
    assert a == int(b.address, 16) and b.owner is True
    assert ctypes.c_int32.from_address(a).value == 40 and b.dtype is core.DataType.DTYPE_BAR
    assert struct.unpack("<7dQ", ctypes.string_at(a + 72, 64)) == (90.0, 3.5, 1.0, 1.5, 1.8, 100.0, 1050.0, 2**64 - 1)
    assert b.price == b.market_price == 1.8
    data = b.to_bytes()
    assert len(data) == 126 + len("600000.SH") and data[0] == 40 and data[-64:] == ctypes.string_at(a + 72, 64)


# ---- BarData: construction and derived values ----

@pytest.mark.parametrize("cls", [BarData, SubBar])
def test_minute_bar_from_start_timestamp(cls):
    b = bar(cls, source="feed")
    assert (b.ticker, b.timestamp, b.high_price, b.low_price, b.open_price, b.close_price) == (
        "600000.SH", T + 60, 2.0, 1.0, 1.5, 1.8)
    assert (b.bar_span_seconds, b.bar_span, b.bar_type, b.start_timestamp) == (
        60.0, datetime.timedelta(minutes=1), "Minute", T)
    assert (b.volume, b.notional, b.trade_count) == (0.0, 0.0, 0) and type(b.trade_count) is int
    assert math.isnan(b.vwap)
    assert b.source == "feed" and b.__dict__ == {"source": "feed"}
    assert type(b) is cls and b.data_addr == int(b.address, 16)


@pytest.mark.parametrize(
    "span, seconds, kind",
    [
        (datetime.timedelta(minutes=5), 300.0, "Minute-Plus"),
        (3600, 3600.0, "Hourly"),
        (datetime.timedelta(hours=2), 7200.0, "Hourly-Plus"),
        (30, 30.0, "Sub-Minute"),
        (60, 60.0, "Minute"),
        (60.5, 60.5, "Minute-Plus"),
        (0, 0.0, "Sub-Minute"),
        (-5, -5.0, "Sub-Minute"),
        (datetime.timedelta(microseconds=1), 1e-6, "Sub-Minute"),
        (datetime.timedelta(days=-1, microseconds=3), -86399.999997, "Sub-Minute"),
        (datetime.timedelta(days=900_000_000), 900_000_000 * 86400.0, "Hourly-Plus"),
        (float("nan"), float("nan"), "Sub-Minute"),
    ],
)
def test_spans_and_their_kinds(span, seconds, kind):
    b = bar(timestamp=T, bar_span=span, start_timestamp=12345.0)  # a given span wins over start_timestamp
    assert b.bar_type == kind
    if math.isnan(seconds):
        assert math.isnan(b.bar_span_seconds) and math.isnan(b.start_timestamp)
    else:
        assert b.bar_span_seconds == seconds and b.start_timestamp == T - seconds


def test_a_timedelta_subclass_is_asked_for_its_total_seconds():
    class Span(datetime.timedelta):
        def total_seconds(self):
            return 42

    assert bar(bar_span=Span(seconds=1)).bar_span_seconds == 42.0


def test_start_timestamp_after_the_end_gives_a_negative_span():
    b = bar(timestamp=T, start_timestamp=T + 30)
    assert (b.bar_span_seconds, b.bar_type, b.start_timestamp) == (-30.0, "Sub-Minute", T + 30)


@pytest.mark.parametrize("seconds", [60, 0.1, -0.1, 1.5, 1e-7, 2.0**31, -(2.0**31) - 1, 1e12, 1e15, float("nan"),
                                     float("inf")])
def test_bar_span_is_the_timedelta_of_its_seconds(seconds):
    b = bar(bar_span=seconds)
    try:
        expected = datetime.timedelta(seconds=seconds)
    except (OverflowError, ValueError) as error:
        with pytest.raises(type(error)) as info:
            b.bar_span
        assert str(info.value) == str(error)
    else:
        assert b.bar_span == expected


@pytest.mark.parametrize("volume, notional, expected", [(0, 5, math.nan), (-1, 5, math.nan), (100, 1050, 10.5),
                                                        (math.nan, 1, math.nan)])
def test_vwap(volume, notional, expected):
    vwap = bar(volume=volume, notional=notional).vwap
    assert vwap == expected or (math.isnan(vwap) and math.isnan(expected))


def test_bar_times_use_the_current_profile():
    b = bar(timestamp=T + 120, bar_span=120)
    try:
        for profile in (tradehours.PROFILE_DEFAULT, tradehours.PROFILE_CN):
            tradehours.use_profile(profile)
            zone = profile.time_zone
            assert b.bar_end_time == datetime.datetime.fromtimestamp(T + 120, zone)
            assert b.bar_end_time.tzinfo is zone
            assert b.bar_start_time == datetime.datetime.fromtimestamp(T, zone)
    finally:
        tradehours.use_profile(tradehours.PROFILE_DEFAULT)


def test_properties_are_read_only():
    b = bar()
    for name in ("high_price", "trade_count", "bar_span", "bar_type", "vwap"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)


CONSTRUCTOR_ERRORS = [
    (dict(args=("A",)), TypeError, "__init__() takes exactly 0 positional arguments (1 given)"),
    (dict(only={}), TypeError, "__init__() needs keyword-only argument ticker"),
    (dict(only={"ticker": "A"}), TypeError, "__init__() needs keyword-only argument timestamp"),
    (dict(drop="close_price"), TypeError, "__init__() needs keyword-only argument close_price"),
    (dict(drop="high_price", low_price="x"), TypeError, "__init__() needs keyword-only argument high_price"),
    (dict(low_price="x"), TypeError, "must be real number, not str"),
    (dict(timestamp="x", ticker=1), TypeError, "must be real number, not str"),  # numbers before the ticker
    (dict(trade_count=-1), OverflowError, "can't convert negative value to uint64_t"),
    (dict(trade_count=2**64), OverflowError, None),
    (dict(trade_count="7"), TypeError, "an integer is required"),
    (dict(start_timestamp="x"), TypeError, "must be real number, not str"),
    (dict(ticker=b"A"), TypeError, "Argument 'ticker' has incorrect type (expected str, got bytes)"),
    (dict(ticker=type("S", (str,), {})("A")), TypeError, "Argument 'ticker' has incorrect type (expected str, got S)"),
    (dict(ticker=None), TypeError, None),
    (dict(ticker=None, start_timestamp=0), TypeError, None),  # the text conversion comes before the span
    (dict(start_timestamp=None), TypeError, "must be real number, not NoneType"),
    (dict(drop="start_timestamp"), ValueError, "Must assign either start_timestamp or bar_span or both."),
    (dict(start_timestamp=0), ValueError, "Must assign either start_timestamp or bar_span or both."),
    (dict(bar_span="x"), TypeError, "must be real number, not str"),
    (dict(timestamp=math.nan), ValueError, None),  # the trading-hours conversion's own error
]


def call_with(cls, spec, base):
    kw = dict(base)
    kw.update({k: v for k, v in spec.items() if k not in ("args", "only", "drop")})
    if "only" in spec:
        kw = spec["only"]
    kw.pop(spec.get("drop"), None)
    return cls(*spec.get("args", ()), **kw)


BAR_ARGS = dict(ticker="A", timestamp=T, high_price=2, low_price=1, open_price=1.5, close_price=1.8, start_timestamp=1)


def test_a_failed_constructor_changes_nothing():
    fresh = BarData.__new__(BarData)
    with pytest.raises(ValueError):
        fresh.__init__(ticker="A", timestamp=T, high_price=2, low_price=1, open_price=1.5, close_price=1.8)
    assert repr(fresh) == "<BarData>(Uninitialized)" and fresh.owner is False and fresh.data_addr == 0
    b = bar()
    before = (b.address, b.to_bytes())
    with pytest.raises(ValueError):
        b.__init__(ticker="B", timestamp=T, high_price=2, low_price=1, open_price=1.5, close_price=1.8)
    assert (b.address, b.to_bytes()) == before


def test_running_the_constructor_again_refills_the_record_owned_before():
    with memproto.MD_FREELIST:  # pooled blocks stay readable after they are freed
        b = bar()
        old = b.data_addr
        b.__init__(ticker="B", timestamp=T, high_price=5, low_price=4, open_price=4, close_price=5, bar_span=60)
        assert b.data_addr == old and magic(old) == AP_MAGIC
        assert (b.ticker, b.high_price, b.owner) == ("B", 5.0, True)


# ---- item access ----

def test_item_access_reads_and_writes_the_record():
    b = bar(volume=3, trade_count=4)
    borrowed = MarketData.from_ptr(b.data_addr)
    assert [b[k] for k in ("high_price", "low_price", "open_price", "close_price", "volume", "notional",
                           "trade_count")] == [2.0, 1.0, 1.5, 1.8, 3.0, 0.0, 4]
    b["volume"] = 5
    b["trade_count"] = 7.9  # through the integer conversion, like the constructor
    borrowed["close_price"] = 9
    assert (b["volume"], b.volume, b["trade_count"], b.close_price, b.price) == (5.0, 5.0, 7, 9.0, 9.0)
    assert type(b["volume"]) is float and type(b["trade_count"]) is int
    key = "".join(["open", "_price"])  # a key that is not the interned name
    assert b[key] == 1.5


def test_a_value_that_does_not_convert_leaves_the_record_unchanged():
    b = bar(trade_count=4)
    before = b.to_bytes()
    with pytest.raises(TypeError, match="must be real number, not str"):
        b["volume"] = "x"
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        b["trade_count"] = -1
    assert b.to_bytes() == before


@pytest.mark.parametrize("key", ["high_price", "trade_count"])
def test_a_value_whose_conversion_replaces_the_record_is_written_to_the_new_record(key):
    b = bar()
    others = []

    class Rebuilds:
        def __float__(self):
            b.__init__(ticker="X", timestamp=T + 60, high_price=3, low_price=1, open_price=1, close_price=1,
                       start_timestamp=T)
            others.append(bar())  # takes the block of the record just freed
            return 8.0

        __int__ = __index__ = lambda self: int(self.__float__())

    b[key] = Rebuilds()
    assert b[key] == 8 and b.ticker == "X"
    assert others[0].to_bytes() == bar().to_bytes()


@pytest.mark.parametrize(
    "action, exc, message",
    [
        (lambda b: b["price"], KeyError, "Can not get price value."),
        (lambda b: b[None], KeyError, "Can not get None value."),
        (lambda b: b.__setitem__(None, 1), KeyError, "Can not set None to the value 1."),
        (lambda b: b.__setitem__("ticker", 1.5), KeyError, "Can not set ticker to the value 1.5."),
        (lambda b: b[0], TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda b: list(b), TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda b: b.__setitem__(b"volume", 1), TypeError,
         "Argument 'key' has incorrect type (expected str, got bytes)"),
        (lambda b: b.__delitem__("volume"), NotImplementedError,
         "Subscript deletion not supported by tramsel.base.c_feedcore.c_bars.{}"),
        (lambda b: b.__delitem__(0), NotImplementedError,
         "Subscript deletion not supported by tramsel.base.c_feedcore.c_bars.{}"),
    ],
)
@pytest.mark.parametrize("make", [bar, daily])
def test_item_access_errors(make, action, exc, message):
    b = make()
    with pytest.raises(exc) as info:
        action(b)
    assert info.value.args[0] == message.format(type(b).__name__)


# ---- objects without a record ----

@pytest.mark.parametrize("cls", [BarData, DailyBar])
def test_no_record_raises_instead_of_reading(cls):
    empty = cls.__new__(cls)
    assert repr(empty) == f"<{cls.__name__}>(Uninitialized)"
    assert (empty.owner, empty.data_addr, empty.price, empty.to_bytes()) == (False, 0, 0.0, b"")
    names = ["high_price", "trade_count", "start_timestamp", "bar_span_seconds", "bar_span", "vwap", "bar_type",
             "bar_end_time", "bar_start_time", "market_time"] + (["market_date"] if cls is DailyBar else [])
    for name in names:
        with pytest.raises(RuntimeError, match=f"^tramsel.base.c_feedcore.c_bars.{cls.__name__} object has no record$"):
            getattr(empty, name)
    with pytest.raises(RuntimeError, match="has no record"):
        empty["volume"]
    with pytest.raises(RuntimeError, match="has no record"):
        empty["volume"] = 1


# ---- text form ----

def test_bar_text_form():
    b = bar(close_price=math.nan)
    when = b.market_time.strftime("%Y-%m-%d %H:%M:%S")
    assert repr(b) == f"<BarData>([{when}] 600000.SH, open=1.5, high=2.0, low=1.0, close=nan, volume=0.0)"
    b.ticker = None
    assert repr(b).startswith(f"<BarData>([{when}] None, open=")


def test_text_form_takes_values_and_name_from_the_subclass():
    class Shown(BarData):
        @property
        def volume(self):
            return "many"

    s = bar(Shown)
    assert repr(s).startswith("<Shown>([") and repr(s).endswith(", volume=many)")
    assert repr(Shown.__new__(Shown)) == "<Shown>(Uninitialized)"


# ---- DailyBar ----

@pytest.mark.parametrize("cls", [DailyBar, SubDaily])
def test_daily_bar(cls):
    d = daily(cls)
    assert (d.timestamp, d.bar_span_seconds, d.bar_span, d.bar_type) == (20240102.0, 1.0, datetime.timedelta(days=1),
                                                                           "Daily")
    assert d.market_date == d.market_time == d.bar_end_time == D and type(d.market_date) is datetime.date
    assert d.bar_start_time == datetime.date(2024, 1, 1)
    assert (d.volume, d.start_timestamp, d.price) == (0.0, 20240101.0, 10.5)
    assert repr(d) == f"<{cls.__name__}>([2024-01-02] ABC, open=10.0, high=11.0, low=9.0, close=10.5, volume=0.0)"


def test_daily_bar_of_several_days():
    d = daily(bar_span=5, volume=7)
    assert (d.bar_type, d.bar_span, d.bar_start_time) == ("Daily-Plus", datetime.timedelta(days=5),
                                                          datetime.date(2023, 12, 28))
    assert repr(d) == "<DailyBar>([2024-01-02] ABC, span=5d, open=10.0, high=11.0, low=9.0, close=10.5, volume=7.0)"


@pytest.mark.parametrize("days, shown", [(0, "0d"), (-3, "-3d")])
def test_daily_bar_spans_below_one_day(days, shown):
    d = daily(bar_span=days)
    with pytest.raises(ValueError) as info:
        d.bar_type
    assert str(info.value) == f"Invalid bar_span for DailyBar! Expect an int greater or equal to 1, got {float(days)}."
    assert f"ABC, span={shown}, open=" in repr(d)
    assert d.bar_start_time == D - datetime.timedelta(days=days)


@pytest.mark.parametrize("span, kind, piece", [(1.5, "Daily-Plus", "ABC, open="), (math.nan, None, "span=nand"),
                                               (2.0**70, "Daily-Plus", "span=1.1805916207174113e+21d")])
def test_record_spans_the_constructor_cannot_make(span, kind, piece):
    d = daily()
    set_double(d, 72, span)
    assert piece in repr(d)
    if kind:
        assert d.bar_type == kind
    else:
        with pytest.raises(ValueError, match="got nan.$"):
            d.bar_type


def test_a_datetime_or_a_date_subclass_gives_the_same_bar():
    class Day(datetime.date):
        pass

    plain = daily().to_bytes()
    assert daily(market_date=datetime.datetime(2024, 1, 2, 15, 30)).to_bytes() == plain
    assert daily(market_date=Day(2024, 1, 2)).to_bytes() == plain


def test_extra_keywords_of_a_daily_bar():
    d = daily(start_timestamp=5.0, note="x")
    assert (d.bar_span_seconds, d.note, d.__dict__) == (1.0, "x", {"note": "x"})
    with pytest.raises(TypeError) as info:
        daily(timestamp=1.0)
    assert str(info.value) == "function() got multiple values for keyword argument 'timestamp'"
    with pytest.raises(TypeError, match="must be real number, not str"):  # converted as BarData would, then unused
        daily(start_timestamp="x")


DAILY_ARGS = dict(ticker="ABC", market_date=D, high_price=11, low_price=9, open_price=10, close_price=10.5)
DAILY_ERRORS = [
    (dict(args=("ABC",)), TypeError, "__init__() takes exactly 0 positional arguments (1 given)"),
    (dict(only={}), TypeError, "__init__() needs keyword-only argument ticker"),
    (dict(drop="market_date"), TypeError, "__init__() needs keyword-only argument market_date"),
    (dict(drop="close_price"), TypeError, "__init__() needs keyword-only argument close_price"),
    (dict(high_price="x"), TypeError, "must be real number, not str"),
    (dict(trade_count=-1), OverflowError, "can't convert negative value to uint64_t"),
    (dict(bar_span="2"), TypeError, "an integer is required"),
    (dict(bar_span=2**31), OverflowError, None),
    (dict(ticker=1, market_date=1), TypeError, "Argument 'ticker' has incorrect type (expected str, got int)"),
    (dict(market_date="2024-01-02"), TypeError,
     "Argument 'market_date' has incorrect type (expected datetime.date, got str)"),
    (dict(market_date=None), TypeError,
     "Argument 'market_date' has incorrect type (expected datetime.date, got NoneType)"),
    (dict(ticker=None, market_date=None), TypeError,
     "Argument 'market_date' has incorrect type (expected datetime.date, got NoneType)"),
    (dict(ticker=None), TypeError, None),
]


@pytest.mark.parametrize(
    "cls, base, spec, exc, text",
    [(cls, BAR_ARGS, *case) for cls in (BarData, SubBar) for case in CONSTRUCTOR_ERRORS]
    + [(cls, DAILY_ARGS, *case) for cls in (DailyBar, SubDaily) for case in DAILY_ERRORS],
)
def test_constructor_errors(cls, base, spec, exc, text):
    with pytest.raises(exc) as info:
        call_with(cls, spec, base)
    if text is not None:
        assert str(info.value) == text


def test_a_constructor_between_daily_bar_and_bar_data_is_reached_through_super():
    seen = {}

    class Between(BarData):
        def __init__(self, **kw):
            seen.update(kw)
            super().__init__(**kw)

    class Both(DailyBar, Between):
        pass

    d = daily(Both, volume=2, trade_count=3, bar_span=2, note="n")
    assert seen == dict(ticker="ABC", timestamp=20240102.0, high_price=11.0, low_price=9.0, open_price=10.0,
                        close_price=10.5, volume=2.0, notional=0.0, trade_count=3, bar_span=2, note="n")
    assert (d.bar_type, d.note, d.market_date) == ("Daily-Plus", "n", D)


def test_daily_properties_follow_an_overridden_timestamp():
    class Shifted(DailyBar):
        @property
        def timestamp(self):
            return 20240315.9

    assert daily(Shifted).market_date == datetime.date(2024, 3, 15)


@pytest.mark.parametrize(
    "timestamp, exc, text",
    [
        (50_000_000.0, ValueError, "month must be in 1..12"),
        (20240230.0, ValueError, "day is out of range for month"),
        (-5.0, OverflowError, "can't convert negative value to size_t"),
        (math.nan, ValueError, "cannot convert float NaN to integer"),
    ],
)
def test_a_timestamp_that_is_no_date(timestamp, exc, text):
    d = daily()
    set_double(d, 16, timestamp)
    for name in ("market_date", "market_time", "bar_end_time", "bar_start_time", "__repr__"):
        with pytest.raises(exc) as info:
            getattr(d, name)() if name == "__repr__" else getattr(d, name)
        assert str(info.value) == text


def test_a_unix_time_below_the_daily_limit_comes_back_as_daily_bar():
    b = bar(timestamp=50_000_000.0, bar_span=60)
    back = MarketData.from_bytes(b.to_bytes())
    assert type(back) is DailyBar
    with pytest.raises(ValueError, match="month must be in 1..12"):
        back.market_date


# ---- copies, pickles, bytes and the registry ----

@pytest.mark.parametrize("make, cls", [(bar, BarData), (daily, DailyBar), (lambda: bar(SubBar), BarData),
                                       (lambda: daily(SubDaily), DailyBar)])
@pytest.mark.parametrize("how", ["copy", "pickle", "bytes"])
def test_round_trips_keep_the_class(make, cls, how):
    b = make()
    b.note = "kept"
    back = {"copy": copy.copy, "pickle": lambda x: pickle.loads(pickle.dumps(x)),
            "bytes": lambda x: MarketData.from_bytes(x.to_bytes())}[how](b)
    assert type(back) is cls and back.to_bytes() == b.to_bytes()
    assert repr(back) == repr(b).replace(type(b).__name__, cls.__name__, 1)
    assert back.owner is True and back.data_addr == 0 and back.address != b.address
    assert back.__dict__ == ({} if how == "bytes" else {"note": "kept"})


@pytest.mark.parametrize("timestamp, cls", [(99_999_999.99, DailyBar), (100_000_000.0, BarData), (math.nan, BarData),
                                            (-1.0, DailyBar), (T, BarData)])
def test_the_registry_chooses_by_timestamp(timestamp, cls):
    b = bar(bar_span=60)
    set_double(b, 16, timestamp)
    wrapper = MarketData.from_ptr(b.data_addr)
    assert type(wrapper) is cls
    assert (wrapper.owner, wrapper.data_addr, wrapper.__dict__, wrapper.address) == (False, 0, {}, b.address)


def test_borrowed_wrappers_leave_the_record_and_owned_ones_free_it():
    with memproto.MD_FREELIST:
        b = bar()
        wrapper = MarketData.from_ptr(b.data_addr)
        del wrapper
        assert magic(b.data_addr) == AP_MAGIC and b.close_price == 1.8
        owned = MarketData.from_bytes(b.to_bytes())
        addr = int(owned.address, 16)
        assert magic(addr) == AP_MAGIC
        del owned
        assert magic(addr) == AP_DEALLOC_MAGIC


# ---- the module ----

def test_module_and_classes():
    assert bars.__test__ == {} and not hasattr(bars, "__pyx_capi__")
    assert DailyBar.__mro__ == (DailyBar, BarData, MarketData, object)
    assert BarData.__basicsize__ == DailyBar.__basicsize__ == 56
    assert BarData.__doc__.startswith(
        "BarData(str ticker, *, double timestamp, double high_price, double low_price, double open_price, "
        "double close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, "
        "double start_timestamp=0., bar_span=None, **kwargs)\n")
    assert DailyBar.__doc__.startswith(
        "DailyBar(str ticker, *, date market_date, double high_price, double low_price, double open_price, "
        "double close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, int bar_span=1, "
        "**kwargs)\n")
    table = lambda cls: [pointer(capsule_pointer(cls.__pyx_vtable__) + 8 * i) for i in range(5)]  # noqa: E731
    assert table(BarData) == table(DailyBar) == table(MarketData)
    assert capsule_pointer(BarData.__pyx_vtable__) != capsule_pointer(DailyBar.__pyx_vtable__)


def test_constructors_replaced_from_python_are_the_ones_that_run(python_subprocess):
    proc = python_subprocess(
        "import datetime\n"
        "from tramsel.base.c_feedcore.c_bars import BarData, DailyBar\n"
        "seen = []\n"
        "own = BarData.__init__\n"
        "def init(self, **kw):\n    seen.append(sorted(kw))\n    own(self, **kw)\n"
        "BarData.__init__ = init\n"
        "b = BarData(ticker='A', timestamp=1e9, high_price=2, low_price=1, open_price=1, close_price=2, bar_span=60)\n"
        "d = DailyBar(ticker='A', market_date=datetime.date(2024, 1, 2), high_price=2, low_price=1, open_price=1,\n"
        "             close_price=2, note='n')\n"
        "print(len(seen), seen[1], b.bar_span_seconds, d.timestamp, d.note)\n"
    )
    assert proc.stdout.split("\n")[0] == (
        "2 ['bar_span', 'close_price', 'high_price', 'low_price', 'note', 'notional', 'open_price', 'ticker', "
        "'timestamp', 'trade_count', 'volume'] 60.0 20240102.0 n"), proc.stderr


def test_reimport_keeps_the_first_module():
    spec = importlib.util.find_spec(bars.__name__)
    again = importlib.util.module_from_spec(spec)
    assert again is bars
    spec.loader.exec_module(again)
    assert again.BarData is BarData


SLOTS = ["bar_from_header", "instruction_from_header", "internal_from_header", "order_from_header",
         "report_from_header", "tick_from_header", "tick_lite_from_header", "transaction_from_header"]
OWN_SLOTS = {
    "c_trades": {"transaction_from_header", "order_from_header"},
    "c_quote": {"tick_from_header", "tick_lite_from_header"},
    "c_bars": {"bar_from_header"},
    "c_auxrec": {"internal_from_header"},
}
IMPORT_ORDER_PROBE = """
import ctypes, sys
sys.path.insert(0, {tests!r})
from memview import capsule_pointer, pointer
slots, own = {slots!r}, {own!r}
package = "tramsel.base.c_feedcore."
seen = {{}}
for short in {order!r}:
    __import__(package + short)
    core = sys.modules[package + "c_feedcore"]
    values = {{s: pointer(capsule_pointer(core.__pyx_capi__[s])) for s in slots}}
    loaded = [m for m in own if package + m in sys.modules]
    expected = set().union(*(own[m] for m in loaded))
    filled = {{s for s, v in values.items() if v}}
    assert filled == expected, (short, filled, expected)
    for s, v in seen.items():
        assert values[s] == v, ("slot changed", s)
    seen.update({{s: v for s, v in values.items() if v}})
print("ok")
"""


def record_modules():
    names = ["c_bars", "c_auxrec"]
    if importlib.util.find_spec("tramsel.base.c_feedcore.c_quote") is not None:
        names.append("c_quote")
    return names


@pytest.mark.parametrize("order", [("c_feedcore",) + p for p in itertools.permutations(record_modules())]
                         + [p for p in itertools.permutations(record_modules())])
def test_import_orders_fill_only_their_own_slots(python_subprocess, order):
    code = IMPORT_ORDER_PROBE.format(tests=os.path.dirname(__file__), slots=SLOTS, own=OWN_SLOTS, order=order)
    proc = python_subprocess(code)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


@pytest.mark.parametrize("module, slot", [("c_bars", "bar_from_header"), ("c_auxrec", "internal_from_header")])
def test_a_failed_start_up_leaves_the_slot_empty(python_subprocess, module, slot):
    code = (
        "import sys, traceback\nsys.path.insert(0, %r)\nfrom memview import capsule_pointer, pointer\n"
        "import tramsel.base.c_feedcore.c_feedcore as core\n"
        "core.FilterMode = 1\n"
        "try:\n    import tramsel.base.c_feedcore.%s\n"
        "except TypeError as e:\n    print(e)\n    print('init tramsel.base.c_feedcore.%s' in traceback.format_exc())\n"
        "print(pointer(capsule_pointer(core.__pyx_capi__[%r])))\n"
    ) % (os.path.dirname(__file__), module, module, slot)
    proc = python_subprocess(code)
    assert proc.stdout.splitlines() == [
        "tramsel.base.c_feedcore.c_feedcore.FilterMode is not a type object", "True", "0"], proc.stderr
