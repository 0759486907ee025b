"""The stand-ins of the outside modules: what the system binds from them, and that it works."""
import ctypes
import gc
import importlib
import weakref

import pytest

from kelmor import env
from kelmor.allocator_protocol import c_heapmem, c_memproto as ap, c_sharedmem
from kelmor.backports import pylong
from kelmor.intern_string import c_strpool
from tramsel.base import c_memproto as md

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    return _get_name(capsule).decode()


def capsule_pointer(capsule):
    return _get_pointer(capsule, _get_name(capsule))


def variable_address(module, name):
    """Address of the C-level variable `name` that `module` publishes."""
    return capsule_pointer(module.__pyx_capi__[name])


def pointer_at(address):
    return ctypes.c_void_p.from_address(address).value or 0


def vtable(cls):
    return capsule_pointer(cls.__dict__["__pyx_vtable__"])


def object_vtab(obj):
    """The method-table pointer that every object of the library keeps right after its header."""
    return pointer_at(id(obj) + 16)


def template_flags(address):
    """(with_lock, with_shm, with_freelist) of the allocator-protocol header at `address`."""
    return tuple(ctypes.string_at(address + 32, 3))


# ---- what the system binds ----

@pytest.mark.parametrize(
    "module, name, size, with_table",
    [
        ("kelmor.env", "EnvConfigContext", 40, True),
        ("kelmor.allocator_protocol.c_chunks", "MemoryBlock", 40, True),
        ("kelmor.allocator_protocol.c_heapmem", "HeapMemoryPage", 32, True),
        ("kelmor.allocator_protocol.c_heapmem", "HeapMemoryBlock", 48, True),
        ("kelmor.allocator_protocol.c_heapmem", "HeapAllocator", 40, True),
        ("kelmor.allocator_protocol.c_memproto", "AllocatorConfigContext", 48, True),
        ("kelmor.allocator_protocol.c_memproto", "AllocatorProtocol", 32, True),
        ("kelmor.allocator_protocol.c_twoface", "ChunkView", 56, True),
        ("kelmor.allocator_protocol.c_twoface", "ChunkCursor", 80, True),
        ("kelmor.allocator_protocol.c_twoface", "ChunkMark", 16, False),
        ("kelmor.intern_string.c_strpool", "InternString", 48, True),
        ("kelmor.intern_string.c_strpool", "InternStringPool", 40, True),
        ("kelmor.intern_string.c_strpool", "IstrTestToolkit", 144, True),
        ("tramsel.base.c_memproto", "MDConfigContext", 48, True),
    ],
)
def test_classes_have_the_bound_sizes_and_tables(module, name, size, with_table):
    cls = getattr(importlib.import_module(module), name)
    assert cls.__basicsize__ == size
    assert cls.__module__ + "." + cls.__qualname__ == module + "." + name
    if with_table:
        assert vtable(cls)
    else:
        assert "__pyx_vtable__" not in cls.__dict__


HEAPMEM_OBJ = "struct __pyx_obj_6kelmor_18allocator_protocol_9c_heapmem_HeapAllocator *"
AP_CONTEXT = "struct __pyx_obj_6kelmor_18allocator_protocol_10c_memproto_AllocatorConfigContext *"
POOL_OBJ = "struct __pyx_obj_6kelmor_13intern_string_9c_strpool_InternStringPool *"
MD_CONTEXT = "struct __pyx_obj_7tramsel_4base_10c_memproto_MDConfigContext *"
PROTOCOL = "allocator_protocol *"


