"""The market data core: start-up exports, MarketData and the registry, the byte format, book depth, CONFIG."""
import contextlib
import copy
import ctypes
import datetime
import gc
import importlib
import importlib.util
import pickle
import struct

import pytest

from memview import capsule_name, capsule_pointer, pointer, protocol_flags

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
trades = importlib.import_module("tramsel.base.c_feedcore.c_trades")
memproto = importlib.import_module("tramsel.base.c_memproto")
strpool = importlib.import_module("tramsel.base.c_strpool")
tradehours = importlib.import_module("tramsel.exchange_profile.c_tradehours")

MarketData = core.MarketData
SLOT_T = "__pyx_t_7tramsel_4base_10c_feedcore_10c_feedcore_c_from_header_func"
CONTEXT_T = "struct __pyx_obj_7tramsel_4base_10c_feedcore_10c_feedcore_BookConfigContext *"


def transaction(ticker="600000.SH", timestamp=1_700_000_000.25, price=10.5, volume=300.0, side=6, **extra):
    return trades.TransactionData(ticker=ticker, timestamp=timestamp, price=price, volume=volume, side=side, **extra)


def depth_variable():
    return ctypes.c_size_t.from_address(capsule_pointer(core.__pyx_capi__["MD_CFG_BOOK_SIZE"]))


def book_size():
    return depth_variable().value


@pytest.fixture(autouse=True)
def start_depth():
    """Some tests leave the depth changed on purpose; every test starts from the start value."""
    depth_variable().value = 10
    yield
    depth_variable().value = 10


# ---- start-up ----

def test_exports_in_published_order_with_their_types():
    capi = core.__pyx_capi__
    assert [(name, capsule_name(c)) for name, c in capi.items()] == [
        ("bar_from_header", SLOT_T),
        ("instruction_from_header", SLOT_T),
        ("internal_from_header", SLOT_T),
        ("order_from_header", SLOT_T),
        ("report_from_header", SLOT_T),
        ("tick_from_header", SLOT_T),
        ("tick_lite_from_header", SLOT_T),
        ("transaction_from_header", SLOT_T),
        ("MD_CFG_BOOK_SIZE", "size_t"),
        ("MD_BOOK10", CONTEXT_T),
        ("MD_BOOK20", CONTEXT_T),
        ("MD_BOOK5", CONTEXT_T),
        ("c_get_long_id", "PyObject *(long_md_id const *)"),
        ("c_get_id", "PyObject *(md_id const *)"),
        ("c_init_buffer", "md_variant *(md_data_type, char const *, double)"),
        ("c_deserialize_buffer", "md_variant const *(char const *)"),
        ("c_set_long_id", "void (long_md_id *, PyObject *)"),
        ("c_set_id", "void (md_id *, PyObject *)"),
    ]


def test_book_contexts_are_the_c_level_variables():
    assert book_size() == 10
    for name in ("MD_BOOK5", "MD_BOOK10", "MD_BOOK20"):
        context = getattr(core, name)
        assert isinstance(context, core.BookConfigContext)
        assert pointer(capsule_pointer(core.__pyx_capi__[name])) == id(context)


def test_module_attributes():
    for name in ("enum", "uuid", "DataType", "BookConfigContext", "MarketData", "FilterMode", "MappingProxyType",
                 "CONFIG", "_RuntimeMarketDataConfig", "RUNTIME_MD_CONFIG", "__pyx_unpickle_BookConfigContext"):
        assert hasattr(core, name), name
    assert core.__test__ == {}
    assert core.RUNTIME_MD_CONFIG.MD_CFG_BOOK_SIZE == 10
    assert core._RuntimeMarketDataConfig.__doc__ == (
        "Property-based accessor for MD_CFG_BOOK_SIZE (may change at runtime)."
    )


def test_reimport_and_re_execution_keep_the_first_module():
    spec = importlib.util.find_spec(core.__name__)
    again = importlib.util.module_from_spec(spec)
    assert again is core
    spec.loader.exec_module(again)
    assert again.MD_BOOK5 is core.MD_BOOK5


