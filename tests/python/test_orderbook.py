"""OrderBook: construction, book order, lookups, iteration, the byte form, views over buffers and the exports."""
import copy
import importlib
import math
import pickle
import struct

import numpy as np
import pytest

quote = importlib.import_module("tramsel.base.c_feedcore.c_quote")
core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
OrderBook = quote.OrderBook

HEADER = struct.Struct("<QQiB3x")
LEVEL = struct.Struct("<ddQ")
NAN = float("nan")
BID, ASK = 2, 0
UNSORTABLE = "OrderBook sorting failed with error code -1."
UNINITIALIZED = "Uninitialized OrderBook cannot be sorted."


def book_bytes(levels, capacity=None, size=None, direction=BID, is_sorted=0):
    """A book record: header, then `levels` (price, volume, n_orders) and zero slots up to `capacity`."""
    capacity = len(levels) if capacity is None else capacity
    size = len(levels) if size is None else size
    body = b"".join(LEVEL.pack(*level) for level in levels) + bytes(24 * (capacity - len(levels)))
    return HEADER.pack(capacity, size, direction, is_sorted) + body


def slots(book):
    """Every level slot of a book, used or not, as (price, volume, n_orders) tuples."""
    return [tuple(row) for row in book.to_numpy().tolist()]


def same(a, b):
    """Level tuples equal, NaN equal to NaN."""
    return len(a) == len(b) and all(
        x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)) for p, q in zip(a, b) for x, y in zip(p, q)
    )


@pytest.fixture(autouse=True)
def depth_10():
    with core.MD_BOOK10:
        yield


# ---- construction ----

def test_a_book_without_a_record_raises_everywhere_but_repr():
    book = OrderBook()
    assert repr(book) == "<OrderBook>(Uninitialized)"
    for call in (book.sort, lambda: book.at_level(0), lambda: book[0], lambda: iter(book),
                 lambda: book.loc_volume(0, 1)):
        with pytest.raises(RuntimeError, match=f"^{UNINITIALIZED}$"):
            call()
    with pytest.raises(ValueError, match="^Cannot convert uninitialized data to bytes$"):
        book.to_bytes()
    for call in (lambda: len(book), lambda: bool(book), lambda: book.size, lambda: book.capacity, lambda: book.sorted,
                 lambda: book.direction, lambda: book.side, lambda: book.at_price(1.0), lambda: next(book),
                 lambda: memoryview(book), book.to_numpy, lambda: book.price):
        with pytest.raises(RuntimeError, match="OrderBook object has no record"):
            call()


def test_an_empty_bid_book():
    book = OrderBook(direction=2)
    assert (book.size, book.capacity, book.sorted, len(book)) == (0, 10, True, 0)
    assert repr(book) == "<OrderBook bid>(size=0, capacity=10, sorted=True)"
    assert (book.direction, book.side) == (2, 6)
    assert book.direction is quote.TransactionDirection.DIRECTION_LONG
    with pytest.raises(IndexError, match="^OrderBook index out of range$"):
        book.at_level(0)
    assert book.price is None and book.volume is None and book.n_orders is None


FILLED = [(100.0, 5.0, 1), (101.0, 6.0, 2)]
REST = [(NAN, NAN, 0)] * 8


