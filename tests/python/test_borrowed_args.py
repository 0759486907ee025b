"""Objects that native code reads while Python code runs in the middle of a call: the keyword values of the
constructors that take their arguments as a tuple and a dict, a book's buffer taken over by from_buffer, and
the dictionaries and the unpickling of the book-depth contexts.

Each case runs in an interpreter of its own: before these objects were held, the Python code freed one of them
and the call read freed memory (a crash, a wrong value, or a report of the sanitizer build)."""
import textwrap

import pytest

# `fresh(text)` makes a str that nothing but the call's dictionary holds. `Emptying(v)` converts to `v` (as a
# float, an int or a truth value) after emptying every dictionary that holds it, the call's keywords among them,
# and then fills the memory that freed objects leave with other strings and lists.
PRELUDE = textwrap.dedent("""\
    import datetime
    import gc

    def fresh(text):
        return "".join(list(text))

    litter = []

    def empty_holders(obj):
        for holder in gc.get_referrers(obj):
            if type(holder) is dict:
                holder.clear()
        litter.extend(fresh("#" * n) for n in range(1, 40))
        litter.extend([-7.0] * n for n in range(1, 12))

    class Emptying:
        def __init__(self, value):
            self.value = value
        def __float__(self):
            empty_holders(self)
            return float(self.value)
        def __int__(self):
            empty_holders(self)
            return int(self.value)
        __index__ = __int__
        def __bool__(self):
            empty_holders(self)
            return bool(self.value)
    """)


def run_case(python_subprocess, body):
    proc = python_subprocess(PRELUDE + textwrap.dedent(body))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


# Each body calls a constructor with `**kw`, so that the dict the constructor parses is `kw` itself, whose
# `Emptying` value is converted before the constructor uses the fresh ticker (or list) given beside it.
CONSTRUCTORS = {
    "OrderBook": """
        from tramsel.base.c_feedcore.c_quote import OrderBook
        book = OrderBook(**{"price": [1.5, 2.5], "volume": [3.0, 4.0], "n_orders": [1, 2], "direction": Emptying(2)})
        print(book[0], book[1])
        """,
    "BarData": """
        from tramsel.base.c_feedcore.c_bars import BarData
        bar = BarData.__new__(BarData)
        BarData.__init__(bar, **{"ticker": fresh("600010.SH"), "timestamp": 1e9, "high_price": Emptying(2.0),
                                 "low_price": 1.0, "open_price": 1.0, "close_price": 2.0, "bar_span": 60})
        print(bar.ticker, bar.high_price)
        """,
    "DailyBar": """
        from tramsel.base.c_feedcore.c_bars import DailyBar
        bar = DailyBar.__new__(DailyBar)
        DailyBar.__init__(bar, **{"ticker": fresh("600010.SH"), "market_date": datetime.date(2024, 1, 2),
                                  "high_price": Emptying(2.0), "low_price": 1.0, "open_price": 1.0,
                                  "close_price": 2.0})
        print(bar.ticker, bar.market_date)
        """,
    "InternalData": """
        from tramsel.base.c_feedcore.c_auxrec import InternalData
        data = InternalData.__new__(InternalData)
        InternalData.__init__(data, **{"ticker": fresh("600010.SH"), "timestamp": Emptying(5.0), "code": 3})
        print(data.ticker, data.code)
        """,
    "TransactionData": """
        from tramsel.base.c_feedcore.c_trades import TransactionData
        data = TransactionData(**{"ticker": fresh("600010.SH"), "timestamp": Emptying(5.0), "price": 2.0,
                                  "volume": 3.0, "side": 1})
        print(data.ticker, data.volume)
        """,
    "OrderData": """
        from tramsel.base.c_feedcore.c_trades import OrderData
        data = OrderData(**{"ticker": fresh("600010.SH"), "timestamp": 5.0, "price": 2.0, "volume": 3.0,
                            "side": Emptying(1)})
        print(data.ticker, data.volume)
        """,
    "TradeReport": """
        from tramsel.base.c_feedcore.c_tradekit import TradeReport
        report = TradeReport.__new__(TradeReport)
        TradeReport.__init__(report, **{"ticker": fresh("600010.SH"), "timestamp": Emptying(5.0), "price": 2.0,
                                        "volume": 3.0, "side": 1, "order_id": 7})
        print(report.ticker, report.volume)
        """,
    "TradeInstruction": """
        from tramsel.base.c_feedcore.c_tradekit import TradeInstruction
        order = TradeInstruction.__new__(TradeInstruction)
        TradeInstruction.__init__(order, **{"ticker": fresh("600010.SH"), "timestamp": Emptying(5.0), "side": 1,
                                            "volume": 3.0})
        print(order.ticker, order.volume)
        """,
    "TickData": """
        from tramsel.base.c_feedcore.c_quote import TickData
        tick = TickData.__new__(TickData)
        TickData.__init__(tick, **{"ticker": fresh("600010.SH"), "timestamp": Emptying(5.0), "last_price": 3.0})
        print(tick.ticker, tick.last_price)
        """,
    "SimMatchEx": """
        from tramsel.backtest.c_fillsim import SimMatchEx
        matcher = SimMatchEx(**{"ticker": fresh("600010.SH"), "fee_rate": Emptying(0.5)})
        print(matcher.ticker, matcher.matching_config["fee_rate"])
        """,
    "Topic": """
        from msgbus.capi.c_subject import Topic
        topic = Topic(**{"key": fresh("600010.SH"), "exact": Emptying(True)})
        print(topic.key, True)
        """,
}

