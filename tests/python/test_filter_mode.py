"""FilterMode: flag sets with operators, names, the frozen state, the per-record test and its method table."""
import copy
import ctypes
import importlib
import pickle

import pytest

from memview import capsule_pointer

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
FilterMode = core.FilterMode
MarketData = core.MarketData

NAMES = ["AUTO", "NO_INTERNAL", "NO_CANCEL", "NO_AUCTION", "NO_BREAK", "NO_ORDER", "NO_TRADE", "NO_TICK"]
ALL_BUT_AUTO = "|".join(NAMES[1:])
FROZEN = "Cannot modify a frozen FilterMode instance. Create a new instance instead."
HEADER_OFFSET = 48  # MarketData's record pointer


class Sub(FilterMode):
    pass


def test_class_layout_and_constants():
    assert FilterMode.__basicsize__ == 32
    assert FilterMode.__module__ == "tramsel.base.c_feedcore.c_feedcore"
    for bit, name in enumerate(NAMES):
        constant = getattr(FilterMode, name)
        assert type(constant) is FilterMode and constant.value == 1 << bit and constant.frozen is True
    assert [n for n in vars(FilterMode) if n in NAMES] == NAMES  # created in bit order


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, "__new__() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, TypeError, "__new__() takes exactly 1 positional argument (2 given)"),
        ((), {"flags": 1}, TypeError, "__new__() got an unexpected keyword argument 'flags'"),
        ((1,), {"value": 1}, TypeError, "__new__() got multiple values for keyword argument 'value'"),
        (("3",), {}, TypeError, "an integer is required"),
        ((None,), {}, TypeError, "an integer is required"),
        ((2**31,), {}, OverflowError, None),
        ((-(2**31) - 1,), {}, OverflowError, None),
        ((2**70,), {}, OverflowError, None),
    ],
)
def test_constructor_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        FilterMode(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_constructor_converts_and_starts_frozen():
    assert FilterMode(value=0x24).value == 0x24
    assert FilterMode(FilterMode(6)).value == 6  # through __int__
    assert FilterMode(True).value == 1
    assert FilterMode(-(2**31)).value == -(2**31) and FilterMode(2**31 - 1).value == 2**31 - 1
    f = Sub(5)
    assert type(f) is Sub and f.frozen is True and f.value == 5


@pytest.mark.parametrize(
    "value, name, text",
    [
        (0, "None", "<FilterMode: 0x0>(None)"),
        (254, ALL_BUT_AUTO, f"<FilterMode: 0xfe>({ALL_BUT_AUTO})"),
        (0x81, "AUTO|NO_TICK", "<FilterMode: 0x81>(AUTO|NO_TICK)"),
        (0x100, "None", "<FilterMode: 0x100>(None)"),
        (-1, "|".join(NAMES), "<FilterMode: -0x1>(" + "|".join(NAMES) + ")"),
        (-(2**31), "None", "<FilterMode: -0x80000000>(None)"),
    ],
)
def test_name_and_repr(value, name, text):
    f = FilterMode(value)
    assert f.name == name
    assert repr(f) == text


def test_repr_uses_the_subclass_name():
    assert repr(Sub(2)) == "<Sub: 0x2>(NO_INTERNAL)"


def test_flags_and_get_flags_list_the_set_bits_in_order():
    f = FilterMode(0x1A5)
    assert f.get_flags() == ["AUTO", "NO_CANCEL", "NO_ORDER", "NO_TICK"]
    assert all(a is b for a, b in zip(f.flags, [FilterMode.AUTO, FilterMode.NO_CANCEL, FilterMode.NO_ORDER,
                                                 FilterMode.NO_TICK]))
    assert len(f.flags) == 4
    assert FilterMode(0).flags == [] and FilterMode(0).get_flags() == []
    assert FilterMode(-1).get_flags() == NAMES
    assert FilterMode.all().value == 254 and type(Sub.all()) is FilterMode


def test_members_are_read_only():
    f = FilterMode(1)
    for attr in ("value", "frozen", "name", "flags"):
        with pytest.raises(AttributeError):
            setattr(f, attr, 0)
    with pytest.raises(TypeError):
        FilterMode.AUTO = FilterMode(3)


@pytest.mark.parametrize(
    "op, left, right, expected",
    [
        ("|", 0x03, 0x0C, 0x0F),
        ("&", 0x0F, 0x3C, 0x0C),
        ("^", 0x0F, 0x3C, 0x33),
        ("|", 0x01, FilterMode(0x80), 0x81),
        ("&", -1, 0x1FF, 0x1FF),
    ],
)
def test_binary_operators_make_new_frozen_filter_modes(op, left, right, expected):
    for cls in (FilterMode, Sub):
        f = cls(left)
        f.unfreeze()
        result = {"|": f.__or__, "&": f.__and__, "^": f.__xor__}[op](right)
        via_operator = eval(f"f {op} right")
        for r in (result, via_operator):
            assert type(r) is FilterMode and r.value == expected and r.frozen is True and r is not f
        assert f.value == left


@pytest.mark.parametrize("expr", ["2 | f", "2 & f", "2 ^ f"])
def test_int_on_the_left_is_unsupported(expr):
    f = FilterMode(1)
    with pytest.raises(TypeError, match="unsupported operand"):
        eval(expr)


@pytest.mark.parametrize("value, inverted", [(0, 254), (1, 255), (0x100, 254), (0xFE, 0), (-1, 1), (0x81, 0x7F)])
def test_invert_flips_the_filtering_bits_only(value, inverted):
    result = ~Sub(value)
    assert type(result) is FilterMode and result.value == inverted and result.frozen is True


def test_equality_int_and_no_hash_or_ordering():
    f = FilterMode(6)
    assert f == 6 and 6 == f and f == FilterMode(6) and not (f != 6)
    assert f != 7 and not (f == 7)
    assert int(f) == 6 and type(int(f)) is int
    with pytest.raises(TypeError, match="an integer is required"):
        f == "6"
    with pytest.raises(OverflowError):
        f == 2**40
    with pytest.raises(TypeError, match="unhashable"):
        hash(f)
    with pytest.raises(TypeError):
        f < 7


def test_membership():
    for value in (0, 1, 0xFE, -1, 0x100):
        assert 0 in FilterMode(value)
    f = FilterMode(0x0E)
    assert 0x06 in f and FilterMode.NO_CANCEL in f and 0x0E in f
    assert 0x01 not in f and 0x1E not in f
    with pytest.raises(TypeError, match="an integer is required"):
        "x" in f


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.enable_flags(0x10),
        lambda f: f.enable_flags(flag_to_enable=0x10),
        lambda f: f.disable_flag(0x02),
        lambda f: f.disable_flag(flag_to_disable=0x02),
    ],
    ids=["enable", "enable-kw", "disable", "disable-kw"],
)
def test_methods_refuse_to_change_a_frozen_instance(change):
    f = FilterMode(0x03)
    with pytest.raises(ValueError) as info:
        change(f)
    assert str(info.value) == FROZEN and f.value == 0x03


