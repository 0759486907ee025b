"""Identifier buffers (md_id, long_md_id): the core's four C-level conversions, called through their capsules."""
import copy
import ctypes
import importlib
import pickle
import traceback
import uuid
import weakref
from collections import namedtuple

import numpy as np
import pytest

from memview import capsule_pointer

core = importlib.import_module("tramsel.base.c_feedcore.c_feedcore")
pylong = importlib.import_module("kelmor.backports.pylong")

UINT128_MAX = 2**128 - 1
INT128_MIN = -(2**127)
FUNCTION_PREFIX = "tramsel.base.c_feedcore.c_feedcore."


class MdId(ctypes.Structure):
    _fields_ = [("id_type", ctypes.c_int32), ("data", ctypes.c_uint8 * 17), ("padding", ctypes.c_uint8 * 3)]


class LongMdId(ctypes.Structure):
    _fields_ = [("id_type", ctypes.c_int32), ("data", ctypes.c_uint8 * 129), ("padding", ctypes.c_uint8 * 3)]


assert ctypes.sizeof(MdId) == 24 and ctypes.sizeof(LongMdId) == 136


def _function(name, restype, *argtypes):
    # PYFUNCTYPE: the interpreter lock stays held and a pending Python error is raised after the call.
    return ctypes.PYFUNCTYPE(restype, *argtypes)(capsule_pointer(core.__pyx_capi__[name]))


Form = namedtuple("Form", "name struct capacity setter getter")
FORMS = [
    Form("md_id", MdId, 16, "c_set_id", "c_get_id"),
    Form("long_md_id", LongMdId, 128, "c_set_long_id", "c_get_long_id"),
]


class Id:
    """One identifier buffer of a form, filled with 0xAA so that every byte the encoder writes shows."""

    def __init__(self, form, id_type=0x5A5A5A5A):
        self.form = form
        self.buf = form.struct()
        ctypes.memset(ctypes.addressof(self.buf), 0xAA, ctypes.sizeof(self.buf))
        self.buf.id_type = id_type
        self._set = _function(form.setter, None, ctypes.c_void_p, ctypes.py_object)
        self._get = _function(form.getter, ctypes.py_object, ctypes.c_void_p)

    def set(self, value):
        self._set(ctypes.addressof(self.buf), value)

    def get(self):
        return self._get(ctypes.addressof(self.buf))

    @property
    def kind(self):
        return self.buf.id_type

    @property
    def data(self):
        return bytes(self.buf.data)

    def write(self, kind, data):
        self.buf.id_type = kind
        ctypes.memset(ctypes.addressof(self.buf.data), 0, len(self.buf.data))
        ctypes.memmove(ctypes.addressof(self.buf.data), data, len(data))


@pytest.fixture(params=FORMS, ids=[f.name for f in FORMS])
def form(request):
    return request.param


def _padded(raw, form):
    return raw + bytes(form.capacity + 1 - len(raw))


def _traceback_names(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.value.__traceback__)]


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


SAMPLE_UUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")

# value, kind, stored bytes (before zero padding), decoded value
ROUND_TRIPS = [
    (None, 0, b"", None),
    (0, 3, (0).to_bytes(8, "little"), 0),
    (True, 3, (1).to_bytes(8, "little"), 1),
    (2**64 - 2, 3, (2**64 - 2).to_bytes(8, "little"), 2**64 - 2),
    (2**64 - 1, 1, (2**64 - 1).to_bytes(16, "little"), 2**64 - 1),
    (2**100 + 7, 1, (2**100 + 7).to_bytes(16, "little"), 2**100 + 7),
    (UINT128_MAX - 1, 1, (UINT128_MAX - 1).to_bytes(16, "little"), UINT128_MAX - 1),
    (MyInt(2**90), 1, (2**90).to_bytes(16, "little"), 2**90),
    (-1, 4, (-1).to_bytes(8, "little", signed=True), -1),
    (-(2**63) + 1, 4, (-(2**63) + 1).to_bytes(8, "little", signed=True), -(2**63) + 1),
    (-(2**63), 2, (-(2**63)).to_bytes(16, "little", signed=True), -(2**63)),
    (-(2**100) - 3, 2, (-(2**100) - 3).to_bytes(16, "little", signed=True), -(2**100) - 3),
    (INT128_MIN + 1, 2, (INT128_MIN + 1).to_bytes(16, "little", signed=True), INT128_MIN + 1),
    ("", 5, b"", ""),
    ("order-42", 5, b"order-42", "order-42"),
    (MyStr("x" * 16), 5, b"x" * 16, "x" * 16),
    ("\u00e9" * 8, 5, "\u00e9".encode() * 8, "\u00e9" * 8),
    (b"", 6, b"", b""),
    (b"\x00ab", 6, b"\x00ab", b"\x00ab"),
    (MyBytes(b"q" * 16), 6, b"q" * 16, b"q" * 16),
    (SAMPLE_UUID, 7, SAMPLE_UUID.bytes_le, SAMPLE_UUID),
    # Integer-like values (with __index__) are stored as the int they stand for.
    (np.int64(42), 3, (42).to_bytes(8, "little"), 42),
    (np.int8(-3), 4, (-3).to_bytes(8, "little", signed=True), -3),
    (np.uint64(2**64 - 1), 1, (2**64 - 1).to_bytes(16, "little"), 2**64 - 1),
    (np.array(7), 3, (7).to_bytes(8, "little"), 7),
]


