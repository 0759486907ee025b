"""Trade records: orders and fill reports built from Python, their side type, and the registry round trips."""
import copy
import math
import os
import pickle
import shutil
import signal
import subprocess
import uuid

import pytest

from tramsel.backtest.c_fillsim import SimMatchEx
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


def test_sides_come_back_as_members_and_unknown_codes_are_refused():
    class Other(int):
        pass

    for given in (Side.SIDE_SHORT_CLOSE, 18, True, Other(18)):
        o = order(side=given, order_id=1)
        assert o.side is Side(int(given)) and o.to_bytes() == order(side=Side(int(given)), order_id=1).to_bytes()
    for code in (7, 31, 32, -1, 2**70):
        with pytest.raises(ValueError):
            order(side=code)


def test_fresh_ids_are_distinct_random_version_4_uuids():
    made = [order(order_id=None).order_id for _ in range(3000)]
    made += [tk.TradeReport("AAA", timestamp=1.0, price=1.0, volume=1.0, side=2, order_id=1).trade_id
             for _ in range(300)]
    assert len(set(made)) == len(made)
    for oid in made:
        assert type(oid) is uuid.UUID and oid.version == 4 and oid.variant == uuid.RFC_4122
        assert oid == uuid.UUID(bytes_le=oid.bytes_le) and oid.is_safe is uuid.SafeUUID.unknown
    # Every bit but the six fixed ones varies.
    varying = 0
    for oid in made:
        varying |= oid.int ^ made[0].int
    assert bin(varying).count("1") == 122


# A forked child that ends normally (a plain exit, not os._exit) so that it removes the shared-memory pages of its
# own string pool on the way out.
FORKED_IDS = r"""
import os, sys
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction

def ids():
    return b"".join(TradeInstruction("AAA", timestamp=1.0, side=2, volume=1.0).order_id.bytes for _ in range(64))

ids()  # random bytes in store when the process forks
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write_end, ids())
    sys.exit(0)
os.close(write_end)
mine = ids()
with os.fdopen(read_end, "rb") as pipe:
    theirs = pipe.read()
assert os.waitpid(pid, 0)[1] == 0
mine, theirs = ({data[i:i + 16] for i in range(0, len(data), 16)} for data in (mine, theirs))
print(len(mine), len(theirs), len(mine & theirs))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_draws_other_ids_than_its_parent(python_subprocess):
    proc = python_subprocess(FORKED_IDS)
    assert proc.returncode == 0 and proc.stdout.split() == ["64", "64", "0"], proc.stdout + proc.stderr


# Stands in for the kernel's generator: the first fill of the pool gets half of what it asked for, and the call
# for the rest is interrupted by a signal (which a system under load can do to large requests).
INTERRUPTING_GETRANDOM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

static int pool_fills, interrupted;

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    if (length == 4096 && pool_fills++ == 0) length = 2048;
    else if (length == 2048 && !interrupted) {
        interrupted = 1;
        raise(SIGUSR1);
        errno = EINTR;
        return -1;
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}
"""

DRAWN_IN_A_SIGNAL_HANDLER = r"""
import signal
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction

def fresh():
    return TradeInstruction("AAA", timestamp=1.0, side=2, volume=1.0).order_id

inner = []
signal.signal(signal.SIGUSR1, lambda *_: inner.extend(fresh() for _ in range(3)))
outer = [fresh() for _ in range(3)]
print(len(inner), len(set(inner) & set(outer)))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1") or not shutil.which("cc"), reason="needs signals and a C compiler")
def test_ids_drawn_by_a_signal_handler_while_the_pool_fills_are_not_handed_out_again(python_subprocess, tmp_path):
    source, shim = tmp_path / "getrandom.c", tmp_path / "getrandom.so"
    source.write_text(INTERRUPTING_GETRANDOM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source)], check=True)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))  # after the sanitizer's runtime
    proc = python_subprocess(DRAWN_IN_A_SIGNAL_HANDLER, {"LD_PRELOAD": preload})
    assert (proc.returncode, proc.stdout) == (0, "3 0\n"), proc.stderr


def test_a_working_order_is_not_constructed_again_and_works_in_one_matcher_only():
    def trade(ticker, volume=5.0):
        return tr.TransactionData(ticker=ticker, timestamp=5.0, price=100.0, volume=volume, side=Side.SIDE_SHORT_ORDER)

    sim, twin, other = SimMatchEx("AAA", seed=1), SimMatchEx("AAA", seed=2), SimMatchEx("BBB", seed=3)
    working = order(order_id=1, timestamp=0.0, limit_price=101.0)
    address = working.data_addr
    sim.launch_order(working)
    with pytest.raises(RuntimeError) as info:
        working.__init__("BBB", timestamp=0.0, side=Side.SIDE_LONG_OPEN, volume=10.0, limit_price=101.0, order_id=2)
    assert str(info.value) == ("tramsel.base.c_feedcore.c_tradekit.TradeInstruction is working in a matcher and "
                               "cannot be initialised again; cancel it first")
    assert (working.order_id, working.ticker, working.volume, working.order_state_int) == (1, "AAA", 10.0, 5)
    with pytest.raises(ValueError) as info:
        twin.launch_order(working)
    assert str(info.value) == f"Invalid instruction {working}, the order is working in another matcher"
    sim(market_data=trade("AAA"))
    twin(market_data=trade("AAA"))
    assert working.filled_volume == 5.0 and len(working.fills) == 1  # one offer of 5 fills 5

    # Once it no longer works, it is constructed again in place: new values, a fresh state, the same memory.
    sim.cancel_order(working)
    working.__init__("BBB", timestamp=0.0, side=Side.SIDE_LONG_OPEN, volume=10.0, limit_price=101.0, order_id=2,
                     note="again")
    assert working.data_addr == address and (working.order_id, working.ticker, working.order_state_int) == (2, "BBB", 0)
    assert working.note == "again" and working.filled_volume == 0.0
    other.launch_order(working)
    sim(market_data=trade("AAA"))
    sim.eod()
    assert working.filled_volume == 0.0 and working.order_state_int == 5  # the first matcher has let it go
    other(market_data=trade("BBB", volume=3.0))
    assert working.filled_volume == 3.0
    # An object that does not own its record (a wrapper) gets one of its own instead, also over a working one.
    borrowed = core.MarketData.from_ptr(working.data_addr)
    borrowed.__init__("AAA", timestamp=0.0, side=Side.SIDE_SHORT_OPEN, volume=1.0, order_id=4)
    assert borrowed.owner and borrowed.data_addr != address and working.order_id == 2


def test_subclasses_take_the_generic_call_and_both_calls_give_the_same_errors():
    class Tagged(tk.TradeInstruction):
        def __init__(self, *args, tag, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

    o = Tagged("AAA", timestamp=1.0, side=2, volume=3.0, tag="t", order_id=9)
    assert (o.tag, o.order_id, o.volume, type(o)) == ("t", 9, 3.0, Tagged)
    for cls in (tk.TradeInstruction, Tagged):
        with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
            cls("AAA", 1.0, side=2, volume=3.0, tag="t")
        with pytest.raises(TypeError, match="needs keyword-only argument volume"):
            cls("AAA", timestamp=1.0, side=2, tag="t")