def test_in_place_operators_follow_the_frozen_state():
    f = FilterMode(0x03)
    for op in ("|=", "&=", "^="):
        with pytest.raises(ValueError, match=FROZEN):
            exec(f"f {op} 0x10", {}, {"f": f})
    assert f.value == 0x03
    # The operand is converted first: a bad operand reports its own error even on a frozen instance.
    with pytest.raises(TypeError, match="an integer is required"):
        f |= "x"

    f.unfreeze()
    same = f
    f |= 0x10
    assert f is same and f.value == 0x13
    f &= 0x12
    assert f is same and f.value == 0x12
    f ^= FilterMode(0x06)
    assert f is same and f.value == 0x14 and f.frozen is False


def test_unfreeze_allows_changes_until_frozen_again():
    f = Sub(0x01)
    assert f.unfreeze() is None and f.frozen is False
    assert f.enable_flags(0x84) is False and f.value == 0x85
    assert f.disable_flag(0x05) is False and f.value == 0x80
    assert f.freeze() is None and f.frozen is True
    with pytest.raises(ValueError, match=FROZEN):
        f.enable_flags(1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.enable_flags(), "enable_flags() takes exactly 1 positional argument (0 given)"),
        (lambda f: f.disable_flag(1, 2), "disable_flag() takes exactly 1 positional argument (2 given)"),
        (lambda f: f.mask_data(), "mask_data() takes exactly 1 positional argument (0 given)"),
        (lambda f: f.freeze(1), "freeze() takes exactly 0 positional arguments (1 given)"),
        (lambda f: f.unfreeze(now=True), "unfreeze() got an unexpected keyword argument 'now'"),
        (lambda f: f.get_flags(0), "get_flags() takes exactly 0 positional arguments (1 given)"),
        (lambda f: FilterMode.all(1), "all() takes exactly 0 positional arguments (1 given)"),
        (lambda f: f.enable_flags("x"), "an integer is required"),
    ],
)
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(FilterMode(1))
    assert str(info.value) == message


