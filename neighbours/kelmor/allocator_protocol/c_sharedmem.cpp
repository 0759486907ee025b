// kelmor.allocator_protocol.c_sharedmem: the process's shared-memory pooled allocator, published as its
// context `C_SHAREDMEM`.
#include <sys/random.h>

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
// prefix is KELMOR_SHM_PREFIX (default "kelmor"), the process id and a random word: processes with the same
// id (one per pid namespace) then still name their pages apart. Returns 0, or -1 with MemoryError set.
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
    uint32_t word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word))
        word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(shm) >> 4);
    const char *base = std::getenv("KELMOR_SHM_PREFIX");
    std::snprintf(shm->name_prefix, sizeof shm->name_prefix, "%s_%lu_%08x", base && *base ? base : "kelmor",
                  static_cast<unsigned long>(plat_process_id()), word);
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