EXPECTED = {
    "OrderBook": "(2.5, 4.0, 2) (1.5, 3.0, 1)",
    "DailyBar": "600010.SH 2024-01-02",
    "InternalData": "600010.SH 3",
    "BarData": "600010.SH 2.0",
    "TickData": "600010.SH 3.0",
    "SimMatchEx": "600010.SH 0.5",
    "Topic": "600010.SH True",
}


@pytest.mark.parametrize("name", sorted(CONSTRUCTORS))
def test_keyword_values_outlive_conversions_that_empty_the_call_dict(python_subprocess, name):
    out = run_case(python_subprocess, CONSTRUCTORS[name])
    assert out.strip() == EXPECTED.get(name, "600010.SH 3.0")


def test_extra_keyword_whose_hash_empties_the_call_dict(python_subprocess):
    # A keyword beyond the signature goes into a dict of its own: inserting it hashes the key, and a str subclass
    # hashes through Python code, in the middle of the loop that has placed the ticker already.
    out = run_case(python_subprocess, """
        from tramsel.base.c_feedcore.c_auxrec import InternalData

        armed = False

        class Note(str):
            def __hash__(self):
                global armed
                if armed:
                    armed = False
                    empty_holders(self)
                return str.__hash__(self)
            __eq__ = str.__eq__

        kw = {"ticker": fresh("600010.SH"), "timestamp": 5.0, "code": 3, Note("note"): fresh("kept")}
        data = InternalData.__new__(InternalData)
        armed = True
        InternalData.__init__(data, **kw)
        print(data.ticker, data.code, data.note, kw)
        """)
    assert out.strip() == "600010.SH 3 kept {}"


def test_from_buffer_keeps_the_capacity_it_checked(python_subprocess):
    # Sub.__new__ hands back a book that lives on another buffer, whose exporter is freed when from_buffer drops
    # that book's view; its finalizer rewrites the capacity word of the buffer being taken over.
    out = run_case(python_subprocess, """
        from tramsel.base.c_feedcore.c_feedcore import BookConfigContext
        from tramsel.base.c_feedcore.c_quote import OrderBook

        with BookConfigContext(book_size=2):
            record = OrderBook(direction=2, price=[1.0], volume=[1.0], n_orders=[1]).to_bytes()
        target = bytearray(record)

        class Exporter(bytearray):
            def __del__(self):
                target[0:8] = (100_000).to_bytes(8, "little")

        held = [OrderBook.from_buffer(Exporter(record))]

        class Sub(OrderBook):
            def __new__(cls):
                return held.pop()

        book = Sub.from_buffer(target)
        print(len(record), book.capacity)
        try:
            print(len(book.to_bytes()))
        except ValueError as e:
            print("ValueError", e)
        """)
    assert out.splitlines() == [
        "72 100000", "ValueError OrderBook record is inconsistent: size 1, capacity 100000, memory for 2 levels"]


# A key of the context's dictionary that compares equal to nothing, and gives the context another state while
# the dictionary is searched for "book_size"; the dict made next takes the place of the one dropped (dicts are
# kept for reuse), so a search that went on in the dropped one finds "book_size" there.
CONTEXT_PRELUDE = """
    from tramsel.base.c_feedcore.c_feedcore import BookConfigContext, RUNTIME_MD_CONFIG

    class Resetting:
        def __hash__(self):
            return hash("book_size")
        def __eq__(self, other):
            global successor
            context.__setstate__((None, None))
            successor = {"book_size": 99}
            return False

    context = BookConfigContext()
    """


@pytest.mark.parametrize("state, step, expected", [
    ("({}, {Resetting(): 5})", "context.__enter__()", "entered 10 (None, None)"),
    ("({Resetting(): 5}, None)", "context.__exit__(None, None, None)", "exited 10 (None, None)"),
])
def test_context_dictionaries_outlive_a_key_that_resets_the_context(python_subprocess, state, step, expected):
    out = run_case(python_subprocess, CONTEXT_PRELUDE + f"""
    context.__setstate__({state})
    {step}
    print("{expected.split()[0]}", RUNTIME_MD_CONFIG.MD_CFG_BOOK_SIZE, context.__reduce__()[1][2])
    """)
    assert out.strip() == expected


def test_unpickling_refuses_what_a_replaced_new_returns(python_subprocess):
    out = run_case(python_subprocess, """
        import pickle
        from tramsel.base.c_feedcore import c_feedcore
        from tramsel.base.c_feedcore.c_feedcore import BookConfigContext

        data = pickle.dumps(BookConfigContext(book_size=3))
        BookConfigContext.__new__ = staticmethod(lambda cls: object())
        try:
            c_feedcore.__pyx_unpickle_BookConfigContext(BookConfigContext, 0xff5236d, ({}, {}))
        except TypeError as e:
            print(e)
        try:
            pickle.loads(data)
        except TypeError as e:
            print(e)
        """)
    assert out.splitlines() == ["Cannot convert object to BookConfigContext"] * 2