def test_a_missing_outside_module_fails_the_import(python_subprocess):
    proc = python_subprocess(
        "import sys\nsys.modules['tramsel.base.c_feedcore.c_feedqueue'] = None\n"
        "import tramsel.base.c_feedcore.c_feedcore\n"
    )
    assert proc.returncode == 1
    assert "init tramsel.base.c_feedcore.c_feedcore" in proc.stderr
    assert "ModuleNotFoundError" in proc.stderr.strip().splitlines()[-1]


def test_data_type():
    DataType = core.DataType
    assert [(m.name, m.value) for m in DataType] == [
        ("DTYPE_UNKNOWN", 0), ("DTYPE_INTERNAL", 1), ("DTYPE_MARKET_DATA", 10), ("DTYPE_TRANSACTION", 20),
        ("DTYPE_ORDER", 30), ("DTYPE_TICK_LITE", 31), ("DTYPE_TICK", 32), ("DTYPE_BAR", 40), ("DTYPE_REPORT", 50),
        ("DTYPE_INSTRUCTION", 51),
    ]
    assert DataType(32) is DataType.DTYPE_TICK
    assert DataType.DTYPE_INSTRUCTION == 51
    with pytest.raises(ValueError):
        DataType(2)


# ---- MarketData without a record ----

def test_market_data_without_record():
    md = MarketData(1, 2, key="ignored")
    assert (md.price, md.market_price, md.address, md.to_bytes(), md.owner, md.data_addr) == (
        0.0, 0.0, None, b"", False, 0)
    assert md.__dict__ == {}
    for name in ("ticker", "timestamp", "dtype", "topic", "market_time", "session_time"):
        with pytest.raises(RuntimeError, match="has no record"):
            getattr(md, name)
    with pytest.raises(RuntimeError, match="has no record"):
        copy.copy(md)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: MarketData.buffer_size(2), ValueError, "Unknown data type 2"),
        (lambda: MarketData.buffer_size(2**31), OverflowError, "value too large to convert to md_data_type"),
        (lambda: MarketData.buffer_size(), TypeError, "buffer_size() takes exactly 1 positional argument (0 given)"),
        (lambda: MarketData().to_bytes(1), TypeError, "to_bytes() takes exactly 0 positional arguments (1 given)"),
        (lambda: MarketData.from_bytes(bytearray(b"x")), TypeError,
         "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        (lambda: MarketData.from_bytes(None), TypeError, "expected bytes, NoneType found"),
        (lambda: MarketData.from_ptr(-1), OverflowError, "can't convert negative value to size_t"),
        (lambda: MarketData.from_ptr(0), ValueError, "from_ptr() needs the address of a live record, got 0"),
    ],
)
def test_class_level_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_buffer_size_of_every_kind():
    sizes = {0: 392, 1: 80, 10: 392, 20: 184, 30: 120, 31: 152, 32: 200, 40: 136, 50: 392, 51: 296}
    assert {code: MarketData.buffer_size(dtype=code) for code in sizes} == sizes


# ---- a record made by a record class ----

def test_constructed_record():
    t = transaction(venue="SSE")
    assert (t.ticker, t.timestamp, t.price, t.market_price, t.volume, t.side) == (
        "600000.SH", 1_700_000_000.25, 10.5, 10.5, 300.0, 6)
    assert t.owner is True and t.data_addr == int(t.address, 16) and t.address == hex(t.data_addr)
    assert t.dtype is core.DataType.DTYPE_TRANSACTION
    assert t.topic == "600000.SH.TransactionData"
    assert t.venue == "SSE" and t.__dict__ == {"venue": "SSE"}
    block = t.data_addr + 24
    assert ctypes.c_uint16.from_address(block + 20).value == 1  # date_flag
    assert ctypes.c_uint32.from_address(t.data_addr + 4).value == 0  # header padding