@pytest.mark.parametrize("direction, kwargs, size, stored", [
    # both sides sort the two levels in use, the untouched slots hold NaN, NaN, 0
    (BID, dict(price=[100.0, 101.0], volume=[5.0, 6.0], n_orders=[1, 2]), 2, FILLED[::-1] + REST),
    (ASK, dict(price=(100.0, 101.0), volume=(5.0, 6.0), n_orders=(1, 2)), 2, FILLED + REST),
    # lists of other kinds, and lists longer than the depth (cut without reading on)
    (ASK, dict(price=np.array([100.0, 101.0]), volume=[5, 6], n_orders=np.array([1, 2], dtype=np.uint64)), 2,
     FILLED + REST),
    (BID, dict(price=[float(i) for i in range(12)], volume=[1.0] * 12, n_orders=[1] * 12 + ["never read"]), 10,
     [(float(i), 1.0, 1) for i in range(9, -1, -1)]),
    # without order counts no level is in use
    (BID, dict(price=[100.0, 101.0], volume=[5.0, 6.0]), 0, [(100.0, 5.0, 0), (101.0, 6.0, 0)] + REST),
    # a level may have orders and no price
    (BID, dict(volume=[5.0], n_orders=[1]), 1, [(NAN, 5.0, 1)] + [(NAN, NAN, 0)] * 9),
    # the size counts levels with orders; the sort covers the first `size` slots only
    (ASK, dict(price=[102.0, 101.0], volume=[1.0, 2.0], n_orders=[0, 3]), 1, [(102.0, 1.0, 0), (101.0, 2.0, 3)] + REST),
    # given as sorted: kept in the given order
    (ASK, dict(price=[101.0, 100.0], volume=[6.0, 5.0], n_orders=[2, 1], is_sorted=True), 2, FILLED[::-1] + REST),
    # a float direction is truncated; keywords beyond the five are ignored
    (2.9, dict(price=[1.0], volume=[1.0], n_orders=[1.0], colour="red"), 1, [(1.0, 1.0, 1)] + [(NAN, NAN, 0)] * 9),
])
def test_construction_from_lists(direction, kwargs, size, stored):
    book = OrderBook(direction=direction, **kwargs)
    assert book.size == size
    assert book.sorted is (size > 0 or kwargs.get("is_sorted", False))  # a sort of nothing sets no flag
    assert same(slots(book), stored)


def test_lookups_by_level():
    book = OrderBook(direction=BID, price=[100.0, 101.0], volume=[5.0, 6.0], n_orders=[1, 2])
    assert book.at_level(0) == (101.0, 6.0, 2) == book[0] == book[np.int64(0)]
    assert book.at_level(-1) == (100.0, 5.0, 1) == book.at_level(idx=-1)
    for bad in (2, -3):
        with pytest.raises(IndexError, match="^OrderBook index out of range$"):
            book[bad]
    with pytest.raises(TypeError):
        book.at_level(1.0)
    with pytest.raises(TypeError):
        book["0"]
    with pytest.raises(OverflowError):
        book.at_level(2 ** 70)


def test_depth_zero_books_have_no_level():
    with core.BookConfigContext(book_size=0):
        book = OrderBook(direction=ASK, price=[1.0], volume=[1.0], n_orders=[1])
    assert (book.size, book.capacity, len(book.to_bytes())) == (0, 0, 24)
    with pytest.raises(IndexError, match="^OrderBook index out of range$"):
        book.at_level(0)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((2,), {}, TypeError, r"^__cinit__\(\) takes exactly 0 positional arguments \(1 given\)$"),
    ((), dict(direction=5), ValueError, r"^Invalid Direction 5\. expecting 0 or 2$"),
    ((), dict(direction=-3), ValueError, r"^Invalid Direction -3\. expecting 0 or 2$"),
    ((), dict(direction=2 ** 40), OverflowError, "^value too large to convert to md_direction$"),
    ((), dict(direction="2"), TypeError, "^an integer is required$"),
    ((), dict(direction=2, price=[1.0], volume=[1.0], n_orders=[-1]), OverflowError,
     "^can't convert negative value to uint64_t$"),
    ((), dict(direction=2, price=["x"]), TypeError, "must be real number"),
    ((), dict(direction=2, price=5), TypeError, "has no len"),
])
def test_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        OrderBook(*args, **kwargs)


# ---- book order ----