def test_class_getitem_builds_a_frozen_instance_of_the_class():
    f = FilterMode[0x24]
    assert type(f) is FilterMode and f.value == 0x24 and f.frozen is True
    s = Sub[FilterMode.NO_TICK]
    assert type(s) is Sub and s.value == 0x80 and s.frozen is True

    class Counting(FilterMode):
        seen = []

        def __new__(cls, value):
            cls.seen.append(value)
            return super().__new__(cls, value)

    assert Counting[True].value == 1 and Counting.seen == [1] and type(Counting.seen[0]) is int
    with pytest.raises(TypeError, match="an integer is required"):
        FilterMode["x"]


def test_dir_lists_the_public_members():
    assert dir(FilterMode(1)) == sorted([
        "name", "flags", "value", "__int__", "__eq__", "__or__", "__and__", "__xor__", "__ior__", "__iand__",
        "__ixor__", "__invert__", "__contains__", "all", "get_flags", "enable_flags", "disable_flag", "mask_data",
    ])
    assert FilterMode(1).__dir__()[:3] == ["name", "flags", "value"]


@pytest.mark.parametrize(
    "action",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda f: f.__reduce__(), lambda f: f.__setstate__({})],
    ids=["pickle", "copy", "deepcopy", "reduce", "setstate"],
)
def test_pickling_and_copying_are_refused(action):
    for f in (FilterMode(3), Sub(3)):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action(f)


# ---- the per-record test ----


class Records:
    """Records in plain memory, attached to MarketData objects that do not own them."""

    def __init__(self):
        self.buffers = []

    def raw(self, dtype, phase=0, side=0):
        buf = ctypes.create_string_buffer(392)
        ctypes.c_int32.from_buffer(buf, 0).value = dtype
        ctypes.c_uint8.from_buffer(buf, 39).value = phase
        ctypes.c_int32.from_buffer(buf, 88).value = side
        self.buffers.append(buf)
        return ctypes.addressof(buf)

    def wrap(self, address, cls=MarketData):
        md = cls()
        ctypes.c_void_p.from_address(id(md) + HEADER_OFFSET).value = address
        return md


@pytest.fixture
def records():
    return Records()


VTABLE = capsule_pointer(FilterMode.__pyx_vtable__)


def _entry(index, restype, *argtypes):
    address = ctypes.c_void_p.from_address(VTABLE + 8 * index).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


c_mask_data = _entry(0, ctypes.c_int, ctypes.c_void_p, ctypes.c_int32)

TX, ORDER, TICK_LITE, TICK, BAR, INTERNAL = 20, 30, 31, 32, 40, 1
ALL = 0xFE