@pytest.mark.parametrize(
    "module, exports",
    [
        (c_heapmem, [("C_ALLOCATOR", "heap_allocator *"), ("ALLOCATOR", HEAPMEM_OBJ)]),
        (c_sharedmem, [("C_SHAREDMEM", "shm_allocator_ctx *")]),
        (ap, [("AP_DEFAULT_ALLOCATOR", PROTOCOL), ("AP_HEAP_ALLOCATOR", PROTOCOL), ("AP_SHM_ALLOCATOR", PROTOCOL)]
         + [(n, AP_CONTEXT) for n in ("AP_FREELIST", "AP_LOCKED", "AP_LOCKFREE", "AP_SHARED")]),
        (c_strpool, [("C_INTRA_POOL", "istr_map *"), ("C_POOL", "istr_map *"),
                     ("INTRA_POOL", POOL_OBJ), ("POOL", POOL_OBJ)]),
        (pylong, [(n, "PyObject *") for n in ("_INT128_MAX", "_INT128_MIN", "_UINT128_MAX")]),
        (md, [("MD_DEFAULT_ALLOCATOR", PROTOCOL), ("MD_HEAP_ALLOCATOR", PROTOCOL), ("MD_SHM_ALLOCATOR", PROTOCOL),
              ("MD_CFG_FREELIST", "bool"), ("MD_CFG_LOCKED", "bool"), ("MD_CFG_SHARED", "bool"),
              ("HEAP_ALLOCATOR", "heap_allocator *"), ("SHM_ALLOCATOR", "shm_allocator_ctx *")]
         + [(n, MD_CONTEXT) for n in ("MD_FREELIST", "MD_LOCKED", "MD_LOCKFREE", "MD_SHARED")]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_c_level_exports_in_order_with_their_type_strings(module, exports):
    capi = module.__pyx_capi__
    assert [(name, capsule_name(capi[name])) for name in capi] == exports


@pytest.mark.parametrize(
    "module, name",
    [(c_heapmem, "C_ALLOCATOR"), (c_sharedmem, "C_SHAREDMEM"), (ap, "AP_HEAP_ALLOCATOR"),
     (ap, "AP_SHM_ALLOCATOR"), (c_strpool, "C_POOL"), (c_strpool, "C_INTRA_POOL"), (md, "MD_HEAP_ALLOCATOR"),
     (md, "MD_SHM_ALLOCATOR"), (md, "HEAP_ALLOCATOR"), (md, "SHM_ALLOCATOR")],
)
def test_address_attributes_hold_the_variables_values(module, name):
    assert getattr(module, name) == pointer_at(variable_address(module, name)) != 0


@pytest.mark.parametrize(
    "module, name",
    [(c_heapmem, "ALLOCATOR"), (c_strpool, "POOL"), (c_strpool, "INTRA_POOL"), (pylong, "_UINT128_MAX"),
     (ap, "AP_SHARED"), (md, "MD_LOCKFREE")],
)
def test_object_variables_hold_the_attributes(module, name):
    assert pointer_at(variable_address(module, name)) == id(getattr(module, name))


@pytest.mark.parametrize(
    "cls", [c_heapmem.HeapAllocator, c_heapmem.HeapMemoryPage, c_strpool.InternStringPool, c_strpool.InternString]
)
def test_bind_only_classes_are_made_from_c_only(cls):
    with pytest.raises(TypeError):
        cls()


def test_heap_allocator_object_faces_the_c_allocator():
    assert object_vtab(c_heapmem.ALLOCATOR) == vtable(c_heapmem.HeapAllocator)
    assert pointer_at(id(c_heapmem.ALLOCATOR) + 24) == c_heapmem.C_ALLOCATOR


# ---- EnvConfigContext ----

def test_keywords_become_overrides_and_originals_start_empty():
    given = {"book_size": 5, "name": "x"}
    ctx = env.EnvConfigContext(**given)
    given["book_size"] = 6
    assert ctx.overrides == {"book_size": 5, "name": "x"}
    assert ctx.originals == {}
    assert env.EnvConfigContext().overrides == {}
    assert env.EnvConfigContext().originals is not env.EnvConfigContext().originals


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError, match=r"^EnvConfigContext\(\) takes exactly 0 positional arguments \(1 given\)$"):
        env.EnvConfigContext(5)


def test_with_block_gives_the_context_and_lets_errors_through():
    ctx = env.EnvConfigContext(a=1)
    with ctx as entered:
        assert entered is ctx
    with pytest.raises(KeyError):
        with ctx:
            raise KeyError("inside")


def test_each_object_runs_its_own_classes_table():
    class Sub(env.EnvConfigContext):
        pass

    base_table = vtable(env.EnvConfigContext)
    assert object_vtab(env.EnvConfigContext()) == base_table
    assert object_vtab(Sub()) == base_table
    for obj, cls in ((md.MDConfigContext(), md.MDConfigContext), (ap.AP_SHARED, ap.AllocatorConfigContext)):
        assert object_vtab(obj) == vtable(cls) != base_table


def test_garbage_collection_reaches_cycles_through_the_dicts():
    class Sub(env.EnvConfigContext):
        pass

    ctx = Sub()
    ctx.overrides["me"] = ctx
    alive = weakref.ref(ctx)
    del ctx
    gc.collect()
    assert alive() is None


# ---- allocator contexts ----

def current_md_flags():
    """Flags of the package's current default template, after checking that every view of it agrees."""
    assert md.default_allocator() == md.MD_DEFAULT_ALLOCATOR == pointer_at(variable_address(md, "MD_DEFAULT_ALLOCATOR"))
    settings = tuple(getattr(md, "MD_CFG_" + n) for n in ("LOCKED", "SHARED", "FREELIST"))
    c_settings = tuple(ctypes.c_bool.from_address(variable_address(md, "MD_CFG_" + n)).value
                       for n in ("LOCKED", "SHARED", "FREELIST"))
    assert settings == c_settings
    return template_flags(md.MD_DEFAULT_ALLOCATOR)


def test_templates_lie_over_the_librarys_allocators():
    assert current_md_flags() == (0, 0, 1)
    assert md.MD_DEFAULT_ALLOCATOR == md.MD_HEAP_ALLOCATOR
    assert template_flags(md.MD_SHM_ALLOCATOR) == (0, 1, 0)
    assert md.HEAP_ALLOCATOR == c_heapmem.C_ALLOCATOR
    assert md.SHM_ALLOCATOR == c_sharedmem.C_SHAREDMEM
    for base in (md, ap):
        prefix = "MD_" if base is md else "AP_"
        heap, shm = getattr(base, prefix + "HEAP_ALLOCATOR"), getattr(base, prefix + "SHM_ALLOCATOR")
        assert pointer_at(heap + 16) == c_heapmem.C_ALLOCATOR
        assert pointer_at(shm + 8) == c_sharedmem.C_SHAREDMEM
        assert pointer_at(shm) == pointer_at(c_sharedmem.C_SHAREDMEM) != 0


PLAIN = md.MDConfigContext(freelist=False)


@pytest.mark.parametrize(
    "contexts, flags",
    [
        ([md.MD_SHARED], (0, 1, 0)),
        ([md.MD_LOCKED], (1, 0, 1)),
        ([md.MD_LOCKED, md.MD_SHARED], (1, 1, 0)),
        ([md.MD_LOCKED, md.MD_LOCKFREE], (0, 0, 1)),
        ([md.MD_SHARED, md.MD_FREELIST], (0, 1, 0)),
        ([PLAIN], (0, 0, 0)),
        ([PLAIN, md.MD_LOCKED], (1, 0, 0)),
        ([PLAIN, md.MD_FREELIST], (0, 0, 1)),
    ],
)
def test_contexts_switch_the_default_template_and_restore_it(contexts, flags):
    nest(contexts, flags)
    assert current_md_flags() == (0, 0, 1)


@pytest.mark.parametrize(
    "contexts, flags",
    [
        ([md.MD_SHARED, md.MD_LOCKED, md.MD_SHARED], (1, 1, 0)),
        ([md.MD_LOCKED, md.MD_LOCKFREE, md.MD_LOCKED], (1, 0, 1)),
        ([PLAIN, md.MD_SHARED, PLAIN, md.MD_LOCKED, PLAIN], (1, 1, 0)),
    ],
)
def test_reentering_one_context_restores_every_level(contexts, flags):
    nest(contexts, flags)


def nest(contexts, innermost):
    """Enters the contexts one inside the other; each level must get its own settings back on leaving."""
    if not contexts:
        assert current_md_flags() == innermost
        return
    before = current_md_flags()
    with contexts[0]:
        nest(contexts[1:], innermost)
    assert current_md_flags() == before


def test_settings_come_back_when_the_block_raises():
    with pytest.raises(ZeroDivisionError):
        with md.MD_SHARED:
            1 / 0
    assert current_md_flags() == (0, 0, 1)


class NoTruth:
    def __bool__(self):
        raise ArithmeticError("no truth value")


@pytest.mark.parametrize(
    "ctx, exc, text",
    [
        (md.MDConfigContext(bogus=True), ValueError, "unknown allocator setting 'bogus'"),
        (md.MDConfigContext(shared=True, locked=NoTruth()), ArithmeticError, "no truth value"),
    ],
)
def test_a_failing_activation_fails_the_block_and_changes_nothing(ctx, exc, text):
    ran = False
    with pytest.raises(exc, match=text):
        with ctx:
            ran = True
    assert not ran
    assert current_md_flags() == (0, 0, 1)
    with pytest.raises(RuntimeError, match="is not active"):
        ctx.__exit__(None, None, None)


def test_python_subclasses_of_a_context_switch_too():
    class Mine(md.MDConfigContext):
        pass

    with Mine(shared=True, locked=True):
        assert current_md_flags() == (1, 1, 0)
    assert current_md_flags() == (0, 0, 1)


def test_the_librarys_contexts_switch_only_its_own_default():
    assert template_flags(ap.AP_DEFAULT_ALLOCATOR) == (0, 0, 1)
    with ap.AP_SHARED:
        assert template_flags(ap.AP_DEFAULT_ALLOCATOR) == (0, 1, 0)
        assert pointer_at(variable_address(ap, "AP_DEFAULT_ALLOCATOR")) == ap.AP_DEFAULT_ALLOCATOR
        assert current_md_flags() == (0, 0, 1)
    assert ap.AP_DEFAULT_ALLOCATOR == ap.AP_HEAP_ALLOCATOR


# ---- intern-string pools ----

@pytest.mark.parametrize("text", ["AAPL", "", "600000.SH", "日本株", "a\0b", "x" * 5000])
def test_pools_intern_one_copy_per_text(text):
    raw = text.encode()
    for pool in (c_strpool.POOL, c_strpool.INTRA_POOL):
        address = pool.intern(text)
        assert pool.intern(text="" + text) == address
        assert ctypes.string_at(address, len(raw) + 1) == raw + b"\0"
    assert c_strpool.POOL.intern(text) != c_strpool.INTRA_POOL.intern(text)


def test_pools_lie_in_the_memory_of_their_templates():
    assert c_strpool.POOL.address == c_strpool.C_POOL
    assert c_strpool.INTRA_POOL.address == c_strpool.C_INTRA_POOL
    assert template_flags(c_strpool.C_POOL - 96)[1:] == (1, 0)
    assert template_flags(c_strpool.C_INTRA_POOL - 96)[1:] == (0, 1)
    assert c_strpool.POOL.lock_on_intern == c_strpool.INTRA_POOL.lock_on_intern == 1


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda p: p.intern(), r"^intern\(\) takes exactly 1 positional argument \(0 given\)$"),
        (lambda p: p.intern(5), r"^Argument 'text' has incorrect type \(expected str, got int\)$"),
        (lambda p: p.intern(type("S", (str,), {})("a")), r"expected str, got S\)$"),
        (lambda p: p.intern(b"a"), r"expected str, got bytes\)$"),
        (lambda p: p.intern("a", text="a"), r"got multiple values for keyword argument 'text'"),
    ],
)
def test_intern_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call(c_strpool.POOL)