@pytest.mark.parametrize("direction, levels, size, is_sorted, expected_prices, flag", [
    # levels with orders first, best price first, empty levels last
    (BID, [(101.0, 1.0, 3), (0.0, 0.0, 0), (102.0, 1.0, 1)], 3, 0, [102.0, 101.0, 0.0], True),
    (ASK, [(101.0, 1.0, 3), (0.0, 0.0, 0), (102.0, 1.0, 1)], 3, 0, [101.0, 102.0, 0.0], True),
    # a NaN price goes after every number, whatever the side
    (ASK, [(3.0, 1.0, 1), (NAN, 1.0, 1), (1.0, 1.0, 1), (0.0, 0.0, 0)], 4, 0, [1.0, 3.0, NAN, 0.0], True),
    (BID, [(NAN, 1.0, 1), (1.0, 1.0, 1), (0.0, 0.0, 0), (3.0, 1.0, 1)], 4, 0, [3.0, 1.0, NAN, 0.0], True),
    # nothing in use: nothing to do, and the flag stays as it was
    (BID, [(1.0, 1.0, 1), (2.0, 1.0, 1)], 0, 0, [1.0, 2.0], False),
    # flagged sorted: the levels are not looked at
    (BID, [(1.0, 1.0, 1), (2.0, 1.0, 1)], 2, 1, [1.0, 2.0], True),
    # slots beyond the size keep their place even with orders
    (BID, [(1.0, 1.0, 1), (2.0, 1.0, 1), (9.0, 1.0, 1)], 2, 0, [2.0, 1.0, 9.0], True),
])
def test_sort_rules(direction, levels, size, is_sorted, expected_prices, flag):
    book = OrderBook.from_bytes(book_bytes(levels, size=size, direction=direction, is_sorted=is_sorted))
    book.sort()
    prices = [level[0] for level in slots(book)]
    assert same([(p,) for p in prices], [(p,) for p in expected_prices])
    assert book.sorted is flag


def test_a_book_without_a_side_cannot_be_sorted():
    data = book_bytes([(2.0, 1.0, 1), (1.0, 1.0, 1)], direction=1)
    book = OrderBook.from_bytes(data)
    for call in (book.sort, lambda: book.at_level(0), lambda: iter(book), lambda: book.loc_volume(0, 9)):
        with pytest.raises(RuntimeError, match=f"^{UNSORTABLE}$"):
            call()
    assert book.to_bytes() == data
    assert repr(book) == "<OrderBook unknown>(size=2, capacity=2, sorted=False)"


def test_lookups_by_price_and_range():
    book = OrderBook(direction=ASK, price=[100.0, 100.5, 101.0, 102.0], volume=[1.0, 2.0, 4.0, 8.0],
                     n_orders=[1, 1, 1, 0])
    assert book.at_price(100) == (100.0, 1.0, 1) == book.at_price(price=100.0)
    with pytest.raises(IndexError, match=r"^price 99\.5 not found!$"):
        book.at_price(99.5)
    with pytest.raises(IndexError, match=r"^price 102\.0 not found!$"):
        book.at_price(102)  # beyond the levels in use
    assert book.loc_volume(100.0, 101.0) == 3.0  # p0 counts, p1 does not
    assert book.loc_volume(p0=100.5, p1=1e9) == 6.0
    assert book.loc_volume(NAN, 1e9) == 0.0 and book.loc_volume(101.0, 100.0) == 0.0


def test_lookups_stop_at_the_first_empty_level_and_never_sort_by_price():
    data = book_bytes([(2.0, 1.0, 1), (1.0, 5.0, 1), (0.0, 0.0, 0), (1.5, 7.0, 1)], size=4, direction=ASK,
                      is_sorted=1)
    book = OrderBook.from_bytes(data)
    assert book.loc_volume(0.0, 10.0) == 6.0  # the walk ends at the empty level
    assert book.at_price(1.5) == (1.5, 7.0, 1)