@pytest.mark.parametrize("value, kind, stored, decoded", ROUND_TRIPS, ids=repr)
def test_round_trip_stores_kind_and_little_endian_bytes(form, value, kind, stored, decoded):
    ident = Id(form)
    ident.set(value)
    assert ident.kind == kind
    assert ident.data == _padded(stored, form)
    assert bytes(ident.buf.padding) == b"\xaa" * 3  # the padding is never written
    result = ident.get()
    assert result == decoded and type(result) is type(decoded)


@pytest.mark.parametrize(
    "value, message",
    [
        (UINT128_MAX, f"Integer ID {UINT128_MAX} is too large to fit in the ID buffer."),
        (2**200, f"Integer ID {2**200} is too large to fit in the ID buffer."),
        (INT128_MIN, f"Integer ID {INT128_MIN} is too small to fit in the ID buffer."),
        (-(2**200), f"Integer ID {-(2**200)} is too small to fit in the ID buffer."),
    ],
)
def test_integers_at_or_beyond_the_128_bit_limits_keep_the_previous_kind(form, value, message):
    ident = Id(form, id_type=5)
    with pytest.raises(ValueError) as info:
        ident.set(value)
    assert str(info.value) == message
    assert FUNCTION_PREFIX + form.setter in _traceback_names(info)
    assert ident.kind == 5 and ident.data == bytes(form.capacity + 1)


def test_text_and_bytes_length_limits():
    short, long_ = (Id(f) for f in FORMS)
    six_wide = "\u4e2d" * 6  # 18 UTF-8 bytes
    with pytest.raises(ValueError) as info:
        short.set(six_wide)
    assert str(info.value) == f"String ID {six_wide} is too long to fit in the ID buffer."
    # The kind is written before the length check: the buffer holds an empty text now.
    assert short.kind == 5 and short.get() == ""
    long_.set(six_wide)
    assert long_.get() == six_wide

    with pytest.raises(ValueError) as info:
        short.set(b"z" * 17)
    assert str(info.value) == "Byte ID b'zzzzzzzzzzzzzzzzz' is too long to fit in the ID buffer."
    assert short.kind == 6 and short.get() == b""

    long_.set("y" * 128)
    assert long_.get() == "y" * 128 and long_.data[-1] == 0
    with pytest.raises(ValueError, match="^String ID y{129} is too long"):
        long_.set("y" * 129)
    with pytest.raises(ValueError, match=r"^Byte ID b'y{129}' is too long"):
        long_.set(b"y" * 129)


def test_text_with_nul_is_stored_whole_but_decodes_up_to_it(form):
    ident = Id(form)
    ident.set("ab\x00cd")
    assert ident.data == _padded(b"ab\x00cd", form)
    assert ident.get() == "ab"


def test_bytes_lose_every_trailing_zero_on_decoding(form):
    ident = Id(form)
    ident.set(b"ab\x00\x00")
    assert ident.get() == b"ab"
    ident.set(b"\x00\x00")
    assert ident.get() == b""