class Options(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("lock_on_intern", ctypes.c_int)]


def from_map(map_address, options):
    """Calls InternStringPool's table entry 0, as the system's string-pool module does."""
    entry = pointer_at(vtable(c_strpool.InternStringPool))
    call = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)(entry)
    made = call(map_address, ctypes.addressof(options) if options is not None else None)
    pool = ctypes.cast(made, ctypes.py_object).value
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(pool))  # the entry returned a new reference
    return pool


@pytest.mark.parametrize(
    "options, lock_on_intern", [(None, 0), (Options(0, 1), 0), (Options(1, 0), 0), (Options(1, 1), 1)]
)
def test_static_constructor_over_a_map(options, lock_on_intern):
    pool = from_map(c_strpool.C_INTRA_POOL, options)
    assert type(pool) is c_strpool.InternStringPool
    assert object_vtab(pool) == vtable(c_strpool.InternStringPool)
    assert (pool.address, pool.lock_on_intern) == (c_strpool.C_INTRA_POOL, lock_on_intern)
    assert pool.intern("MSFT") == c_strpool.INTRA_POOL.intern("MSFT")


def test_a_pool_without_a_map_interns_nothing():
    pool = from_map(None, Options(1, 1))
    assert pool.address == 0
    with pytest.raises(MemoryError):
        pool.intern("AAPL")


# ---- 128-bit limits ----

@pytest.mark.parametrize(
    "name, value", [("_INT128_MAX", 2**127 - 1), ("_INT128_MIN", -(2**127)), ("_UINT128_MAX", 2**128 - 1)]
)
def test_128_bit_limits(name, value):
    assert type(getattr(pylong, name)) is int
    assert getattr(pylong, name) == value
