"""Records: order ids given as integer-like values, loops over a tick's book whose body builds the tick again,
switches of an object's class between record kinds, and classes that would mix kinds."""
import copyreg
import datetime

import numpy as np
import pytest

from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore import c_bars as bars
from tramsel.base.c_feedcore import c_feedcore as core
from tramsel.base.c_feedcore import c_quote as quote
from tramsel.base.c_feedcore import c_tradekit as tk
from tramsel.base.c_feedcore import c_trades as tr

Side = tr.TransactionSide


def order(**kw):
    args = dict(timestamp=100.0, side=Side.SIDE_LONG_OPEN, volume=10.0, limit_price=10.5)
    args.update(kw)
    return tk.TradeInstruction("AAA", **args)


def report(**kw):
    args = dict(timestamp=100.0, price=10.0, volume=1.0, side=Side.SIDE_LONG_OPEN, order_id=1, trade_id=2)
    args.update(kw)
    return tk.TradeReport("AAA", **args)


# ---- order ids ----

class Ticket:
    """Integer-like without being an int."""

    def __init__(self, number):
        self.number = number

    def __index__(self):
        return self.number


INTEGER_LIKE = [(np.int64(1), 1), (np.int32(-5), -5), (np.uint64(2**64 - 1), 2**64 - 1), (np.array(7), 7),
                (Ticket(2**100), 2**100)]


@pytest.mark.parametrize("value, number", INTEGER_LIKE, ids=[type(v).__name__ for v, _ in INTEGER_LIKE])
def test_an_integer_like_id_is_stored_as_its_int(value, number):
    o, r = order(order_id=value), report(order_id=value, trade_id=value)
    for stored in (o.order_id, r.order_id, r.trade_id):
        assert type(stored) is int and stored == number
    assert o.to_bytes() == order(order_id=number).to_bytes()
    assert r.to_bytes() == report(order_id=number, trade_id=number).to_bytes()


@pytest.mark.parametrize("value", [1.5, np.float64(2.0), [1], bytearray(b"x"), object()],
                         ids=lambda v: type(v).__name__)
def test_an_id_that_cannot_be_stored_is_refused_naming_its_type(value):
    makers = [("order_id", lambda v: order(order_id=v)), ("order_id", lambda v: report(order_id=v)),
              ("trade_id", lambda v: report(trade_id=v))]
    for name, make in makers:
        with pytest.raises(TypeError) as info:
            make(value)
        assert str(info.value).startswith(f"{name} must be None, an int, a str, bytes or a uuid.UUID, not '")
        assert type(value).__name__ in str(info.value)
    # An object constructed again keeps what it had.
    kept = order(order_id=5)
    with pytest.raises(TypeError):
        kept.__init__("BBB", timestamp=1.0, side=Side.SIDE_SHORT_OPEN, volume=1.0, order_id=value)
    assert (kept.order_id, kept.ticker, kept.volume) == (5, "AAA", 10.0)


@pytest.mark.parametrize("value, error, text", [
    (np.array([1, 2]), TypeError, "only integer scalar arrays"),
    (Ticket(2**128), ValueError, f"Integer ID {2**128} is too large"),
    (Ticket("1"), TypeError, "__index__ returned non-int"),
], ids=["array", "too large", "bad __index__"])
def test_an_integer_like_id_that_fails_its_conversion_raises_that_error(value, error, text):
    with pytest.raises(error, match=text):
        order(order_id=value)


def test_orders_with_ids_from_a_numpy_column_launch_and_a_repeated_id_is_refused_by_its_id():
    ids = np.arange(1, 3, dtype=np.int64)
    sim = SimMatchEx("AAA", seed=1)
    for oid in ids:
        sim.launch_order(order(order_id=oid))
    assert sorted(sim.working) == [1, 2]
    again = order(order_id=ids[0])
    with pytest.raises(ValueError, match=r"order_id=1\), OrderId already in working or history$"):
        sim.launch_order(again)


# ---- a loop over a tick's book ----

def test_a_loop_over_a_book_whose_body_builds_the_tick_again_goes_on_from_where_it_was():
    row = dict(ticker="A", timestamp=1.0, last_price=1.0, bid_price_1=3.0, bid_price_2=2.0, bid_price_3=1.0)
    t = quote.TickData(**row)
    book, seen = t.bid, []
    for level in t.bid:
        seen.append(level)
        if len(seen) > 10:
            break  # a loop that starts over at each refill never ends
        t.__init__(**row)
    assert seen == [(3.0, 0.0, 1), (2.0, 0.0, 1), (1.0, 0.0, 1)] and t.bid is book

    # The refilled levels are the ones read next; a shorter book ends the loop.
    rows = [dict(bid_price_1=30.0, bid_price_2=20.0, bid_price_3=10.0), dict(bid_price_1=300.0)]
    seen = []
    for price, _, _ in t.bid:
        seen.append(price)
        if len(seen) > 10:
            break
        t.__init__(ticker="A", timestamp=1.0, last_price=1.0, **rows[min(len(seen), 2) - 1])
    assert seen == [3.0, 20.0]
    assert list(t.bid) == [(300.0, 0.0, 1)]  # a new loop starts at the top


