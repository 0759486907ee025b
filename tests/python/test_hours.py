"""The trading-hours profile modules: one source built as c_hours_east (PROFILE_CN) and c_hours_std
(PROFILE_DEFAULT). Start-up failures run in a fresh interpreter, since each module starts once per process."""
import importlib
import importlib.util
import json

import pytest

th = importlib.import_module("tramsel.exchange_profile.c_tradehours")

TRADEHOURS = "tramsel.exchange_profile.c_tradehours"
MODULES = {
    "tramsel.exchange_profile.c_hours_east": "PROFILE_CN",
    "tramsel.exchange_profile.c_hours_std": "PROFILE_DEFAULT",
}


@pytest.mark.parametrize("dotted, profile", MODULES.items())
def test_import_publishes_the_profile_and_runs_once(dotted, profile):
    module = importlib.import_module(dotted)
    assert importlib.import_module(dotted) is module
    assert getattr(module, profile) is getattr(th, profile)
    assert type(module.__test__) is dict and module.__test__ == {}
    other = ({"PROFILE_CN", "PROFILE_DEFAULT"} - {profile}).pop()
    assert not hasattr(module, other)
    assert not hasattr(module, "__pyx_capi__")

    # The create step hands back the first module, and executing it again changes nothing.
    spec = importlib.util.find_spec(dotted)
    again = importlib.util.module_from_spec(spec)
    assert again is module
    test_dict = module.__test__
    spec.loader.exec_module(again)
    assert module.__test__ is test_dict


@pytest.mark.parametrize("dotted, profile", MODULES.items())
def test_a_fresh_interpreter_imports_the_module_alone_without_warnings(python_subprocess, dotted, profile):
    # c_tradehours is first imported by the module's own start-up; any warning would be an error here.
    code = f"import {dotted} as m, sys; print(m.{profile} is sys.modules[{TRADEHOURS!r}].{profile})"
    proc = python_subprocess(code, {"PYTHONWARNINGS": "error"})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")


# A fresh interpreter runs SETUP against c_tradehours, then imports both modules and prints, as JSON, for
# each module either ["ok", <profile is what c_tradehours held>, <warnings>] or the exception's type and
# text with whether the module stayed in sys.modules.
SCRIPT = """
import importlib, json, sys, traceback, warnings
th = importlib.import_module({tradehours!r})
{setup}
held = {{name: getattr(th, name, None) for name in {profiles!r}}}
out = {{}}
for dotted, profile in {modules!r}.items():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            module = importlib.import_module(dotted)
        except Exception as e:
            entry = "init " + dotted in "".join(traceback.format_exception(e))
            out[dotted] = [type(e).__name__, str(e), dotted in sys.modules, entry]
            continue
    out[dotted] = ["ok", getattr(module, profile) is held[profile], [str(w.message) for w in seen]]
{after}
print(json.dumps(out))
"""