def test_market_time_takes_the_profile_zone_and_floors_microseconds():
    t = transaction(timestamp=0.0)
    nanosecond = ctypes.c_int32.from_address(t.data_addr + 32)
    for ns, micro in ((999, 0), (1000, 1), (999_999_999, 999_999)):
        nanosecond.value = ns
        assert t.market_time.microsecond == micro
    when = t.market_time
    assert isinstance(when, datetime.datetime) and when.tzinfo is not None
    assert when.replace(microsecond=0).timestamp() == 0.0


def test_session_properties_use_the_trading_hours_classes():
    t = transaction()
    assert type(t.session_time).__name__ == "SessionTime"
    assert type(t.session_date).__name__ == "SessionDate"
    assert type(t.session_datetime).__name__ == "SessionDateTime"


def test_ticker_setter():
    t = transaction()
    t.ticker = "000001.SZ"
    assert t.ticker == "000001.SZ"
    other = transaction(ticker="000001.SZ")
    assert pointer(t.data_addr + 8) == pointer(other.data_addr + 8)  # the same interned text
    t.ticker = None
    assert t.ticker is None and t.topic == "None.TransactionData"
    t.ticker = "000001.SZ"
    with pytest.raises(ValueError, match="contains a NUL character"):
        t.ticker = "AB\x00CD"
    assert t.ticker == "000001.SZ"
    with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected str, got bytes\)$"):
        t.ticker = b"x"
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del t.ticker


def test_exact_bytes_of_a_transaction():
    t = transaction(ticker="IF2412", timestamp=1.5, price=3.25, volume=2.0, side=0x12)
    data = t.to_bytes()
    assert len(data) == 174 + 6
    assert data[0] == 20
    assert struct.unpack_from("<d", data, 1)[0] == 1.5
    assert data[9:57] == ctypes.string_at(t.data_addr + 24, 48)
    assert struct.unpack_from("<I", data, 57)[0] == 6
    assert data[61:68] == b"IF2412\0"
    assert data[68:] == ctypes.string_at(t.data_addr + 72, 112)
    assert struct.unpack_from("<ddi", data, 68) == (3.25, 2.0, 0x12)


def test_bytes_round_trip():
    t = transaction(note="kept in dict only by pickling")
    back = MarketData.from_bytes(t.to_bytes())
    assert type(back) is trades.TransactionData
    assert back.owner is True and back.data_addr == 0
    assert back.to_bytes() == t.to_bytes()
    assert back.__dict__ == {}


def test_truncated_and_corrupt_bytes_are_refused():
    data = transaction().to_bytes()
    for cut in range(len(data)):
        with pytest.raises(ValueError, match="truncated"):
            MarketData.from_bytes(data[:cut])
    corrupt = bytearray(data)
    corrupt[61 + 9] = ord("X")  # overwrite the ticker's terminating NUL
    with pytest.raises(ValueError, match="not NUL-terminated"):
        MarketData.from_bytes(bytes(corrupt))
    for at in (61, 61 + 3, 61 + 8):  # a NUL inside the declared ticker would cut it short
        corrupt = bytearray(data)
        corrupt[at] = 0
        with pytest.raises(ValueError, match="holds a NUL"):
            MarketData.from_bytes(bytes(corrupt))
        with pytest.raises(ValueError, match="holds a NUL"):
            deserialize_buffer(bytes(corrupt))


def header_bytes(code, ticker=b"", payload=b""):
    return bytes([code]) + struct.pack("<d", 0.0) + bytes(48) + struct.pack("<I", len(ticker)) + ticker + b"\0" + payload


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (header_bytes(2, b"A"), MemoryError, "Failed to deserialize market data from bytes"),
        (header_bytes(20, b"", bytes(112)), ValueError, "Deserialized market data has null ticker string"),
        (header_bytes(10, b"A"), NotImplementedError, ""),
        (header_bytes(0, b"A"), NotImplementedError, ""),
    ],
)
def test_decoding_errors(data, exc, text):
    with pytest.raises(exc) as info:
        MarketData.from_bytes(data)
    assert str(info.value) == text


