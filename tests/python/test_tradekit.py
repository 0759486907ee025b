"""Trade records: orders and fill reports built from Python, their side type, and the registry round trips."""
import copy
import math
import pickle
import uuid

import pytest

from tramsel.base.c_feedcore import c_feedcore as core
from tramsel.base.c_feedcore import c_tradekit as tk
from tramsel.base.c_feedcore import c_trades as tr

Side = tr.TransactionSide


def order(**kw):
    args = dict(timestamp=100.0, side=Side.SIDE_LONG_OPEN, volume=10.0, limit_price=10.5)
    args.update(kw)
    return tk.TradeInstruction("AAA", **args)


@pytest.mark.parametrize("side, sign", [(Side.SIDE_SHORT_OPEN, -1), (Side.SIDE_NEUTRAL_OPEN, 0),
                                        (Side.SIDE_LONG_CLOSE, 1), (Side.SIDE_UNKNOWN, 0), (10, 1)])
def test_side_sign_follows_the_direction_bits(side, sign):
    o = order(side=side)
    assert o.side.sign == sign and int(o.side) == int(side) and o.side.name.startswith("SIDE_")


def test_instruction_defaults_and_fields():
    o = order(limit_price=None, order_id=None, extra="kept")
    assert math.isnan(o.limit_price) and isinstance(o.order_id, uuid.UUID)
    assert (o.volume, o.multiplier, o.order_type_int, o.order_state_int) == (10.0, 1.0, 10, 0)
    assert (o.filled_volume, o.filled_notional, o.fee, o.ts_placed, o.ts_canceled, o.ts_filled) == (0.0,) * 6
    assert o.fills == {} and o.extra == "kept" and o.dtype == 51
    o.transaction_count_at_placement = 3  # the instance dictionary takes new attributes
    assert o.__dict__["transaction_count_at_placement"] == 3


@pytest.mark.parametrize("oid", [7, -7, 2**100, "abc", b"\x01\x02", uuid.UUID(int=5)])
def test_any_identifier_kind_is_kept(oid):
    assert order(order_id=oid).order_id == oid


@pytest.mark.parametrize("kw, exc", [(dict(side=77), ValueError), (dict(volume="x"), TypeError),
                                     (dict(order_type=2**40), OverflowError), (dict(timestamp=None), TypeError)])
def test_instruction_bad_arguments(kw, exc):
    with pytest.raises(exc):
        order(**kw)


def test_fresh_objects_have_fills_even_without_the_constructor():
    made = tk.TradeInstruction.__new__(tk.TradeInstruction)
    assert made.fills == {}
    with pytest.raises(RuntimeError):
        made.volume


@pytest.mark.parametrize("how", [copy.copy, lambda o: pickle.loads(pickle.dumps(o)),
                                 lambda o: core.MarketData.from_bytes(o.to_bytes())])
def test_round_trips_keep_class_and_fields(how):
    o = order(order_id="X1")
    r = tk.TradeReport("AAA", timestamp=5.0, price=10.0, volume=3.0, side=Side.SIDE_LONG_OPEN, order_id="X1",
                       multiplier=2.0, fee=0.5)
    assert r.notional == 60.0 and isinstance(r.trade_id, uuid.UUID)
    for obj in (o, r):
        again = how(obj)
        assert type(again) is type(obj) and again.order_id == "X1"
    again = how(r)
    assert (again.price, again.volume, again.multiplier, again.fee, again.trade_id) == (10.0, 3.0, 2.0, 0.5, r.trade_id)


def test_trade_data_is_the_base_of_both_record_kinds():
    assert tr.TradeData.__basicsize__ == 56
    assert issubclass(tr.TransactionData, tr.TradeData) and issubclass(tr.OrderData, tr.TradeData)
    t = tr.TransactionData(ticker="AAA", timestamp=1.0, price=2.0, volume=3.0, side=2)
    assert (t.price, t.volume, t.side) == (2.0, 3.0, 2)