# flags, record (dtype, session phase, side code), kept
MASK_CASES = [
    (ALL, (BAR, 0x00, 0), True),
    (0x00, (INTERNAL, 0x80, 0), True),
    (0x01, (TX, 0x10, 2), True),  # AUTO filters nothing
    (0x100, (TICK, 0xC0, 0), True),  # bits above the low byte take no part
    (0x02, (INTERNAL, 0, 0), False),
    (0xFD, (INTERNAL, 0x00, 0), True),
    (0xFD, (INTERNAL, 0x80, 0), False),
    (0xFD, (INTERNAL, 0x30, 0), False),
    (0x04, (TX, 0, 2), False),  # buy with offset zero: a cancel
    (0x04, (TX, 0, 3), False),
    (0x04, (TX, 0, 0x12), True),  # offset above the direction bits
    (0x04, (TX, 0, 0x102), False),  # only the low byte counts
    (0x04, (ORDER, 0, 0), False),
    (0x04, (ORDER, 0, 6), True),
    (0x04, (TICK_LITE, 0, 0), True),  # no side code: never a cancel
    (0x04, (50, 0, 0), True),
    (0x08, (BAR, 0x80, 0), False),
    (0x08, (BAR, 0xC0, 0), False),
    (0x08, (BAR, 0x90, 0), True),
    (0x08, (BAR, 0x10, 0), True),
    (0x10, (BAR, 0x10, 0), False),
    (0x10, (BAR, 0x20, 0), False),
    (0x10, (BAR, 0x30, 0), False),
    (0x10, (BAR, 0x40, 0), False),
    (0x10, (BAR, 0x50, 0), True),
    (0x10, (BAR, 0x00, 0), True),
    (0x10, (BAR, 0x11, 0), True),
    (0x10, (BAR, 0x80, 0), True),
    (0x20, (ORDER, 0, 6), False),
    (0x20, (TX, 0, 6), True),
    (0x40, (TX, 0, 6), False),
    (0x40, (ORDER, 0, 6), True),
    (0x80, (TICK, 0, 0), False),
    (0x80, (TICK_LITE, 0x00, 0), False),
    (0x80, (BAR, 0, 0), True),
    (-1, (TICK, 0x00, 0), False),
    (-1, (BAR, 0x00, 0), True),
    (-1, (TX, 0x00, 0x12), False),
]


@pytest.mark.parametrize("flags, record, kept", MASK_CASES)
def test_mask_data_keeps_or_drops_by_flag(records, flags, record, kept):
    address = records.raw(*record)
    assert FilterMode(flags).mask_data(records.wrap(address)) is kept
    assert c_mask_data(address, flags & 0xFF) == int(kept)


def test_no_tick_drops_a_tick_whatever_its_phase(records):
    f = FilterMode.NO_TICK
    for phase in (0x00, 0x10, 0x80, 0xC0, 0xFF):
        assert f.mask_data(records.wrap(records.raw(TICK, phase))) is False
        assert f.mask_data(records.wrap(records.raw(BAR, phase))) is True


def test_mask_data_argument(records):
    f = FilterMode(0)

    class Derived(MarketData):
        pass

    assert f.mask_data(records.wrap(records.raw(BAR), Derived)) is True
    assert f.mask_data(market_data=records.wrap(records.raw(BAR))) is True
    assert f.mask_data(MarketData()) is False  # no record
    assert f.mask_data(None) is False
    assert c_mask_data(None, 0) == 0
    with pytest.raises(TypeError) as info:
        f.mask_data(FilterMode(1))
    assert str(info.value) == (
        "Argument 'market_data' has incorrect type "
        "(expected tramsel.base.c_feedcore.c_feedcore.MarketData, got tramsel.base.c_feedcore.c_feedcore.FilterMode)"
    )


# ---- the method table ----

