"""The string-pool module: two process-wide maps, published at C level and to Python."""
import importlib
import importlib.util
import os

import pytest

from memview import capsule_name, capsule_pointer, pointer, protocol_flags, shm_file, shm_page_name

strpool = importlib.import_module("tramsel.base.c_strpool")
kelmor_strpool = importlib.import_module("kelmor.intern_string.c_strpool")

POOL_T = "struct __pyx_obj_6kelmor_13intern_string_9c_strpool_InternStringPool *"


def test_exports_in_order_with_their_c_types():
    capi = strpool.__pyx_capi__
    assert list(capi) == ["C_INTRA_POOL", "C_POOL", "INTRA_POOL", "POOL"]
    assert [capsule_name(c) for c in capi.values()] == ["istr_map *", "istr_map *", POOL_T, POOL_T]


def test_attributes_match_the_c_level_variables():
    capi = strpool.__pyx_capi__
    for name in ("C_POOL", "C_INTRA_POOL"):
        value = getattr(strpool, name)
        assert isinstance(value, int) and value != 0
        assert pointer(capsule_pointer(capi[name])) == value
    for name in ("POOL", "INTRA_POOL"):
        wrapper = getattr(strpool, name)
        assert isinstance(wrapper, kelmor_strpool.InternStringPool)
        assert pointer(capsule_pointer(capi[name])) == id(wrapper)
    assert strpool.POOL.address == strpool.C_POOL
    assert strpool.INTRA_POOL.address == strpool.C_INTRA_POOL
    assert strpool.InternString is kelmor_strpool.InternString
    assert strpool.InternStringPool is kelmor_strpool.InternStringPool
    assert strpool.__test__ == {}


def test_the_two_pools_are_distinct_and_intern():
    assert strpool.C_POOL != strpool.C_INTRA_POOL
    shared = strpool.POOL.intern("600000.SH")
    local = strpool.INTRA_POOL.intern("600000.SH")
    assert shared != local
    assert strpool.POOL.intern("600000.SH") == shared
    assert strpool.INTRA_POOL.intern("600000.SH") == local


def test_pools_live_where_their_allocators_say():
    assert protocol_flags(strpool.C_POOL)[1:] == (1, 0)
    assert protocol_flags(strpool.C_INTRA_POOL)[1:] == (0, 1)
    assert os.path.exists(shm_file(shm_page_name(strpool.C_POOL)))


def test_pages_are_gone_after_the_process_exits(python_subprocess):
    proc = python_subprocess(
        "import sys; sys.path.insert(0, %r)\n"
        "import tramsel.base.c_strpool as s, memview, os\n"
        "path = memview.shm_file(memview.shm_page_name(s.C_POOL))\n"
        "assert os.path.exists(path)\n"
        "print(path)\n" % os.path.dirname(__file__)
    )
    assert proc.returncode == 0, proc.stderr
    assert not os.path.exists(proc.stdout.strip())


def test_reimport_gives_the_registered_module():
    spec = importlib.util.find_spec("tramsel.base.c_strpool")
    again = importlib.util.module_from_spec(spec)
    assert again is strpool
    spec.loader.exec_module(again)
    assert again.C_POOL == strpool.C_POOL


MEMPROTO_FAKE = """
import importlib, sys, types
real = importlib.import_module("tramsel.base.c_memproto")
fake = types.ModuleType(real.__name__)
fake.__dict__.update(real.__dict__)
capi = dict(real.__pyx_capi__)
{edit}
fake.__pyx_capi__ = capi
sys.modules[real.__name__] = fake
import tramsel.base.c_strpool
"""


@pytest.mark.parametrize(
    "edit, last_line",
    [
        ("del capi['MD_CFG_LOCKED']",
         "ImportError: tramsel.base.c_memproto does not export expected C variable MD_CFG_LOCKED"),
        ("capi['MD_CFG_LOCKED'] = capi['MD_DEFAULT_ALLOCATOR']",
         "TypeError: C variable tramsel.base.c_memproto.MD_CFG_LOCKED has wrong signature "
         "(expected bool, got allocator_protocol *)"),
        ("del fake.MDConfigContext",
         "AttributeError: module 'tramsel.base.c_memproto' has no attribute 'MDConfigContext'"),
    ],
)
def test_a_changed_outside_module_fails_the_import(python_subprocess, edit, last_line):
    proc = python_subprocess(MEMPROTO_FAKE.format(edit=edit))
    assert proc.returncode == 1
    assert "init tramsel.base.c_strpool" in proc.stderr
    assert proc.stderr.strip().splitlines()[-1] == last_line