def test_iteration_shares_one_cursor():
    book = OrderBook(direction=BID, price=[1.0, 2.0, 3.0], volume=[1.0] * 3, n_orders=[1] * 3)
    it = iter(book)
    assert it is book and next(book) == (3.0, 1.0, 1)
    assert [level[0] for level in book] == [3.0, 2.0, 1.0]  # a second iter() restarts at 0
    with pytest.raises(StopIteration):
        book.__next__()


@pytest.mark.parametrize("call, text", [
    (lambda b: b.at_level(), r"^at_level\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda b: b.at_level(0, idx=0), r"^at_level\(\) got multiple values for keyword argument 'idx'$"),
    (lambda b: b.at_price(level=1), r"^at_price\(\) got an unexpected keyword argument 'level'$"),
    (lambda b: b.loc_volume(1.0), r"^loc_volume\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda b: b.sort(1), r"^sort\(\) takes exactly 0 positional arguments \(1 given\)$"),
])
def test_method_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call(OrderBook(direction=BID))


@pytest.mark.parametrize("act", [pickle.dumps, copy.copy, copy.deepcopy, lambda b: b.__reduce__(),
                                 lambda b: b.__setstate__({})])
def test_pickling_and_copying_are_refused(act):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        act(OrderBook(direction=BID))


# ---- byte form ----

def test_byte_form_round_trip():
    book = OrderBook(direction=ASK, price=[10.0, 11.0, 12.0], volume=[1.0, 2.0, 3.0], n_orders=[1, 0, 2])
    data = book.to_bytes()
    assert len(data) == 264 and data[:8] == (10).to_bytes(8, "little")
    assert HEADER.unpack_from(data) == (10, 2, ASK, 1)
    again = OrderBook.from_bytes(data)
    assert type(again) is OrderBook and again.to_bytes() == data
    again.sort()
    again.to_numpy()[0] = (1.0, 1.0, 1)
    assert book.to_bytes() == data  # independent records


def test_from_bytes_returns_a_plain_book_for_a_subclass():
    class Mine(OrderBook):
        pass

    assert type(Mine.from_bytes(OrderBook(direction=BID).to_bytes())) is OrderBook
    assert type(OrderBook.__dict__["from_bytes"]).__name__ == "classmethod_descriptor"
    assert type(OrderBook.__dict__["from_buffer"]).__name__ == "classmethod_descriptor"


@pytest.mark.parametrize("data, error, text", [
    (None, TypeError, "^expected bytes, NoneType found$"),
    (bytearray(24), TypeError, r"^Argument 'data' has incorrect type \(expected bytes, got bytearray\)$"),
    (type("B", (bytes,), {})(24), TypeError, r"^Argument 'data' has incorrect type \(expected bytes, got B\)$"),
    (b"\x01" * 23, ValueError, "needs at least 24 bytes"),
    (book_bytes([(1.0, 1.0, 1)] * 2)[:-1], ValueError, "capacity 2 needs 24 \\+ 24 \\* capacity bytes, got 71"),
    (HEADER.pack(2 ** 62, 0, BID, 0), ValueError, "capacity 4611686018427387904 is refused"),
    (book_bytes([(1.0, 1.0, 1)] * 2, size=3), ValueError, "size 3 exceeds capacity 2"),
])
def test_from_bytes_refuses_what_is_not_a_whole_book(data, error, text):
    with pytest.raises(error, match=text):
        OrderBook.from_bytes(data)


# ---- views over a caller's buffer ----

@pytest.mark.parametrize("capacity", [1048577, 2**40, 2**64 - 1])
def test_from_bytes_refuses_capacities_beyond_a_million_levels(capacity):
    data = HEADER.pack(capacity, 1, BID, 1) + LEVEL.pack(1.0, 1.0, 1)
    with pytest.raises(ValueError, match=f"capacity {capacity} is refused"):
        OrderBook.from_bytes(data)


def test_from_bytes_takes_a_book_of_a_million_levels():
    data = book_bytes([(1.0, 2.0, 3)], capacity=1048576)
    book = OrderBook.from_bytes(data)
    assert (book.capacity, book.size, book.at_level(0)) == (1048576, 1, (1.0, 2.0, 3))


def test_from_buffer_reads_and_sorts_the_buffer_in_place():
    memory = bytearray(book_bytes([(1.0, 1.0, 1), (3.0, 1.0, 1), (2.0, 1.0, 1)], direction=BID))

    class Mine(OrderBook):
        pass

    book = Mine.from_buffer(memory)
    assert type(book) is Mine and book.size == 3 and not book.sorted
    book.sort()
    assert [LEVEL.unpack_from(memory, 24 + 24 * i)[0] for i in range(3)] == [3.0, 2.0, 1.0]
    assert memory[20] == 1  # the flag is written into the buffer too
    memory[24:32] = struct.pack("<d", 7.0)
    assert book.at_level(0)[0] == 7.0


def test_from_buffer_keeps_the_buffer_alive_and_pinned():
    memory = bytearray(book_bytes([(5.0, 2.0, 1)], capacity=4, direction=ASK))
    book = OrderBook.from_buffer(memory)
    with pytest.raises(BufferError):
        memory.extend(b"x" * 4096)  # would move the memory under the book
    del memory
    assert book.at_level(0) == (5.0, 2.0, 1)


def test_a_book_over_read_only_memory_never_writes_it():
    data = book_bytes([(1.0, 1.0, 1), (2.0, 1.0, 1)], direction=BID)
    book = OrderBook.from_buffer(data)
    assert book.at_price(2.0) == (2.0, 1.0, 1)  # reads need no sort
    for call in (book.sort, lambda: book.at_level(0), lambda: list(book)):
        with pytest.raises(RuntimeError, match="^OrderBook over read-only memory cannot be sorted.$"):
            call()
    assert memoryview(book).readonly
    assert not book.to_numpy().flags.writeable
    assert data == book_bytes([(1.0, 1.0, 1), (2.0, 1.0, 1)], direction=BID)
    sorted_data = book_bytes([(2.0, 1.0, 1), (1.0, 1.0, 1)], direction=BID, is_sorted=1)
    assert OrderBook.from_buffer(sorted_data).at_level(1) == (1.0, 1.0, 1)


@pytest.mark.parametrize("buffer, error, text", [
    (b"", IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    (None, IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    (5, TypeError, "bytes-like object is required"),
    (b"\x00" * 16, ValueError, "needs at least 24 bytes"),
    (book_bytes([(1.0, 1.0, 1)] * 3)[:60], ValueError, "capacity 3 needs"),
    (book_bytes([(1.0, 1.0, 1)], size=2), ValueError, "size 2 exceeds capacity 1"),
    (np.zeros((2, 24), dtype=np.uint8), ValueError, "one-dimensional buffer of unsigned bytes"),
    (np.zeros(6, dtype=np.float64), ValueError, "one-dimensional buffer of unsigned bytes"),
    (memoryview(bytearray(96))[::2], ValueError, "contiguous"),
    (memoryview(bytearray(97))[1:], ValueError, "aligned"),
])
def test_from_buffer_refusals(buffer, error, text):
    with pytest.raises(error, match=text):
        OrderBook.from_buffer(buffer)


def test_from_buffer_leaves_alone_a_record_that_new_hands_back_in_use():
    tick = quote.TickData(ticker="X", timestamp=1.0, last_price=1.0, bid_price_1=3.0, bid_volume_1=1.0)
    owned = OrderBook(direction=ASK, price=[4.0], volume=[1.0], n_orders=[1])
    array = owned.to_numpy()
    for kept in (tick.bid, owned):
        class Shared(OrderBook):
            def __new__(cls, *args, **kwargs):
                return kept

        with pytest.raises(TypeError, match="^OrderBook.from_buffer cannot take over a book whose record is in use"):
            Shared.from_buffer(bytearray(book_bytes([(5.0, 1.0, 1)], capacity=10)))
    other = OrderBook(direction=BID, price=[9.0], volume=[9.0], n_orders=[9])  # would reuse a freed record
    tick.parse({"bid_price_1": 7.0})
    array[0]["price"] = 6.0
    assert other.at_level(0) == (9.0, 9.0, 9)
    assert tick.bid.at_level(0)[0] == tick.best_bid_price == 7.0 and owned.at_level(0)[0] == 6.0


def test_from_buffer_replaces_the_record_of_a_fresh_book_from_new():
    class Fresh(OrderBook):
        def __new__(cls, *args, **kwargs):
            return OrderBook.__new__(cls, direction=BID)

    memory = bytearray(book_bytes([(5.0, 1.0, 1)], capacity=3))
    book = Fresh.from_buffer(memory)
    assert type(book) is Fresh and book.capacity == 3 and book.at_level(0) == (5.0, 1.0, 1)


def test_a_rewritten_buffer_cannot_lead_a_book_past_its_memory():
    memory = bytearray(book_bytes([(1.0, 1.0, 1), (2.0, 1.0, 1)], direction=ASK))
    book = OrderBook.from_buffer(memory)
    memory[8:16] = (1000).to_bytes(8, "little")  # size
    for call in (lambda: list(book), lambda: book.at_price(9.0), book.to_numpy):
        with pytest.raises(ValueError, match="inconsistent: size 1000, capacity 2, memory for 2 levels"):
            call()
    memory[0:16] = (1000).to_bytes(8, "little") * 2  # capacity and size
    for call in (book.to_bytes, lambda: memoryview(book)):
        with pytest.raises(ValueError, match="inconsistent"):
            call()


@pytest.mark.parametrize("capacity, size", [(2, 3), (2, 2**63), (2, 2**64 - 1), (5, 1)])
def test_len_refuses_size_words_that_other_readers_refuse(capacity, size):
    memory = bytearray(book_bytes([(1.0, 1.0, 1), (2.0, 1.0, 1)], direction=ASK))
    book = OrderBook.from_buffer(memory)
    memory[0:16] = struct.pack("<QQ", capacity, size)
    for call in (lambda: len(book), lambda: bool(book), book.to_bytes):
        with pytest.raises(ValueError, match="inconsistent"):
            call()


# ---- buffer and array exports ----

def test_buffer_export():
    book = OrderBook(direction=BID, price=[1.0], volume=[2.0], n_orders=[3])
    view = memoryview(book)
    assert (view.ndim, view.shape, view.strides, view.itemsize, view.readonly, view.nbytes) == (
        2, (10, 3), (24, 8), 8, False, 240)
    view.release()
    with memoryview(book) as view:
        view.cast("B")[0:8] = struct.pack("<d", 9.5)
    assert book.at_level(0) == (9.5, 2.0, 3)


def test_buffer_items_are_8_byte_unsigned_words():
    book = OrderBook(direction=BID, price=[101.5, 100.25], volume=[2.0, 3.0], n_orders=[7, 1])
    view = memoryview(book)
    assert (view.format, view.itemsize, view.shape) == ("Q", 8, (10, 3))
    rows = view.tolist()
    assert [struct.pack("<QQ", *row[:2]) for row in rows[:2]] == [struct.pack("<dd", 101.5, 2.0),
                                                                  struct.pack("<dd", 100.25, 3.0)]
    assert [row[2] for row in rows[:3]] == [7, 1, 0]
    words = np.asarray(book)
    assert words.dtype == np.uint64 and words.shape == (10, 3)
    assert words[:, :2].view(np.float64)[:2].tolist() == [[101.5, 2.0], [100.25, 3.0]]
    words[0, 2] = 9  # writable, in place
    assert book.at_level(0) == (101.5, 2.0, 9)


def test_numpy_views():
    book = OrderBook(direction=ASK, price=[2.0, 1.0], volume=[5.0, 6.0], n_orders=[1, 1], is_sorted=True)
    array = book.to_numpy()
    assert array.shape == (10,) and array.dtype == np.dtype(
        [("price", np.float64), ("volume", np.float64), ("n_orders", np.uint64)])
    array[0]["price"] = 0.5
    assert book.at_level(0) == (0.5, 5.0, 1)
    price, volume, n_orders = book.price, book.volume, book.n_orders
    assert price.tolist() == [0.5, 1.0] and price.dtype == np.float64  # stored order, no sort
    assert volume.tolist() == [5.0, 6.0] and n_orders.dtype == np.uint64
    array[1]["volume"] = 9.0
    assert volume[1] == 9.0  # a view, not a copy
    del book, array
    assert price.tolist() == [0.5, 1.0]  # the arrays keep the book alive


def test_columns_use_a_subclass_to_numpy():
    class Mine(OrderBook):
        def to_numpy(self):
            return {"price": [7.0, 8.0]}

    assert Mine(direction=BID, price=[1.0], volume=[1.0], n_orders=[1]).price == [7.0]
    assert Mine(direction=BID).price is None


@pytest.mark.parametrize("size", [1, 4, 10])
@pytest.mark.parametrize("cls", [OrderBook, type("Plain", (OrderBook,), {})], ids=["OrderBook", "subclass"])
def test_columns_are_the_used_rows_of_the_array(cls, size):
    book = cls(direction=BID, price=[float(i) for i in range(size)], volume=[2.0 * i for i in range(size)],
               n_orders=[i + 1 for i in range(size)])
    array = book.to_numpy()
    for name in ("price", "volume", "n_orders"):
        column = getattr(book, name)
        assert column.dtype == array.dtype[name] and column.shape == (size,) and column.flags.writeable
        assert column.tolist() == array[name][:size].tolist()
    book.volume[size - 1] = -1.0  # writes land in the record
    assert book.at_level(-1)[1] == -1.0
    price = book.price
    del book, array
    assert price.tolist() == [float(i) for i in reversed(range(size))]


def test_columns_of_a_book_over_read_only_memory_are_read_only():
    book = OrderBook.from_buffer(book_bytes([(1.0, 1.0, 1), (2.0, 1.0, 1)], capacity=3, is_sorted=1))
    assert book.price.tolist() == [1.0, 2.0] and not book.price.flags.writeable
    assert book.n_orders.tolist() == [1, 1] and not book.n_orders.flags.writeable


def test_renaming_the_fields_of_one_array_leaves_later_ones_alone():
    book = OrderBook(direction=BID, price=[1.0, 2.0], volume=[3.0, 4.0], n_orders=[1, 1])
    renamed = book.to_numpy()
    renamed.dtype.names = ("p", "v", "n")
    assert book.to_numpy().dtype.names == ("price", "volume", "n_orders")
    assert book.to_numpy()["price"][:2].tolist() == book.price.tolist() == [2.0, 1.0]
    assert renamed.dtype.names == ("p", "v", "n") and renamed["v"][0] == 4.0


def test_a_failed_numpy_import_passes_through_and_the_next_call_retries(python_subprocess):
    done = python_subprocess(
        "import sys\n"
        "import tramsel.base.c_feedcore.c_quote as quote\n"
        "numpy = sys.modules.pop('numpy', None)\n"
        "sys.modules['numpy'] = None\n"
        "book = quote.OrderBook(direction=2, price=[1.0], volume=[1.0], n_orders=[1])\n"
        "for call in (book.to_numpy, lambda: book.price):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError:\n"
        "        print('ImportError')\n"
        "del sys.modules['numpy']\n"
        "print(book.to_numpy()[0].tolist(), book.price.tolist())\n")
    assert done.stdout.split("\n")[:3] == ["ImportError", "ImportError", "(1.0, 1.0, 1) [1.0]"], done.stderr
