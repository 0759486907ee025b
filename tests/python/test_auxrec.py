"""The internal-record module: InternalData, its record, the internal registry slot and the module's start-up."""
import copy
import ctypes
import importlib
import importlib.util
import pickle
import struct

import pytest

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
auxrec = importlib.import_module("tramsel.base.c_feedcore.c_auxrec")

MarketData, InternalData = core.MarketData, auxrec.InternalData
T = 1_700_000_000.0


class SubInternal(InternalData):
    """Constructed through the class's tp_init, where InternalData itself takes its fast call."""


def internal(cls=InternalData, **kw):
    args = dict(ticker="ABC", timestamp=T, code=7)
    args.update(kw)
    return cls(**args)


@pytest.mark.parametrize("cls", [InternalData, SubInternal])
def test_internal_record(cls):
    x = internal(cls, source="feed")
    assert (x.ticker, x.timestamp, x.code, x.price, x.market_price) == ("ABC", T, 7, 0.0, 0.0)
    assert x.dtype is core.DataType.DTYPE_INTERNAL and x.topic == "ABC.InternalData"
    assert x.owner is True and x.data_addr == int(x.address, 16)
    assert x.source == "feed" and x.__dict__ == {"source": "feed"}
    when = x.market_time.strftime("%Y-%m-%d %H:%M:%S")
    assert repr(x) == f"<{cls.__name__}>([{when}] ABC, code=7)"
    assert struct.unpack("<iI", ctypes.string_at(x.data_addr, 8)) == (1, 0)
    assert struct.unpack("<II", ctypes.string_at(x.data_addr + 72, 8)) == (7, 0)
    data = x.to_bytes()
    assert len(data) == 70 + 3 and data[0] == 1 and data[-8:] == struct.pack("<II", 7, 0)


@pytest.mark.parametrize("code", [0, 4294967295])
def test_codes_at_the_ends_of_the_range(code):
    assert internal(code=code).code == code


BASE = dict(ticker="ABC", timestamp=T, code=7)
DROP = object()


@pytest.mark.parametrize("cls", [InternalData, SubInternal])
@pytest.mark.parametrize(
    "args, kw, exc, text",
    [
        (("ABC",), {}, TypeError, "__init__() takes exactly 0 positional arguments (1 given)"),
        ((), None, TypeError, "__init__() needs keyword-only argument ticker"),
        ((), dict(code=DROP), TypeError, "__init__() needs keyword-only argument code"),
        ((), dict(timestamp=DROP, code=DROP), TypeError, "__init__() needs keyword-only argument timestamp"),
        ((), dict(code=-1), OverflowError, "can't convert negative value to uint32_t"),
        ((), dict(code=4294967296), OverflowError, None),
        ((), dict(code="7"), TypeError, None),
        ((), dict(timestamp="x"), TypeError, "must be real number, not str"),
        ((), dict(timestamp="x", ticker=1), TypeError, "must be real number, not str"),  # numbers first
        ((), dict(ticker=b"ABC"), TypeError, "Argument 'ticker' has incorrect type (expected str, got bytes)"),
        ((), dict(ticker=None), TypeError, None),
    ],
)
def test_constructor_errors(cls, args, kw, exc, text):
    keywords = {} if kw is None else {k: v for k, v in {**BASE, **kw}.items() if v is not DROP}
    with pytest.raises(exc) as info:
        cls(*args, **keywords)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("how", [copy.copy, lambda x: pickle.loads(pickle.dumps(x)),
                                 lambda x: MarketData.from_bytes(x.to_bytes())])
def test_round_trips_give_internal_data(how):
    x = internal(code=4294967295, note="n")
    back = how(x)
    assert type(back) is InternalData and back.code == 4294967295 and repr(back) == repr(x)
    assert back.owner is True and back.data_addr == 0 and back.address != x.address


def test_the_registry_wraps_the_same_record():
    x = internal()
    wrapper = MarketData.from_ptr(x.data_addr)
    assert type(wrapper) is InternalData
    assert (wrapper.code, wrapper.owner, wrapper.data_addr, wrapper.__dict__, wrapper.address) == (
        7, False, 0, {}, x.address)
    del wrapper
    assert x.code == 7


def test_no_record_raises_instead_of_reading():
    empty = InternalData.__new__(InternalData)
    assert repr(empty) == "<InternalData>(Uninitialized)"
    with pytest.raises(RuntimeError, match="^tramsel.base.c_feedcore.c_auxrec.InternalData object has no record$"):
        empty.code


def test_running_the_constructor_again_refills_the_record():
    x = internal()
    old = x.address
    x.__init__(ticker="XYZ", timestamp=T + 1, code=9)
    assert (x.ticker, x.code, x.owner) == ("XYZ", 9, True) and x.address == old


def test_module_and_class():
    assert auxrec.__test__ == {} and not hasattr(auxrec, "__pyx_capi__")
    assert InternalData.__mro__ == (InternalData, MarketData, object)
    assert InternalData.__basicsize__ == 64
    assert InternalData.__doc__.startswith("InternalData(str ticker, *, double timestamp, uint32_t code, **kwargs)\n")
    with pytest.raises(AttributeError):
        internal().code = 1
    spec = importlib.util.find_spec(auxrec.__name__)
    again = importlib.util.module_from_spec(spec)
    assert again is auxrec
    spec.loader.exec_module(again)
    assert again.InternalData is InternalData
