"""The binding kit, seen through two test-only modules: an exporter and an importer that binds to it."""
import importlib
import importlib.util
import pickle
import copy
import types
import warnings

import pytest

import kitprobe_exporter as exporter
import kitprobe_importer as importer


def test_bindings_reach_the_exporters_objects():
    assert importer.counter_address() == exporter.counter_address()
    assert importer.read_counter() == 7
    assert importer.read_book_size() == 10
    assert importer.call_add(2, 40) == 42
    assert importer.twice(exporter.Widget(), 21) == 42


def test_capi_capsules_are_named_by_their_c_type():
    capi = exporter.__pyx_capi__
    assert list(capi) == ["COUNTER", "BOOK_SIZE", "add"]
    assert [str(c).split('"')[1] for c in capi.values()] == ["int", "size_t", "int (int, int)"]


@pytest.mark.parametrize(
    "case, exc, text",
    [
        ("missing_class", AttributeError, "Gadget"),
        ("not_a_type", TypeError, "kitprobe_exporter.NOT_A_TYPE is not a type object"),
        ("smaller", ValueError,
         "kitprobe_exporter.Widget size changed, may indicate binary incompatibility. "
         "Expected 40 from C header, got 32 from PyObject"),
        ("no_vtable", KeyError, "__pyx_vtable__"),
        ("bad_vtable", RuntimeError, "invalid vtable found for imported type"),
        ("missing_variable", ImportError, "kitprobe_exporter does not export expected C variable NOPE"),
        ("wrong_variable_type", TypeError,
         "C variable kitprobe_exporter.COUNTER has wrong signature (expected long, got int)"),
        ("missing_function", ImportError, "kitprobe_exporter does not export expected C function sub"),
        ("wrong_signature", TypeError,
         "C function kitprobe_exporter.add has wrong signature (expected long (int, int), got int (int, int))"),
        ("missing_module", ModuleNotFoundError, "kitprobe_nowhere"),
    ],
)
def test_binding_errors(case, exc, text):
    with pytest.raises(exc) as info:
        importer.bind_case(case)
    message = info.value.args[0] if exc is KeyError else str(info.value)
    assert text in message
    if exc is not KeyError and case not in ("missing_class", "missing_module"):
        assert str(info.value) == text


def test_larger_class_only_warns():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        importer.bind_case("larger")
    assert [str(w.message) for w in seen] == [
        "kitprobe_exporter.Widget size changed, may indicate binary incompatibility. "
        "Expected 24 from C header, got 32 from PyObject"
    ]


def test_a_wrong_binding_fails_the_import_with_a_traceback_entry(python_subprocess):
    proc = python_subprocess("import kitprobe_importer", {"KITPROBE_IMPORTER_CASE": "wrong_signature"})
    assert proc.returncode == 1
    assert "init kitprobe_importer" in proc.stderr
    assert proc.stderr.strip().endswith(
        "TypeError: C function kitprobe_exporter.add has wrong signature (expected long (int, int), got int (int, int))"
    )


def test_a_failing_start_up_drops_the_module(python_subprocess):
    code = (
        "import sys\n"
        "try:\n    import kitprobe_exporter\nexcept RuntimeError as e:\n    print('raised', e)\n"
        "print('kitprobe_exporter' in sys.modules)\n"
    )
    proc = python_subprocess(code, {"KITPROBE_EXPORTER_FAIL": "1"})
    assert proc.stdout.split("\n")[:2] == ["raised exporter asked to fail", "False"], proc.stderr
    proc = python_subprocess("import kitprobe_exporter", {"KITPROBE_EXPORTER_FAIL": "1"})
    assert "init kitprobe_exporter" in proc.stderr


def test_reimport_hands_back_the_first_module_object():
    first = exporter
    spec = importlib.util.find_spec("kitprobe_exporter")
    again = importlib.util.module_from_spec(spec)
    assert again is first
    spec.loader.exec_module(again)  # execution on the same object succeeds and does nothing
    assert again.Widget is first.Widget