@pytest.mark.parametrize("value", [1.5, np.float64(1.5), [1], bytearray(b"x"), object()],
                         ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("previous, decoded", [(5, ""), (3, 0), (6, b""), (0, None)])
def test_values_of_no_known_kind_zero_the_data_and_keep_the_kind(form, value, previous, decoded):
    ident = Id(form, id_type=previous)
    ident.set(value)
    assert ident.kind == previous
    assert ident.data == bytes(form.capacity + 1)
    assert ident.get() == decoded


def test_text_that_is_not_valid_utf8_fails_both_ways(form):
    ident = Id(form)
    with pytest.raises(UnicodeEncodeError) as info:
        ident.set("a\ud800")
    assert FUNCTION_PREFIX + form.setter in _traceback_names(info)
    assert ident.kind == 5 and ident.data == bytes(form.capacity + 1)

    ident.write(5, b"ok\xff")
    with pytest.raises(UnicodeDecodeError) as info:
        ident.get()
    assert FUNCTION_PREFIX + form.getter in _traceback_names(info)


@pytest.mark.parametrize("kind", [8, -1, 0x5A5A5A5A])
def test_unknown_kinds_cannot_be_decoded(form, kind):
    ident = Id(form, id_type=kind)
    with pytest.raises(ValueError) as info:
        ident.get()
    assert str(info.value) == f"Cannot decode the id buffer with type {kind}."
    assert FUNCTION_PREFIX + form.getter in _traceback_names(info)


def test_a_full_data_area_decodes_within_the_field(form):
    # Text and bytes that fill every data byte, with the final guard byte damaged: reads stay inside the field.
    ident = Id(form)
    ident.write(6, b"b" * form.capacity + b"\x01")
    assert ident.get() == b"b" * form.capacity
    ident.write(5, b"t" * (form.capacity + 1))
    assert ident.get() == "t" * (form.capacity + 1)


class _BadUUID(uuid.UUID):
    def __init__(self, bytes_le_value):
        super().__init__(int=1)
        object.__setattr__(self, "_bytes_le", bytes_le_value)

    @property
    def bytes_le(self):
        return self._bytes_le


@pytest.mark.parametrize(
    "bytes_le, message",
    [(None, "expected bytes, NoneType found"), (bytearray(16), "Expected bytes, got bytearray")],
)
def test_uuid_whose_bytes_le_is_not_bytes(form, bytes_le, message):
    ident = Id(form)
    with pytest.raises(TypeError) as info:
        ident.set(_BadUUID(bytes_le))
    assert str(info.value) == message
    assert FUNCTION_PREFIX + form.setter in _traceback_names(info)
    assert ident.kind == 7 and ident.data == bytes(form.capacity + 1)


def test_short_bytes_le_is_copied_without_reading_past_it(form):
    ident = Id(form)
    ident.set(_BadUUID(b"\x01\x02"))
    assert ident.kind == 7 and ident.data == _padded(b"\x01\x02", form)


def test_uuid_class_is_looked_up_through_the_module_global_at_each_call(form, monkeypatch):
    class FakeUUID:
        def __init__(self, bytes_le):
            self.bytes_le = bytes_le

    fake_module = type(uuid)("uuid")
    fake_module.UUID = FakeUUID
    ident = Id(form)
    ident.set(SAMPLE_UUID)
    monkeypatch.setattr(core, "uuid", fake_module)
    decoded = ident.get()
    assert type(decoded) is FakeUUID and decoded.bytes_le == SAMPLE_UUID.bytes_le
    ident.set(SAMPLE_UUID)  # no longer an instance of the global's UUID: ignored
    assert ident.kind == 7 and ident.data == bytes(form.capacity + 1)
    ident.set(FakeUUID(b"\x07" * 16))
    assert ident.data == _padded(b"\x07" * 16, form)

    monkeypatch.delattr(core, "uuid")
    with pytest.raises(NameError, match="^name 'uuid' is not defined$"):
        ident.get()


# Field patterns that a mistake in the byte order of bytes_le, or in the 128-bit int, would show.
DECODED_UUIDS = [uuid.UUID(int=0), uuid.UUID(int=1), uuid.UUID(int=1 << 127), uuid.UUID(int=2**128 - 1), SAMPLE_UUID,
                 uuid.UUID(bytes=bytes(range(16))), uuid.uuid4(), uuid.uuid1()]


@pytest.mark.parametrize("value", DECODED_UUIDS, ids=str)
def test_decoded_uuid_is_indistinguishable_from_one_the_class_builds(form, value):
    ident = Id(form)
    ident.set(value)
    assert ident.kind == 7 and ident.data == _padded(value.bytes_le, form)
    got, built = ident.get(), uuid.UUID(bytes_le=value.bytes_le)
    assert type(got) is uuid.UUID and got == built == value and hash(got) == hash(built)
    assert type(got.int) is int and got.is_safe is built.is_safe is uuid.SafeUUID.unknown
    assert pickle.dumps(got) == pickle.dumps(built) and pickle.loads(pickle.dumps(got)) == value
    assert copy.deepcopy(got) == value and weakref.ref(got)() is got and not hasattr(got, "__dict__")
    with pytest.raises(TypeError, match="UUID objects are immutable"):
        got.int = 5


def test_a_changed_uuid_class_runs_its_own_code(form, monkeypatch):
    ident = Id(form)
    ident.set(SAMPLE_UUID)
    seen = []
    original = uuid.UUID.__init__

    def init(self, *args, **kwargs):
        seen.append(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(uuid.UUID, "__init__", init)
    assert ident.get() == SAMPLE_UUID and seen == [{"bytes_le": SAMPLE_UUID.bytes_le}]
    monkeypatch.setattr(uuid.UUID, "bytes_le", property(lambda self: b"\x05" * 16))
    ident.set(SAMPLE_UUID)
    assert ident.data == _padded(b"\x05" * 16, form)


class Noting:
    """A data descriptor standing in for one of UUID's slots that notes every value stored through it."""

    def __init__(self, slot, notes):
        self.slot, self.notes = slot, notes

    def __get__(self, obj, cls=None):
        return self if obj is None else self.slot.__get__(obj, cls)

    def __set__(self, obj, value):
        self.notes.append(value)
        self.slot.__set__(obj, value)


@pytest.mark.parametrize("attr", ["bytes", "int", "is_safe"])
def test_what_the_uuid_code_goes_through_is_replaced(form, monkeypatch, attr):
    # Reading bytes_le goes through the bytes property and the int slot; building goes through both slots. A
    # replacement of any of them runs, as the Python code would run it.
    ident, notes = Id(form), []
    if attr == "bytes":
        monkeypatch.setattr(uuid.UUID, "bytes", property(lambda self: b"\x05" * 16))
    else:
        monkeypatch.setattr(uuid.UUID, attr, Noting(uuid.UUID.__dict__[attr], notes))
    ident.set(SAMPLE_UUID)
    assert ident.data == _padded(SAMPLE_UUID.bytes_le, form)  # what Python's own bytes_le gives now
    got = ident.get()
    assert got.bytes_le == SAMPLE_UUID.bytes_le and type(got) is uuid.UUID
    assert notes == {"bytes": [], "int": [SAMPLE_UUID.int], "is_safe": [uuid.SafeUUID.unknown]}[attr]


def test_an_identifier_is_read_before_the_uuid_class_is_looked_up(form, monkeypatch):
    # The global may be any object, whose attribute runs code; here that code rewrites the buffer being read.
    ident = Id(form)
    ident.set(SAMPLE_UUID)

    class Rewriting:
        @property
        def UUID(self):
            ident.write(7, uuid.UUID(int=5).bytes_le)
            return uuid.UUID

    monkeypatch.setattr(core, "uuid", Rewriting())
    assert ident.get() == SAMPLE_UUID and ident.get() == uuid.UUID(int=5)


def test_a_uuid_without_its_value_fails_as_reading_bytes_le_does(form):
    ident = Id(form, id_type=3)
    with pytest.raises(AttributeError):
        ident.set(object.__new__(uuid.UUID))
    assert ident.kind == 7 and ident.data == bytes(form.capacity + 1)


@pytest.fixture
def limit_variable():
    """Replaces a 128-bit limit variable of the exporter for the duration of a test."""
    pythonapi = ctypes.pythonapi
    pythonapi.Py_IncRef.argtypes = pythonapi.Py_DecRef.argtypes = [ctypes.py_object]
    replaced = []

    def replace(name, value):
        slot = ctypes.c_void_p.from_address(capsule_pointer(pylong.__pyx_capi__[name]))
        pythonapi.Py_IncRef(value)
        replaced.append((slot, slot.value, value))
        slot.value = id(value)

    yield replace
    for slot, old, value in reversed(replaced):
        slot.value = old
        pythonapi.Py_DecRef(value)


def test_limits_are_read_at_each_call_and_the_128_bit_conversion_guards_its_range(form, limit_variable):
    ident = Id(form)
    limit_variable("_UINT128_MAX", 2**64 - 1)
    with pytest.raises(ValueError, match="too large"):
        ident.set(2**64 - 1)

    # Limits that let through values beyond 128 bits: the conversion itself refuses them.
    limit_variable("_UINT128_MAX", 2**140)
    limit_variable("_INT128_MIN", -(2**140))
    for value, kind, ctype in [(2**130, 1, "uint128_t"), (-(2**130), 2, "int128_t")]:
        with pytest.raises(OverflowError) as info:
            ident.set(value)
        assert str(info.value) == f"Integer ID {value} out of range for {ctype}"
        assert FUNCTION_PREFIX + form.setter in _traceback_names(info)
        assert ident.kind == kind and ident.data == bytes(form.capacity + 1)
