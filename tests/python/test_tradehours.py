"""The trading-hours stand-in as the system binds it: the session-block conversion, profile switching, the
profile's datetime entry and the session classes' constructors, all reached through their C-level entry points."""
import calendar
import ctypes
import datetime
import importlib
import math
import os
import struct

import pytest

from memview import capsule_name, capsule_pointer, pointer

th = importlib.import_module("tramsel.exchange_profile.c_tradehours")
feedqueue = importlib.import_module("tramsel.base.c_feedcore.c_feedqueue")
runtime = ctypes.CDLL(os.path.join(os.path.dirname(th.__file__), "libc_hoursrt_base.so"))

PROFILE_T = "struct __pyx_obj_7tramsel_16exchange_profile_12c_tradehours_ExchangeProfile *"

BLOCK = struct.Struct("<diBBBBHBBH2xddi4x")
FIELDS = ("elapsed_seconds", "nanosecond", "hour", "minute", "second", "session_phase", "year", "month", "day",
          "date_flag", "unix_ts", "seconds_of_day", "ordinal")
assert BLOCK.size == 48

CONTINUOUS, PRE_OPEN, CLOSED, BREAK, OPEN_AUCTION, CLOSE_AUCTION = 0x00, 0x01, 0x02, 0x10, 0x80, 0xC0

_unix_to_datetime = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_double, ctypes.c_void_p)(
    capsule_pointer(th.__pyx_capi__["c_hoursrt_unix_to_datetime"]))


def vtable_entry(cls, index, restype, *argtypes):
    table = capsule_pointer(cls.__pyx_vtable__)
    return ctypes.PYFUNCTYPE(restype, *argtypes)(pointer(table + 8 * index))


def fill_block(ts, buf=None):
    buf = buf or ctypes.create_string_buffer(48)
    assert _unix_to_datetime(ts, ctypes.addressof(buf)) == 0
    return buf


def convert(ts):
    return dict(zip(FIELDS, BLOCK.unpack(fill_block(ts).raw)))


def unix(*local, tz=0):
    """Unix time of a local wall-clock time (year, month, day, h, m, s) in a zone `tz` seconds east of UTC."""
    return calendar.timegm(local + (0,) * (6 - len(local))) - tz


def ordinal_ts(ordinal):
    return (ordinal - 719163) * 86400.0


@pytest.fixture
def use_profile():
    """Switches the current profile for one test and puts the default back afterwards."""
    yield th.use_profile
    th.use_profile(th.PROFILE_DEFAULT)


def test_exports_classes_and_tables():
    capi = th.__pyx_capi__
    assert list(capi) == ["PROFILE", "PROFILE_CN", "PROFILE_DEFAULT", "c_hoursrt_unix_to_datetime"]
    assert [capsule_name(c) for c in capi.values()] == [PROFILE_T] * 3 + ["int (double, session_datetime_t *)"]
    for name in ("PROFILE_CN", "PROFILE_DEFAULT"):
        assert pointer(capsule_pointer(capi[name])) == id(getattr(th, name))
    sizes = {
        th: {"SessionTime": 40, "SessionTimeRange": 56, "SessionDate": 56, "SessionDateEx": 40,
             "SessionDateRange": 64, "SessionDateTime": 56, "CallAuction": 32, "SessionBreak": 32,
             "ExchangeProfile": 96},
        feedqueue: {"MarketDataBufferCache": 64, "MarketDataBuffer": 56, "MarketDataRingBuffer": 48,
                    "MarketDataConcurrentBuffer": 48},
    }
    for module, classes in sizes.items():
        for name, size in classes.items():
            cls = getattr(module, name)
            assert cls.__basicsize__ == size, name
            assert capsule_pointer(cls.__pyx_vtable__), name


def test_profiles():
    default, cn = th.PROFILE_DEFAULT, th.PROFILE_CN
    assert th.PROFILE is default
    assert (default.profile_id, default.tz_offset, default.time_zone) == ("DEFAULT", 0.0, datetime.timezone.utc)
    assert (cn.profile_id, cn.tz_offset) == ("CN", 28800.0)
    assert cn.time_zone.utcoffset(None) == datetime.timedelta(hours=8)
    # The object's time zone and its C record's offset (c_profile at 24, tz_offset at 152) are one setting.
    assert ctypes.c_double.from_address(pointer(id(cn) + 24) + 152).value == 28800.0


@pytest.mark.parametrize("ts", [math.nan, math.inf, -math.inf])
def test_non_finite_time_fails_and_leaves_the_block(ts):
    buf = ctypes.create_string_buffer(b"\xab" * 48, 48)
    with pytest.raises(ValueError, match="cannot be converted"):
        _unix_to_datetime(ts, ctypes.addressof(buf))
    assert buf.raw == b"\xab" * 48