def test_exec_on_another_module_object_is_refused():
    with pytest.raises(RuntimeError) as info:
        exporter.run_exec_step(types.ModuleType("kitprobe_exporter"))
    assert str(info.value) == (
        "Module 'kitprobe_exporter' has already been imported. Re-initialisation is not supported."
    )


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    # From 3.12 on an isolated interpreter (its own GIL) is refused by the import system before the module's
    # own guard runs; a legacy one reaches the guard.
    try:
        interp = interpreters.create(isolated=False)
    except TypeError:
        interp = interpreters.create()
    try:
        script = (
            "try:\n    import kitprobe_exporter\nexcept ImportError as e:\n    msg = str(e)\n"
            "else:\n    msg = 'imported'\n"
            "assert msg == 'Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.', msg\n"
        )
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize(
    "path, name, as_object, expected",
    [
        ("tramsel.base.c_feedcore.c_feedcore", "c_from_header_func", False,
         "__pyx_t_7tramsel_4base_10c_feedcore_10c_feedcore_c_from_header_func"),
        ("kelmor.intern_string.c_strpool", "InternStringPool", True,
         "struct __pyx_obj_6kelmor_13intern_string_9c_strpool_InternStringPool *"),
    ],
)
def test_mangled_names(path, name, as_object, expected):
    assert exporter.mangled(path, name, as_object) == expected


def test_pickling_and_copying_are_refused():
    w = exporter.Widget()
    for attempt in (lambda: pickle.dumps(w), lambda: copy.copy(w), lambda: copy.deepcopy(w)):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            attempt()


def test_override_dispatch():
    class Sub(exporter.Widget):
        def describe(self):
            return "override"

    class Plain(exporter.Widget):
        pass

    assert exporter.dispatch_describe(exporter.Widget()) == "base"
    assert exporter.dispatch_describe(Plain()) == "base"
    assert exporter.dispatch_describe(Sub()) == "override"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: exporter.probe(c=1), "probe() takes at least 1 positional argument (0 given)"),
        (lambda: exporter.probe(1, 2, 3, c=1), "probe() takes at most 2 positional arguments (3 given)"),
        (lambda: exporter.probe(1), "probe() needs keyword-only argument c"),
        (lambda: exporter.probe(1, c=1, e=2), "probe() got an unexpected keyword argument 'e'"),
        (lambda: exporter.probe(1, a=2, c=1), "probe() got multiple values for keyword argument 'a'"),
        (lambda: exporter.tuple_probe(1), "tuple_probe() takes exactly 2 positional arguments (1 given)"),
        (lambda: exporter.tuple_probe(1, 2, 3), "tuple_probe() takes exactly 2 positional arguments (3 given)"),
        (lambda: exporter.tuple_probe(1, x=2), "tuple_probe() got multiple values for keyword argument 'x'"),
        (lambda: exporter.record_probe("A"), "Record() takes exactly 0 positional arguments (1 given)"),
        (lambda: exporter.record_probe(price=1.0), "Record() needs keyword-only argument ticker"),
        (lambda: exporter.check_str(b"x"), "Argument 'value' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_arguments_land_by_position_and_keyword():
    assert exporter.probe(1, c=3) == (1, None, 3, None)
    assert exporter.probe(b=2, a=1, d=4, c=3) == (1, 2, 3, 4)
    assert exporter.tuple_probe(y=2, x=1) == (1, 2)
    assert exporter.record_probe(ticker="A", price=1.5, venue="X") == ("A", 1.5, {"venue": "X"})
    exporter.check_str(None)

    class S(str):
        pass

    with pytest.raises(TypeError, match="expected str, got S"):
        exporter.check_str(S("x"))


class HasInt:
    def __int__(self):
        return 12


@pytest.mark.parametrize(
    "func, value, expected",
    [
        (exporter.to_size_t, 2**64 - 1, 2**64 - 1),
        (exporter.to_size_t, 3.9, 3),
        (exporter.to_size_t, HasInt(), 12),
        (exporter.to_uint32, 2**32 - 1, 2**32 - 1),
        (exporter.to_int32, -(2**31), -(2**31)),
    ],
)
def test_integer_conversions(func, value, expected):
    assert func(value) == expected


@pytest.mark.parametrize(
    "func, value, exc, text",
    [
        (exporter.to_size_t, -1, OverflowError, "can't convert negative value to size_t"),
        (exporter.to_size_t, 2**64, OverflowError, None),
        (exporter.to_uint32, 2**32, OverflowError, "value too large to convert to uint32_t"),
        (exporter.to_uint32, -1, OverflowError, "can't convert negative value to uint32_t"),
        (exporter.to_int32, 2**31, OverflowError, "value too large to convert to md_data_type"),
        (exporter.to_int32, -(2**31) - 1, OverflowError, "value too large to convert to md_data_type"),
        (exporter.to_size_t, "7", TypeError, "an integer is required"),
        (exporter.to_size_t, None, TypeError, "an integer is required"),
    ],
)
def test_integer_conversion_errors(func, value, exc, text):
    with pytest.raises(exc) as info:
        func(value)
    if text:
        assert str(info.value) == text
