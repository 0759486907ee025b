// kelmor.allocator_protocol.c_heapmem: the process's heap pooled allocator (`C_ALLOCATOR`), its Python face
// (`ALLOCATOR`) and the page and block classes that the system binds for their sizes.
#include <cstdlib>

#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

struct heap_allocator_object {
    PyObject_HEAD
    void *vtab;
    heap_allocator *c_allocator;
    void *unused;  // the library's object has one more word; nothing here needs it
};
static_assert(sizeof(heap_allocator_object) == kelmor::HEAP_ALLOCATOR_SIZE);
static_assert(sizeof(standin::tabled_object<kelmor::HEAP_MEMORY_PAGE_SIZE>) == kelmor::HEAP_MEMORY_PAGE_SIZE);
static_assert(sizeof(standin::tabled_object<kelmor::HEAP_MEMORY_BLOCK_SIZE>) == kelmor::HEAP_MEMORY_BLOCK_SIZE);

// Pages start at 1 MiB and double up to the runtime's growth cap; page-sized alignment keeps them whole.
constexpr size_t DEFAULT_PAGE_SIZE = size_t{1} << 20;
constexpr size_t PAGE_ALIGN = 4096;

heap_allocator *C_ALLOCATOR;
PyObject *ALLOCATOR;
const standin::object_export ALLOCATOR_EXPORT{"ALLOCATOR", &ALLOCATOR};
PyTypeObject *HEAP_ALLOCATOR_TYPE;

// The allocator is never freed: every buffer carved from it points back to it until the process ends.
// Returns 0, or -1 with MemoryError set.
int create_allocator() {
    C_ALLOCATOR = static_cast<heap_allocator *>(std::calloc(1, sizeof(heap_allocator)));
    if (!C_ALLOCATOR) {
        PyErr_NoMemory();
        return -1;
    }
    cs_init(&C_ALLOCATOR->lock);
    C_ALLOCATOR->default_page_size = DEFAULT_PAGE_SIZE;
    C_ALLOCATOR->max_page_size = AP_PAGE_GROWTH_CAP;
    C_ALLOCATOR->page_align = PAGE_ALIGN;
    return 0;
}

int exports(PyObject *m) {
    if (create_allocator() < 0) return -1;
    if (kit::export_variable(m, "C_ALLOCATOR", &C_ALLOCATOR, kelmor::HEAP_ALLOCATOR_T) < 0) return -1;
    return standin::export_objects(m, {ALLOCATOR_EXPORT}, kelmor::heap_allocator_object_t());
}

int classes(PyObject *m) {
    if (standin::ready_bind_only(m, {{"HeapMemoryPage", kelmor::HEAP_MEMORY_PAGE_SIZE, true},
                                     {"HeapMemoryBlock", kelmor::HEAP_MEMORY_BLOCK_SIZE, true}}) < 0)
        return -1;
    HEAP_ALLOCATOR_TYPE = standin::ready_bind_only(m, "HeapAllocator", sizeof(heap_allocator_object), true);
    return HEAP_ALLOCATOR_TYPE ? 0 : -1;
}

int code(PyObject *m) {
    PyObject *made = HEAP_ALLOCATOR_TYPE->tp_alloc(HEAP_ALLOCATOR_TYPE, 0);
    if (made) {
        auto *face = reinterpret_cast<heap_allocator_object *>(made);
        face->vtab = standin::NO_OP_TABLE;
        face->c_allocator = C_ALLOCATOR;
    }
    if (standin::set_object(m, ALLOCATOR_EXPORT, made) < 0) return -1;
    return standin::set_address(m, "C_ALLOCATOR", C_ALLOCATOR);
}

}  // namespace

KIT_MODULE(c_heapmem, exports, classes, nullptr, code)