CALENDAR_CASES = [
    # (profile, unix time, expected fields)
    ("PROFILE_DEFAULT", 0.0, dict(ordinal=719163, year=1970, month=1, day=1, hour=0, minute=0, second=0,
                                  nanosecond=0, date_flag=1, session_phase=CONTINUOUS, elapsed_seconds=0.0,
                                  seconds_of_day=0.0, unix_ts=0.0)),
    ("PROFILE_CN", 0.0, dict(ordinal=719163, year=1970, month=1, day=1, hour=8, minute=0, second=0,
                             seconds_of_day=28800.0, unix_ts=0.0)),
    ("PROFILE_DEFAULT", ordinal_ts(738945), dict(ordinal=738945, year=2024, month=2, day=29)),
    ("PROFILE_DEFAULT", ordinal_ts(738580), dict(ordinal=738580, year=2023, month=3, day=1)),
    ("PROFILE_DEFAULT", ordinal_ts(730485), dict(ordinal=730485, year=2000, month=12, day=31)),
    ("PROFILE_DEFAULT", ordinal_ts(3652060) - 1, dict(ordinal=3652059, year=9999, month=12, day=31, hour=23,
                                                     minute=59, second=59)),
    ("PROFILE_CN", ordinal_ts(3652060) - 28800 - 1, dict(ordinal=3652059, year=9999, month=12, day=31, hour=23)),
    ("PROFILE_DEFAULT", ordinal_ts(1), dict(ordinal=1, year=1, month=1, day=1, hour=0)),
    ("PROFILE_DEFAULT", 1_700_000_000.25, dict(nanosecond=250_000_000, second=20)),
    # Before 1970 the time of day stays on the same side of midnight as the day.
    ("PROFILE_DEFAULT", -1.0, dict(ordinal=719162, year=1969, month=12, day=31, hour=23, minute=59, second=59,
                                   seconds_of_day=86399.0)),
    ("PROFILE_DEFAULT", -0.25, dict(day=31, second=59, nanosecond=750_000_000)),
]


@pytest.mark.parametrize("profile,ts,expected", CALENDAR_CASES)
def test_calendar(use_profile, profile, ts, expected):
    use_profile(getattr(th, profile))
    got = convert(ts)
    assert {k: got[k] for k in expected} == expected


@pytest.mark.parametrize("profile,ts", [
    ("PROFILE_DEFAULT", ordinal_ts(3652060)),
    ("PROFILE_CN", ordinal_ts(3652060) - 28800),
    ("PROFILE_DEFAULT", ordinal_ts(1) - 1),
    ("PROFILE_CN", ordinal_ts(1) - 28800 - 1),
    ("PROFILE_DEFAULT", 1e300),
])
def test_local_day_outside_the_calendar_fails(use_profile, profile, ts):
    use_profile(getattr(th, profile))
    with pytest.raises(ValueError):
        _unix_to_datetime(ts, ctypes.addressof(ctypes.create_string_buffer(48)))


@pytest.mark.parametrize("profile", ["PROFILE_DEFAULT", "PROFILE_CN"])
def test_calendar_agrees_with_datetime(use_profile, profile):
    use_profile(getattr(th, profile))
    zone = th.PROFILE.time_zone
    step = 9973 * 86400 + 3671  # a prime number of days: walks through months, times of day and leap years
    for ts in range(int(ordinal_ts(2)), int(ordinal_ts(3652059)), step):
        want = datetime.datetime.fromtimestamp(ts, zone)
        got = convert(float(ts))
        assert (got["year"], got["month"], got["day"], got["hour"], got["minute"], got["second"]) == \
            (want.year, want.month, want.day, want.hour, want.minute, want.second), ts
        assert got["ordinal"] == want.toordinal()


CN_DAY = [
    # (local time on Friday 2024-03-01, elapsed trading seconds, phase)
    ((0, 0, 0), -34200.0, CLOSED),
    ((9, 15, 0), -900.0, OPEN_AUCTION),
    ((9, 24, 59), -301.0, OPEN_AUCTION),
    ((9, 25, 0), -300.0, PRE_OPEN),
    ((9, 29, 59), -1.0, PRE_OPEN),
    ((9, 30, 0), 0.0, CONTINUOUS),
    ((11, 29, 59), 7199.0, CONTINUOUS),
    ((11, 30, 0), 7200.0, BREAK),
    ((11, 30, 1), 7200.0, BREAK),
    ((12, 59, 59), 7200.0, BREAK),
    ((13, 0, 0), 7200.0, CONTINUOUS),
    ((13, 0, 1), 7201.0, CONTINUOUS),
    ((14, 57, 0), 14220.0, CLOSE_AUCTION),
    ((15, 0, 0), 14400.0, CLOSED),
    ((15, 0, 1), 14401.0, CLOSED),
    ((23, 59, 59), 14400.0 + 32399.0, CLOSED),
]


@pytest.mark.parametrize("hms,elapsed,phase", CN_DAY)
def test_cn_session_elapsed_time_and_phase(use_profile, hms, elapsed, phase):
    use_profile(th.PROFILE_CN)
    got = convert(float(unix(2024, 3, 1, *hms, tz=28800)))
    assert (got["hour"], got["minute"], got["second"]) == hms
    assert (got["elapsed_seconds"], got["session_phase"], got["date_flag"]) == (elapsed, phase, 1)