def test_an_empty_slot_names_the_module_to_import(python_subprocess):
    tick = header_bytes(32, b"A", bytes(112) + b"\0\0")
    proc = python_subprocess(
        "import tramsel.base.c_feedcore.c_feedcore as core\n"
        "try:\n    core.MarketData.from_bytes(%r)\nexcept RuntimeError as e:\n    print(e)\n" % tick
    )
    assert "import tramsel.base.c_feedcore.c_quote" in proc.stdout, proc.stderr


RECORD_CLASSES = {
    "TransactionData": lambda t: transaction(ticker=t),
    "TickDataLite": lambda t: importlib.import_module("tramsel.base.c_feedcore.c_quote").TickDataLite(
        ticker=t, timestamp=1.0, last_price=1.0, bid_price=1.0, bid_volume=1.0, ask_price=1.0, ask_volume=1.0),
    "TickData": lambda t: importlib.import_module("tramsel.base.c_feedcore.c_quote").TickData(
        ticker=t, timestamp=1.0, last_price=1.0),
    "BarData": lambda t: importlib.import_module("tramsel.base.c_feedcore.c_bars").BarData(
        ticker=t, timestamp=120.0, high_price=2, low_price=1, open_price=1, close_price=1, start_timestamp=60.0),
    "DailyBar": lambda t: importlib.import_module("tramsel.base.c_feedcore.c_bars").DailyBar(
        ticker=t, market_date=datetime.date(2024, 1, 2), high_price=2, low_price=1, open_price=1, close_price=1),
    "InternalData": lambda t: importlib.import_module("tramsel.base.c_feedcore.c_auxrec").InternalData(
        ticker=t, timestamp=1.0, code=1),
}


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_constructors_refuse_a_ticker_with_a_nul_inside(name):
    make = RECORD_CLASSES[name]
    for ticker in ("AB\x00CD", "\x00", "AB\x00"):
        with pytest.raises(ValueError, match="contains a NUL character"):
            make(ticker)
    assert make("AB-CD").ticker == "AB-CD"


@pytest.mark.parametrize("ticker", [None, ""])
def test_a_record_without_a_ticker_is_not_written(ticker):
    t = transaction()
    t.ticker = ticker
    for write in (t.to_bytes, lambda: pickle.dumps(t), lambda: copy.deepcopy(t)):
        with pytest.raises(ValueError, match="^TransactionData without a ticker cannot be written as bytes$"):
            write()
    assert MarketData().to_bytes() == b""  # no record at all still gives empty bytes


def test_pickle_round_trip():
    t = transaction(venue="SSE")
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is trades.TransactionData
    assert (back.ticker, back.price, back.volume, back.side, back.venue) == ("600000.SH", 10.5, 300.0, 6, "SSE")
    assert back.owner is True and back.data_addr == 0
    assert back.to_bytes() == t.to_bytes()


def test_copy_is_a_new_record_with_the_same_bytes():
    t = transaction(venue="SSE")
    c = copy.copy(t)
    assert c.address != t.address and c.to_bytes() == t.to_bytes()
    assert c.owner is True and c.data_addr == 0
    assert c.__dict__ == t.__dict__ and c.__dict__ is not t.__dict__


# Records make their instance dictionary on first use; every way of reaching it must find one of its own.
def made_by(how, owners):
    t = transaction()
    owners.append(t)  # what a borrowing wrapper reads must outlive it
    return {"constructor": lambda: t, "bytes": lambda: MarketData.from_bytes(t.to_bytes()),
            "copy": lambda: copy.copy(t), "pickle": lambda: pickle.loads(pickle.dumps(t)),
            "from_ptr": lambda: MarketData.from_ptr(t.data_addr)}[how]()