def run_both(python_subprocess, setup, after=""):
    code = SCRIPT.format(tradehours=TRADEHOURS, setup=setup, after=after, modules=MODULES,
                         profiles=sorted(set(MODULES.values())))
    proc = python_subprocess(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def failed(exc, text):
    """Both modules fail with this error, are not left in the module table and name their start-up."""
    return {dotted: [exc, text, False, True] for dotted in MODULES}


SIZE_TEXT = (TRADEHOURS + ".{} size changed, may indicate binary incompatibility. "
             "Expected {} from C header, got {} from PyObject")


def replace_class(name, slots, vtable=True):
    """A plain class in place of c_tradehours' `name`: 16 bytes plus 8 per slot, optionally with its table."""
    table = f"'__pyx_vtable__': th.{name}.__pyx_vtable__" if vtable else ""
    return f"th.{name} = type({name!r}, (), {{'__slots__': {tuple(f's{i}' for i in range(slots))!r}, {table}}})"


@pytest.mark.parametrize(
    "setup, expected",
    [
        # The C-level variables are bound for the check alone: either module fails when any of them is gone.
        ("del th.__pyx_capi__['PROFILE_DEFAULT']",
         failed("ImportError", TRADEHOURS + " does not export expected C variable PROFILE_DEFAULT")),
        ("del th.__pyx_capi__['PROFILE']",
         failed("ImportError", TRADEHOURS + " does not export expected C variable PROFILE")),
        ("th.__pyx_capi__['PROFILE_CN'] = th.__pyx_capi__['c_hoursrt_unix_to_datetime']",
         failed("TypeError", f"C variable {TRADEHOURS}.PROFILE_CN has wrong signature (expected struct __pyx_obj_7"
                "tramsel_16exchange_profile_12c_tradehours_ExchangeProfile *, got int (double, session_datetime_t *))")),
        # Classes: the size test, the type test and the method table.
        (replace_class("SessionBreak", 0), failed("ValueError", SIZE_TEXT.format("SessionBreak", 32, 16))),
        (replace_class("ExchangeProfile", 9), failed("ValueError", SIZE_TEXT.format("ExchangeProfile", 96, 88))),
        ("th.SessionDate = 7", failed("TypeError", TRADEHOURS + ".SessionDate is not a type object")),
        ("del th.CallAuction", failed("AttributeError", f"module '{TRADEHOURS}' has no attribute 'CallAuction'")),
        (replace_class("SessionTime", 3, vtable=False), failed("KeyError", "'__pyx_vtable__'")),
        ("th.SessionDateEx = type('SessionDateEx', (), {'__slots__': ('a', 'b', 'c'), "
         "'__pyx_vtable__': __import__('datetime').datetime_CAPI})",
         failed("RuntimeError", "invalid vtable found for imported type")),
    ],
    ids=["no-PROFILE_DEFAULT", "no-PROFILE", "wrong-type", "class-shrank", "profile-shrank", "not-a-type",
         "class-missing", "no-table", "empty-table"],
)
def test_start_up_failures(python_subprocess, setup, expected):
    assert run_both(python_subprocess, setup) == expected


def test_a_class_that_grew_only_warns(python_subprocess):
    warning = SIZE_TEXT.format("SessionTimeRange", 56, 64)
    out = run_both(python_subprocess, replace_class("SessionTimeRange", 6))
    assert out == {dotted: ["ok", True, [warning]] for dotted in MODULES}


def test_a_missing_profile_attribute_fails_only_the_module_that_publishes_it(python_subprocess):
    out = run_both(python_subprocess, "del th.PROFILE_CN")
    assert out == {
        "tramsel.exchange_profile.c_hours_east": ["ImportError", "cannot import name PROFILE_CN", False, True],
        "tramsel.exchange_profile.c_hours_std": ["ok", True, []],
    }


def test_a_missing_attribute_falls_back_to_a_registered_submodule(python_subprocess):
    setup = "del th.PROFILE_DEFAULT\nsys.modules[th.__name__ + '.PROFILE_DEFAULT'] = held_sub = object()"
    after = "assert sys.modules['tramsel.exchange_profile.c_hours_std'].PROFILE_DEFAULT is held_sub"
    out = run_both(python_subprocess, setup, after)
    assert out["tramsel.exchange_profile.c_hours_std"][0] == "ok"


def test_the_profile_is_the_attribute_at_import_time_and_stays_bound(python_subprocess):
    # The attribute, not the C-level variable, is what gets published; a later rebinding is not followed.
    setup = "th.PROFILE_CN, th.PROFILE_DEFAULT = th.PROFILE_DEFAULT, th.PROFILE_CN"
    after = (
        "east = sys.modules['tramsel.exchange_profile.c_hours_east']\n"
        "std = sys.modules['tramsel.exchange_profile.c_hours_std']\n"
        "th.PROFILE_CN = th.PROFILE_DEFAULT = None\n"
        "th.use_profile(std.PROFILE_DEFAULT)\n"
        "assert east.PROFILE_CN.profile_id == 'DEFAULT' and std.PROFILE_DEFAULT.profile_id == 'CN'\n"
    )
    out = run_both(python_subprocess, setup, after)
    assert out == {dotted: ["ok", True, []] for dotted in MODULES}


def test_a_missing_trading_hours_module_fails_the_import(python_subprocess):
    setup = "sys.modules[th.__name__] = None"
    out = run_both(python_subprocess, setup)
    for dotted in MODULES:
        assert out[dotted][0] == "ModuleNotFoundError" and TRADEHOURS in out[dotted][1]