c_add_flags = _entry(1, None, ctypes.py_object, ctypes.c_int32)
c_remove_flags = _entry(2, None, ctypes.py_object, ctypes.c_int32)
c_get_flags = _entry(3, ctypes.py_object, ctypes.py_object)
enable_flags = _entry(4, ctypes.c_int, ctypes.py_object, ctypes.c_int32, ctypes.c_int)
disable_flag = _entry(5, ctypes.c_int, ctypes.py_object, ctypes.c_int32, ctypes.c_int)
mask_data = _entry(6, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_int)
freeze = _entry(7, None, ctypes.py_object, ctypes.c_int)
unfreeze = _entry(8, None, ctypes.py_object, ctypes.c_int)


def test_every_instance_carries_the_table():
    class Plain(FilterMode):
        pass

    for f in (FilterMode(1), Sub(1), Plain[2], FilterMode.NO_TICK, ~Sub(1), Sub(1) | 2):
        assert ctypes.c_void_p.from_address(id(f) + 16).value == VTABLE


def test_c_level_flag_changes_ignore_the_frozen_state():
    f = FilterMode(0x01)
    c_add_flags(f, 0x30)
    assert f.value == 0x31 and f.frozen is True
    c_remove_flags(f, 0x11)
    assert f.value == 0x20
    assert c_get_flags(f) == ["NO_ORDER"]


class Recording(FilterMode):
    """Overrides every overridable method and records the calls."""

    def __init__(self, value):
        self.calls = []

    def enable_flags(self, flag):
        self.calls.append(("enable_flags", flag))
        return 7

    def disable_flag(self, flag):
        self.calls.append(("disable_flag", flag))
        return 0

    def mask_data(self, market_data):
        self.calls.append(("mask_data", market_data))
        return "yes"

    def freeze(self):
        self.calls.append(("freeze",))

    def unfreeze(self):
        self.calls.append(("unfreeze",))


def test_table_entries_call_python_overrides_when_dispatch_is_asked(records):
    f = Recording(0x01)
    md = records.wrap(records.raw(TICK))
    assert enable_flags(f, 0x40, 1) == 1
    assert disable_flag(f, 0x01, 1) == 0
    assert mask_data(f, id(md), 1) == 1
    assert mask_data(f, None, 1) == 1
    freeze(f, 1)
    unfreeze(f, 1)
    assert f.calls == [("enable_flags", 0x40), ("disable_flag", 0x01), ("mask_data", md), ("mask_data", None),
                       ("freeze",), ("unfreeze",)]
    assert f.value == 0x01 and f.frozen is True


def test_table_entries_run_their_own_body_without_dispatch_or_override(records):
    f = Recording(0x80)
    md = records.wrap(records.raw(TICK))
    unfreeze(f, 0)
    assert f.frozen is False
    assert enable_flags(f, 0x02, 0) == 0 and f.value == 0x82
    assert disable_flag(f, 0x80, 0) == 0 and f.value == 0x02
    assert mask_data(f, id(md), 0) == 1
    freeze(f, 0)
    with pytest.raises(ValueError, match=FROZEN):
        enable_flags(f, 0x04, 0)
    assert f.calls == []

    class Plain(FilterMode):
        pass

    for plain in (FilterMode(0x80), Plain(0x80)):
        assert mask_data(plain, id(md), 1) == 0
        assert mask_data(plain, None, 1) == 0
        with pytest.raises(ValueError, match=FROZEN):
            disable_flag(plain, 0x80, 1)
        unfreeze(plain, 1)
        assert enable_flags(plain, 0x01, 1) == 0 and plain.value == 0x81


def test_an_override_that_raises_reports_through_the_entry():
    class Failing(FilterMode):
        def enable_flags(self, flag):
            raise KeyError("refused")

        def freeze(self):
            raise KeyError("no freeze")

    f = Failing(0)
    with pytest.raises(KeyError, match="refused"):
        enable_flags(f, 1, 1)
    with pytest.raises(KeyError, match="no freeze"):
        freeze(f, 1)
