// Stand-in for the record-buffer module: its four classes exist so that the system's modules can bind them
// with their instance sizes and method tables; nothing of the system uses them further.
#include "kit/kit.h"

namespace {

struct reserved_vtable {
    void *reserved;
};

template <size_t Size>
struct opaque {
    PyObject_HEAD
    reserved_vtable *vtab;
    uint8_t reserved[Size - sizeof(PyObject) - sizeof(void *)];
};
static_assert(sizeof(opaque<64>) == 64 && sizeof(opaque<56>) == 56 && sizeof(opaque<48>) == 48);

reserved_vtable BUFFER_CACHE_VTABLE{nullptr};
reserved_vtable BUFFER_VTABLE{nullptr};
reserved_vtable RING_BUFFER_VTABLE{nullptr};
reserved_vtable CONCURRENT_BUFFER_VTABLE{nullptr};

// Heap types: instances hold a reference to their class.
void opaque_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

constexpr unsigned long CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#define CLASS_NAME(name) "tramsel.base.c_feedcore.c_feedqueue." name

PyType_Slot opaque_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(opaque_dealloc)}, {0, nullptr}};
PyType_Spec buffer_cache_spec{CLASS_NAME("MarketDataBufferCache"), sizeof(opaque<64>), 0, CLASS_FLAGS, opaque_slots};
PyType_Spec buffer_spec{CLASS_NAME("MarketDataBuffer"), sizeof(opaque<56>), 0, CLASS_FLAGS, opaque_slots};
PyType_Spec ring_buffer_spec{CLASS_NAME("MarketDataRingBuffer"), sizeof(opaque<48>), 0, CLASS_FLAGS, opaque_slots};
PyType_Spec concurrent_buffer_spec{CLASS_NAME("MarketDataConcurrentBuffer"), sizeof(opaque<48>), 0, CLASS_FLAGS,
                                   opaque_slots};

int classes(PyObject *m) {
    struct {
        PyType_Spec *spec;
        reserved_vtable *table;
    } const all[] = {
        {&buffer_cache_spec, &BUFFER_CACHE_VTABLE},
        {&buffer_spec, &BUFFER_VTABLE},
        {&ring_buffer_spec, &RING_BUFFER_VTABLE},
        {&concurrent_buffer_spec, &CONCURRENT_BUFFER_VTABLE},
    };
    for (const auto &c : all) {
        kit::ref type = kit::ref::steal(reinterpret_cast<PyObject *>(kit::ready_type(m, c.spec)));
        if (!type || kit::set_vtable(reinterpret_cast<PyTypeObject *>(type.get()), c.table) < 0) return -1;
    }
    return 0;
}

}  // namespace

KIT_MODULE(c_feedqueue, nullptr, classes, nullptr, nullptr)