# ---- switching an object's class ----

def transaction():
    return tr.TransactionData(ticker="A", timestamp=1.0, price=1.0, volume=2.0, side=2)


def order_data():
    return tr.OrderData(ticker="A", timestamp=1.0, price=1.0, volume=2.0, side=2)


def bar():
    return bars.BarData(ticker="A", timestamp=100.0, high_price=2.0, low_price=1.0, open_price=1.0, close_price=2.0,
                        bar_span=60)


def daily():
    return bars.DailyBar(ticker="A", market_date=datetime.date(2024, 1, 2), high_price=2.0, low_price=1.0,
                         open_price=1.0, close_price=2.0)


class OrderDataView(tr.OrderData):
    __slots__ = ()  # the layout of its base, so that Python's own checks let a switch through


class TransactionView(tr.TransactionData):
    __slots__ = ()


class OtherTransactionView(tr.TransactionData):
    __slots__ = ()


SHARED_LAYOUT = [tr.TransactionData, tr.OrderData, bars.BarData, bars.DailyBar, tr.TradeData, core.MarketData,
                 OrderDataView]
VIEWS = {tr.OrderData: OrderDataView}
MAKERS = {tr.TransactionData: transaction, tr.OrderData: order_data, bars.BarData: bar, bars.DailyBar: daily}


@pytest.mark.parametrize("make, to", [(make, to) for cls, make in MAKERS.items() for to in SHARED_LAYOUT
                                      if to not in (cls, VIEWS.get(cls))],
                         ids=lambda v: v.__name__)
def test_a_switch_to_a_class_that_reads_another_kind_of_record_is_refused(make, to):
    obj = make()
    cls, before = type(obj), obj.to_bytes()
    with pytest.raises(TypeError, match=rf"^__class__ assignment: '([\w.]*\.)?{to.__name__}' reads records of "
                                        rf"another kind than '[\w.]*\.{cls.__name__}'"):
        obj.__class__ = to
    assert type(obj) is cls and obj.__class__ is cls and obj.to_bytes() == before


def test_a_switch_within_a_record_class_and_its_subclasses_is_allowed():
    obj = transaction()
    for to in (TransactionView, OtherTransactionView, tr.TransactionData):
        obj.__class__ = to
        assert type(obj) is to and obj.__class__ is to and (obj.volume, obj.price, obj.side) == (2.0, 1.0, 2)
    # What Python itself refuses it still refuses, with its own errors.
    with pytest.raises(TypeError, match="__class__ must be set to a class"):
        obj.__class__ = 1
    with pytest.raises(TypeError, match="can't delete __class__ attribute"):
        del obj.__class__



def internal():
    from tramsel.base.c_feedcore.c_auxrec import InternalData
    return InternalData(ticker="A", timestamp=1.0, code=3)


def record_classes():
    from tramsel.base.c_feedcore.c_auxrec import InternalData
    return [InternalData, tr.TransactionData, tr.OrderData, tr.TradeData, quote.TickDataLite, quote.TickData,
            bars.BarData, bars.DailyBar, tk.TradeReport, tk.TradeInstruction]


class Unchecked:
    """A mixin whose __init_subclass__ passes nothing on: a class that names it first escapes the check that
    refuses a class of two record kinds as it is made."""

    def __init_subclass__(cls, **kwargs):
        pass


def kind_pairs():
    """Pairs of record classes neither of which derives from the other."""
    return [(a, b) for a in record_classes() for b in record_classes()
            if a is not b and not issubclass(a, b) and not issubclass(b, a)]


def mixed_classes(first):
    """Classes that name `first` and another record class as bases, where Python allows it, made past the
    check of class creation."""
    for a, second in kind_pairs():
        if a is not first:
            continue
        try:
            yield type(f"{first.__name__}And{second.__name__}", (Unchecked, first, second), {"__slots__": ()})
        except TypeError:  # layouts that Python itself cannot combine
            pass


@pytest.mark.parametrize("make", [internal, transaction, order_data, bar], ids=lambda v: v.__name__)
def test_a_switch_to_a_class_with_a_second_record_base_is_refused(make):
    obj = make()
    cls, before = type(obj), obj.to_bytes()
    mixed = list(mixed_classes(cls))
    assert mixed  # each kind here shares its layout with some other kind
    for to in mixed:
        with pytest.raises(TypeError, match=r"^__class__ assignment: .* reads records of another kind"):
            obj.__class__ = to
        assert type(obj) is cls and obj.to_bytes() == before


# ---- classes that mix record kinds ----