@pytest.mark.parametrize("how", ["constructor", "bytes", "copy", "pickle", "from_ptr"])
def test_instance_dictionary_of_a_record_that_never_held_an_attribute(how):
    owners = []
    first, second = made_by(how, owners), made_by(how, owners)
    assert vars(first) == {} and first.__dict__ is first.__dict__
    second.__setstate__(False)
    second.__setstate__({"venue": "SZSE"})
    first.note = 1
    assert (first.__dict__, vars(second)) == ({"note": 1}, {"venue": "SZSE"})
    copied = copy.copy(made_by(how, owners))
    assert copied.__dict__ == {} and copied.__dict__ is not first.__dict__
    del first.note
    assert not hasattr(first, "note") and first.__reduce__()[2] == {}


def test_attributes_set_before_the_dictionary_is_read_are_copied_and_pickled():
    t = transaction()
    t.venue = "SSE"
    for back in (copy.copy(t), pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
        assert back.__dict__ == {"venue": "SSE"} and back.__dict__ is not t.__dict__


def test_a_dictionary_kept_by_someone_else_outlives_its_record():
    t = transaction(venue="SSE")
    kept = [vars(t), vars(copy.copy(t)), vars(MarketData.from_bytes(t.to_bytes()))]
    kept[2].update(vars(t))
    del t
    gc.collect()
    assert kept == [{"venue": "SSE"}] * 3


COPY_FROM_A_DICT_THAT_LOSES_ITS_HOLDER = """
import copy
from tramsel.base.c_feedcore.c_trades import TransactionData
original = TransactionData(ticker="A", timestamp=1.7e9, price=1.0, volume=2.0, side=2)

class Shifty(dict):
    def __iter__(self):  # not dict's own, so that an update from it asks for its keys
        return iter(list(dict.keys(self)))

    def keys(self):
        original.__dict__ = {}  # the dict being copied from loses its other holder
        return list(dict.keys(self))

original.__dict__ = Shifty(venue="SSE", notes=["kept"])
print(vars(copy.copy(original)), vars(original))
"""


def test_a_copy_holds_the_dictionary_it_copies_from(python_subprocess):
    done = python_subprocess(COPY_FROM_A_DICT_THAT_LOSES_ITS_HOLDER)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["{'venue': 'SSE', 'notes': ['kept']} {}"]


def test_a_cycle_through_the_instance_dictionary_is_collected():
    freed = []

    class Canary:
        def __del__(self):
            freed.append(True)

    for make in (transaction, lambda: copy.copy(transaction())):
        t = make()
        t.me, t.canary = t, Canary()
        del t
        gc.collect()
    assert freed == [True, True]


def test_from_ptr_borrows():
    t = transaction()
    wrapper = MarketData.from_ptr(t.data_addr)
    assert type(wrapper) is trades.TransactionData
    assert wrapper.owner is False and wrapper.address == t.address and wrapper.data_addr == 0
    del wrapper
    assert t.price == 10.5 and t.ticker == "600000.SH"


# ---- where records and tickers live ----

def test_default_allocation_uses_the_heap_pool():
    t = transaction(ticker="HEAP.T")
    assert protocol_flags(t.data_addr)[1] == 0
    assert pointer(t.data_addr + 8) == strpool.INTRA_POOL.intern("HEAP.T")


def test_shared_allocation_uses_shared_memory_and_its_pool():
    with memproto.MD_SHARED:
        t = transaction(ticker="SHM.T")
    assert protocol_flags(t.data_addr)[1] == 1
    assert pointer(t.data_addr + 8) == strpool.POOL.intern("SHM.T")
    t2 = transaction(ticker="SHM.T")
    assert pointer(t2.data_addr + 8) != pointer(t.data_addr + 8)


@pytest.mark.parametrize("how", ["constructor", "setter", "bytes"])
def test_every_ticker_lands_in_the_pool_of_its_record_whatever_came_before(how):
    """Repeats, prefixes and extensions of the ticker before, and the pool changing between two records with the
    same ticker, through each way a ticker enters a record."""
    sequence = [("SEQ.A", False), ("SEQ.A", False), ("SEQ.AB", False), ("SEQ.A", False), ("SEQ.", False),
                ("SEQ.A", True), ("SEQ.A", True), ("SEQ.A", False), ("", False), ("", True), ("SEQ.A", True)]
    target, kept = transaction(), []
    for text, shared in sequence:
        if how == "bytes" and not text:
            continue  # a record without a ticker has no byte form
        source = transaction(ticker=text) if how == "bytes" else None
        with memproto.MD_SHARED if shared else contextlib.nullcontext():
            if how == "constructor":
                made = transaction(ticker=text)
            elif how == "setter":
                made = target
                made.ticker = text
            else:
                made = MarketData.from_bytes(source.to_bytes())
        kept.append(made)
        pool = strpool.POOL if shared else strpool.INTRA_POOL
        assert pointer(int(made.address, 16) + 8) == pool.intern(text), (text, shared)


# ---- book depth ----

def test_book_contexts_nest():
    depth = lambda: core.RUNTIME_MD_CONFIG.MD_CFG_BOOK_SIZE  # noqa: E731
    with core.MD_BOOK5:
        assert depth() == 5 and book_size() == 5
        with core.MD_BOOK20:
            assert depth() == 20
        assert depth() == 5
    assert depth() == 10


def test_activating_one_context_twice_keeps_its_value():
    with core.MD_BOOK5:
        with core.MD_BOOK5:
            assert book_size() == 5
        assert book_size() == 5
    assert book_size() == 5


def test_context_without_book_size_changes_nothing():
    with core.BookConfigContext(other=1):
        assert book_size() == 10
    assert book_size() == 10


def test_a_bad_book_size_fails_the_activation():
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        with core.BookConfigContext(book_size=-1):
            pass
    assert book_size() == 10


def test_config_is_read_only_and_fixed():
    config = core.CONFIG
    assert list(config) == ["market_data", "market_data_buffer", "exchange_profile"]
    market = config["market_data"]
    assert list(market.items()) == [
        ("DEBUG", False), ("BOOK_SIZE", 10), ("ID_SIZE", 16), ("LONG_ID_SIZE", 128), ("MAX_WORKERS", 128),
        ("MID_ALLOW_INT64", 1), ("MID_ALLOW_INT128", 1), ("LONG_MID_ALLOW_INT64", 1), ("LONG_MID_ALLOW_INT128", 1),
        ("DTYPE_MIN_SIZE", 80), ("DTYPE_MAX_SIZE", 392), ("MD_FILTER_ALL", 254),
    ]
    assert dict(config["market_data_buffer"]) == {"MD_BUF_PTR_DEFAULT_CAP": 16, "MD_BUF_DATA_DEFAULT_CAP": 1024}
    profile = config["exchange_profile"]
    assert profile["SECONDS_PER_DAY"] == 86400.0 and isinstance(profile["SECONDS_PER_DAY"], float)
    assert profile["UNIX_EPOCH_ORDINAL"] == 719163 and profile["EX_PROFILE_MAX_ORDINAL"] == 3652059
    with core.MD_BOOK5:
        assert market["BOOK_SIZE"] == 10
    with pytest.raises(TypeError):
        config["market_data"] = {}
    with pytest.raises(TypeError):
        market["BOOK_SIZE"] = 5


def test_book_context_pickles_its_state():
    reduced = core.MD_BOOK5.__reduce__()
    assert reduced[0] is core.__pyx_unpickle_BookConfigContext
    assert reduced[1] == (core.BookConfigContext, 0xFF5236D, None)
    assert reduced[2] == (core.MD_BOOK5.__reduce__()[2][0], {"book_size": 5})
    back = pickle.loads(pickle.dumps(core.MD_BOOK5))
    assert back is not core.MD_BOOK5 and back.__reduce__()[2] == reduced[2]
    with back:
        assert book_size() == 5
    assert book_size() == 10


def test_unpickling_checks_the_checksum_and_state():
    with pytest.raises(pickle.PickleError) as info:
        core.__pyx_unpickle_BookConfigContext(core.BookConfigContext, 1, None)
    assert str(info.value) == (
        "Incompatible checksums (0x1 vs (0xff5236d, 0xe06136e, 0x33a90ea) = (originals, overrides))"
    )
    with pytest.raises(TypeError, match=r"expected tuple, got list"):
        core.__pyx_unpickle_BookConfigContext(core.BookConfigContext, 0xFF5236D, [])
    with pytest.raises(TypeError, match=r"^Expected dict, got int$"):
        core.__pyx_unpickle_BookConfigContext(core.BookConfigContext, 0xFF5236D, (1, None))
    made = core.__pyx_unpickle_BookConfigContext(core.BookConfigContext, 0xE06136E, (None, {"book_size": 20}))
    assert type(made) is core.BookConfigContext
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        with made:
            pass
    assert book_size() == 10


# ---- the exported creation functions, called as other modules call them ----

def exported(name, restype, *argtypes):
    return ctypes.PYFUNCTYPE(restype, *argtypes)(capsule_pointer(core.__pyx_capi__[name]))


init_buffer = exported("c_init_buffer", ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_double)
deserialize_buffer = exported("c_deserialize_buffer", ctypes.c_void_p, ctypes.c_char_p)


def test_init_buffer_makes_a_zeroed_record_with_ticker_and_session_block():
    record = init_buffer(20, b"INIT.T", 86400.5)
    wrapper = MarketData.from_ptr(record)
    assert (wrapper.ticker, wrapper.timestamp, wrapper.price, wrapper.volume, wrapper.side) == (
        "INIT.T", 86400.5, 0.0, 0.0, 0)
    assert pointer(record + 8) == strpool.INTRA_POOL.intern("INIT.T")
    assert ctypes.c_uint16.from_address(record + 44).value == 1  # date_flag
    assert ctypes.string_at(record + 72, 112) == bytes(112)
    assert (wrapper.session_date.year, wrapper.session_time.hour) == (1970, 0)


@pytest.mark.parametrize(
    "code, timestamp, exc, text",
    [
        (2, 0.0, ValueError, "Unknown data type 2"),
        (-1, 0.0, ValueError, "Unknown data type -1"),
        (20, float("nan"), ValueError, None),
    ],
)
def test_init_buffer_failures(code, timestamp, exc, text):
    with pytest.raises(exc) as info:
        init_buffer(code, b"X", timestamp)
    if text:
        assert str(info.value) == text


def tick_bytes_with_book_capacity(capacity):
    # a tick whose bid block declares `capacity` slots but carries one level: under 300 bytes in all
    book_block = b"\1" + struct.pack("<QQBB", capacity, 1, 2, 1) + struct.pack("<ddQ", 9.5, 1.0, 1)
    return header_bytes(32, b"BIG.T", bytes(112) + book_block + b"\0")


@pytest.mark.parametrize("capacity", [1048577, 2**26, 2**61 + 1, 2**64 - 1])
def test_readers_refuse_book_capacities_beyond_a_million_levels(capacity):
    importlib.import_module("tramsel.base.c_feedcore.c_quote")
    data = tick_bytes_with_book_capacity(capacity)
    text = f"order book of capacity {capacity}; at most 1048576 levels are accepted"
    for read in (lambda: MarketData.from_bytes(data), lambda: deserialize_buffer(data)):
        with pytest.raises(ValueError, match=text):
            read()


def test_readers_take_a_book_of_a_million_levels():
    importlib.import_module("tramsel.base.c_feedcore.c_quote")
    t = MarketData.from_bytes(tick_bytes_with_book_capacity(1048576))
    assert (t.bid.capacity, t.bid.size, t.bid.at_level(0)) == (1048576, 1, (9.5, 1.0, 1))


def test_deserialize_buffer_interns_the_ticker():
    data = transaction(ticker="DESER.T").to_bytes()
    record = deserialize_buffer(data)
    assert pointer(record + 8) == strpool.INTRA_POOL.intern("DESER.T")
    assert MarketData.from_ptr(record).to_bytes() == data


# Python code that a record constructor runs while converting a keyword can find the object being built through
# the collector, before the object has its record. Each class's members, and the service and the matcher that
# take records, must then refuse it (or read nothing), never reach the missing record.
HALF_BUILT = r'''
import datetime, gc, sys
from tramsel.backtest.c_fillsim import SimMatchEx
from tramsel.base.c_feedcore.c_auxrec import InternalData
from tramsel.base.c_feedcore.c_bars import BarData, DailyBar
from tramsel.base.c_feedcore.c_quote import TickData, TickDataLite
from tramsel.base.c_feedcore.c_tradekit import TradeInstruction, TradeReport
from tramsel.base.c_feedcore.c_trades import TransactionData
from tramsel.engine.c_feedhub import MDS

CASES = [
    (TickDataLite, dict(ticker="B", timestamp=1.0, last_price=1.0, bid_price=1.0, bid_volume=1.0, ask_price=1.0,
                        ask_volume=1.0)),
    (TickData, dict(ticker="B", timestamp=1.0, last_price=1.0, bid_price_1=1.0, total_trade_count=2)),
    (BarData, dict(ticker="B", timestamp=100.0, high_price=1.0, low_price=1.0, open_price=1.0, close_price=1.0,
                   bar_span=60)),
    (DailyBar, dict(ticker="B", market_date=datetime.date(2024, 1, 2), high_price=1.0, low_price=1.0,
                    open_price=1.0, close_price=1.0)),
    (InternalData, dict(ticker="B", timestamp=1.0, code=3)),
    (TradeInstruction, dict(ticker="B", timestamp=1.0, side=2, volume=1.0, order_id=5)),
    (TradeReport, dict(ticker="B", timestamp=1.0, price=1.0, volume=1.0, side=2, order_id=1, trade_id=2)),
    (TransactionData, dict(ticker="B", timestamp=1.0, price=1.0, volume=1.0, side=6)),
]
ARGS = [(), (0,), (1.0,), ("B",), (None,)]


def poke(obj):
    for name in dir(obj):
        if name in ("__class__", "__new__", "__init_subclass__", "__subclasshook__", "from_ptr"):
            continue
        try:
            member = getattr(obj, name)
        except (RuntimeError, AttributeError, TypeError, ValueError):
            continue
        if callable(member) and not isinstance(member, type):
            for args in ARGS:
                try:
                    member(*args)
                except Exception:
                    pass
    for use in (lambda: MDS(obj), lambda: SimMatchEx("B").launch_order(obj),
                lambda: SimMatchEx("B")(market_data=obj)):
        try:
            use()
        except Exception:
            pass


class Converted:
    """A keyword value whose conversion looks for the half-built object and uses it."""

    def __init__(self, cls, value):
        self.cls, self.value, self.found = cls, value, []

    def grab(self):
        for obj in gc.get_objects():
            if type(obj) is self.cls and obj.data_addr == 0 and not obj.owner:
                self.found.append(obj)
                try:
                    obj.timestamp
                except RuntimeError:
                    pass
                else:
                    raise AssertionError(f"{self.cls.__name__} read a record it does not have")
                poke(obj)

    def __float__(self):
        self.grab()
        return float(self.value)

    def __index__(self):
        self.grab()
        return int(self.value)

    __int__ = __index__


for cls, kw in CASES:
    for key in kw:
        if key in ("ticker", "market_date", "side", "order_id", "trade_id"):
            continue
        value = Converted(cls, kw[key])
        made = cls(**dict(kw, **{key: value}))
        assert made.owner and made.data_addr, (cls, key)
        if not value.found:
            sys.exit(f"{cls.__name__}: no half-built object seen while converting {key}")
print("ok")
'''


def test_half_built_records_refuse_every_use(python_subprocess):
    proc = python_subprocess(HALF_BUILT)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stdout + proc.stderr
