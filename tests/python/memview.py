"""Reading native structures at an address, for tests that check where the system put its data."""
import ctypes

AP_HEADER = 96
MEM_BLOCK = 40

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def capsule_name(capsule):
    return _capsule_name(capsule).decode()


def capsule_pointer(capsule):
    return _capsule_pointer(capsule, _capsule_name(capsule))


def u8(addr):
    return ctypes.c_uint8.from_address(addr).value


def u64(addr):
    return ctypes.c_uint64.from_address(addr).value


def pointer(addr):
    return ctypes.c_void_p.from_address(addr).value or 0


def cstring(addr):
    return ctypes.string_at(addr).decode()


def protocol_flags(payload):
    """(with_lock, with_shm, with_freelist) of the allocator-protocol header in front of `payload`."""
    header = payload - AP_HEADER
    return u8(header + 32), u8(header + 33), u8(header + 34)


def shm_page_name(payload):
    """own_name of the shared-memory page holding the pooled buffer at `payload`."""
    block = payload - AP_HEADER - MEM_BLOCK
    page = pointer(block + 32)
    return cstring(page + 40)


def shm_file(page_name):
    """Where the page named `page_name` shows up in /dev/shm."""
    name = page_name[1:] if page_name.startswith("/") else page_name
    return "/dev/shm/" + ("Global\\" + name)[:255].replace("/", "_")