def test_trading_days(use_profile):
    saturday, sunday, monday = (unix(2024, 3, d, 10, tz=28800) for d in (2, 3, 4))
    use_profile(th.PROFILE_CN)
    assert [convert(float(t))["date_flag"] for t in (saturday, sunday, monday)] == [0, 0, 1]
    use_profile(th.PROFILE_DEFAULT)
    assert [convert(float(t))["date_flag"] for t in (saturday, sunday, monday)] == [1, 1, 1]


def test_default_profile_trades_all_day():
    for ts in (0.0, 1_709_251_199.5, unix(2024, 3, 2, 12, 0, 1)):
        got = convert(float(ts))
        assert got["elapsed_seconds"] == got["seconds_of_day"]
        assert got["session_phase"] == CONTINUOUS


def test_use_profile_moves_every_view_of_the_current_profile(use_profile):
    ex_profile = ctypes.c_void_p.in_dll(runtime, "EX_PROFILE")
    profile_var = capsule_pointer(th.__pyx_capi__["PROFILE"])

    def current():
        return th.PROFILE, pointer(profile_var), ex_profile.value

    def c_record(profile):
        return pointer(id(profile) + 24)

    cn, default = th.PROFILE_CN, th.PROFILE_DEFAULT
    assert current() == (default, id(default), c_record(default))
    assert use_profile(cn) is None
    assert current() == (cn, id(cn), c_record(cn))
    assert convert(0.0)["hour"] == 8
    for bad in (None, object(), "CN"):
        with pytest.raises(TypeError, match="Argument 'profile' has incorrect type"):
            use_profile(bad)
    assert current() == (cn, id(cn), c_record(cn))
    use_profile(default)
    assert current() == (default, id(default), c_record(default))
    assert convert(0.0)["hour"] == 0


def test_profile_datetime_entry():
    to_datetime = vtable_entry(th.ExchangeProfile, 9, ctypes.py_object, ctypes.py_object, ctypes.c_double)
    ts = 1_709_256_600.25  # 2024-03-01 01:30:00.25 UTC
    for profile, hour in ((th.PROFILE_DEFAULT, 1), (th.PROFILE_CN, 9)):
        got = to_datetime(profile, ts)
        assert type(got) is datetime.datetime
        assert got.tzinfo is profile.time_zone
        assert (got.hour, got.minute, got.microsecond) == (hour, 30, 250_000)
        assert got == datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    # Each profile converts in its own zone, whichever profile is current.
    assert th.PROFILE is th.PROFILE_DEFAULT and to_datetime(th.PROFILE_CN, 0.0).hour == 8
    with pytest.raises(ValueError):
        to_datetime(th.PROFILE_CN, math.nan)


def test_session_objects_from_a_block(use_profile):
    use_profile(th.PROFILE_CN)
    buf = fill_block(unix(2024, 3, 1, 11, 30, 1, tz=28800) + 0.5)
    address = ctypes.addressof(buf)
    options = (ctypes.c_int32 * 2)(1, 0)
    new_time = vtable_entry(th.SessionTime, 0, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
    new_date = vtable_entry(th.SessionDate, 0, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
    new_datetime = vtable_entry(th.SessionDateTime, 0, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)

    t = new_time(address, None)
    d = new_date(address + 16, None)
    dt = new_datetime(address, ctypes.addressof(options))
    buf[:] = b"\0" * 48  # the objects hold their own copies, not the block

    assert type(t) is th.SessionTime and type(d) is th.SessionDate and type(dt) is th.SessionDateTime
    assert (t.hour, t.minute, t.second, t.nanosecond, t.elapsed_seconds, t.session_phase) == \
        (11, 30, 1, 500_000_000, 7200.0, BREAK)
    assert (d.year, d.month, d.day, d.date_flag) == (2024, 3, 1, 1)
    assert (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.nanosecond) == (2024, 3, 1, 11, 30, 1,
                                                                                         500_000_000)
    assert (dt.elapsed_seconds, dt.session_phase, dt.date_flag) == (7200.0, BREAK, 1)
    assert dt.unix_ts == unix(2024, 3, 1, 11, 30, 1, tz=28800) + 0.5
    with pytest.raises(AttributeError):
        t.hour = 3


def test_a_profile_switch_within_one_local_day_takes_the_new_profiles_date_flag(use_profile):
    """The conversion remembers the day it converted last; the same local day under another profile must still
    get that profile's answer (the regional profile trades on weekdays only, the default one every day)."""
    saturday_noon = float(unix(2024, 3, 2, 12))  # 20:00 of the same Saturday in UTC+8
    flags = []
    for profile in ("PROFILE_CN", "PROFILE_CN", "PROFILE_DEFAULT", "PROFILE_DEFAULT", "PROFILE_CN"):
        use_profile(getattr(th, profile))
        block = convert(saturday_noon)
        assert (block["year"], block["month"], block["day"]) == (2024, 3, 2)
        flags.append(block["date_flag"])
    friday = convert(float(unix(2024, 3, 1, 12)))
    assert flags == [0, 0, 1, 1, 0] and friday["date_flag"] == 1 and friday["day"] == 1
