// kelmor.allocator_protocol.c_sharedmem: the process's shared-memory pooled allocator, published as its
// context `C_SHAREDMEM`.
#include <cstdio>
#include <cstdlib>

#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

// Shared pages are fewer and larger than heap pages: 4 MiB first, doubling up to the growth cap.
constexpr size_t DEFAULT_PAGE_SIZE = size_t{4} << 20;
constexpr size_t PAGE_ALIGN = 4096;

shm_allocator_ctx *C_SHAREDMEM;

// The state and its context are never freed: mapped pages and their blocks point back to them. The page
// names start with the process id, so that two processes never open each other's pages by accident.
// Returns 0, or -1 with MemoryError set.
int create_allocator() {
    auto *shm = static_cast<shm_allocator *>(std::calloc(1, sizeof(shm_allocator)));
    auto *ctx = static_cast<shm_allocator_ctx *>(std::calloc(1, sizeof(shm_allocator_ctx)));
    if (!shm || !ctx) {
        std::free(shm);
        std::free(ctx);
        PyErr_NoMemory();
        return -1;
    }
    cs_init(&shm->lock);
    shm->default_page_size = DEFAULT_PAGE_SIZE;
    shm->max_page_size = AP_PAGE_GROWTH_CAP;
    shm->page_align = PAGE_ALIGN;
    std::snprintf(shm->name_prefix, sizeof shm->name_prefix, "kelmor_%lu",
                  static_cast<unsigned long>(plat_process_id()));
    ctx->shm = shm;
    C_SHAREDMEM = ctx;
    return 0;
}

int exports(PyObject *m) {
    if (create_allocator() < 0) return -1;
    return kit::export_variable(m, "C_SHAREDMEM", &C_SHAREDMEM, kelmor::SHM_CTX_T);
}

int code(PyObject *m) { return standin::set_address(m, "C_SHAREDMEM", C_SHAREDMEM); }

}  // namespace

KIT_MODULE(c_sharedmem, exports, nullptr, nullptr, code)