def refusal(name, first, second, made="cannot create class"):
    return (f"{made} '{name}': it derives from record classes of two kinds, '{first.__module__}.{first.__name__}' "
            f"and '{second.__module__}.{second.__name__}'; a class may derive from one record class and that "
            "class's bases only")


class Plain:
    pass


class Cooperative:
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)


def test_a_class_of_two_record_kinds_is_refused_as_it_is_made():
    """Whatever else the class names, wherever the two kinds sit in its method order."""
    refused = set()
    for first, second in kind_pairs():
        sub_first = type("SubFirst", (first,), {"__slots__": ()})
        sub_second = type("SubSecond", (second,), {"__slots__": ()})
        for bases in [(first, second), (Plain, first, second), (first, Plain, second), (Cooperative, first, second),
                      (sub_first, sub_second), (sub_first, second)]:
            with pytest.raises(TypeError) as info:
                type("Mixed", bases, {"__slots__": ()})
            if "lay-out conflict" in str(info.value):  # Python's own refusal of layouts it cannot combine
                continue
            assert str(info.value) == refusal("Mixed", first, second), bases
            refused.add((first, second))
    from tramsel.base.c_feedcore.c_auxrec import InternalData
    assert {(bars.BarData, quote.TickDataLite), (InternalData, tr.TransactionData), (tr.TransactionData, tr.OrderData),
            (tk.TradeReport, bars.DailyBar)} <= refused


def test_a_class_that_escaped_the_check_makes_no_objects():
    mixed = type("Mixed", (Unchecked, tr.TransactionData, tr.OrderData), {"__slots__": ()})
    text = refusal("Mixed", tr.TransactionData, tr.OrderData, made="cannot create instances of")
    # Every way to an object of the class allocates through its first record class: Python itself refuses the
    # allocation of a base that is not the class's own.
    for make in (lambda: mixed(ticker="A", timestamp=1.0, price=1.0, volume=2.0, side=2), lambda: mixed.__new__(mixed),
                 lambda: tr.TransactionData.__new__(mixed), lambda: copyreg.__newobj__(mixed)):
        with pytest.raises(TypeError) as info:
            make()
        assert str(info.value) == text
    obj = transaction()
    with pytest.raises(TypeError, match="reads records of another kind"):
        obj.__class__ = mixed


def test_classes_of_one_kind_are_made_and_read_their_records():
    """Subclasses, subclasses of subclasses, mixins that are no record classes, a record class named beside its
    own base, and class keywords that go on to a mixin after MarketData."""
    from tramsel.base.c_feedcore.c_auxrec import InternalData

    class Tagged:
        def __init_subclass__(cls, tag=None, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.tag = tag

    class Record(core.MarketData):  # a class of no kind: MarketData is a base of every record class
        pass

    own_bar, other_bar = (type(name, (bars.BarData,), {}) for name in ("OwnBar", "OtherBar"))
    lite = dict(ticker="A", timestamp=1.0, last_price=1.0, bid_price=0.5, bid_volume=1.0, ask_price=1.5,
                ask_volume=2.0)
    bar_args = dict(ticker="A", timestamp=100.0, high_price=2.0, low_price=1.0, open_price=1.0, close_price=2.0,
                    bar_span=60)
    cases = [
        (type("Sub", (quote.TickData,), {}), quote.TickData,
         dict(ticker="A", timestamp=1.0, last_price=1.0, bid_price_1=9.9)),
        (type("SubSub", (type("Sub", (quote.TickDataLite,), {}),), {"__slots__": ()}), quote.TickDataLite, lite),
        (type("PlainFirst", (Plain, bars.BarData), {}), bars.BarData, bar_args),
        (type("PlainLast", (bars.BarData, Plain), {}), bars.BarData, bar_args),
        (type("TwoBars", (own_bar, other_bar), {}), bars.BarData, bar_args),
        (type("RecordFirst", (Record, bars.BarData), {}), bars.BarData, bar_args),
        (type("Tagged", (bars.BarData, Tagged), {}, tag="t"), bars.BarData, bar_args),
        (type("DailyAndBar", (bars.DailyBar, bars.BarData), {}), bars.DailyBar,
         dict(ticker="A", market_date=datetime.date(2024, 1, 2), high_price=2.0, low_price=1.0, open_price=1.0,
              close_price=2.0)),
        (type("Trade", (tr.TransactionData, tr.TradeData), {}), tr.TransactionData,
         dict(ticker="A", timestamp=1.0, price=1.0, volume=2.0, side=2)),
        (type("Cooperating", (Cooperative, InternalData), {}), InternalData, dict(ticker="A", timestamp=1.0, code=3)),
    ]
    for cls, kind, args in cases:
        obj, model = cls(**args), kind(**args)
        assert obj.to_bytes() == model.to_bytes() and obj.price == model.price, cls
    assert cases[6][0].tag == "t"
    with pytest.raises(TypeError, match=r"^Flavoured.__init_subclass__\(\) takes no keyword arguments$"):
        type("Flavoured", (bars.BarData,), {}, flavour=1)
