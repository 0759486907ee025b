// Pools, templates, fault injection and small probes shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "runtime/allocator_protocol.h"
#include "runtime/poison.h"
#include "runtime/pooled.h"
#include "heap_pool.h"

namespace rt_test {

// ---- Fault injection ------------------------------------------------------------------------------------
// The test binary is linked with --wrap=calloc and --wrap=ftruncate, so every call that the runtime and the
// platform layer make goes through fault_injection.cpp. Disarmed, the wrappers pass straight through.

struct calloc_faults {
    size_t fail_nth = 0;              // fail the n-th call after arming (1-based); 0: none by count
    size_t fail_at_least = SIZE_MAX;  // fail every call asking for at least this many bytes
    bool dirty = false;               // hand out memory with bytes [dirty_begin, dirty_end) set to 0xA5
    size_t dirty_begin = 0;
    size_t dirty_end = SIZE_MAX;
    // Filled in by the wrapper.
    size_t calls = 0;
    size_t failures = 0;
    size_t failed_bytes = 0;  // size of the last failed call
};

struct ftruncate_faults {
    off_t fail_at_least = INT64_MAX;
    size_t failures = 0;
    off_t failed_size = 0;
};

extern calloc_faults *armed_calloc;
extern ftruncate_faults *armed_ftruncate;
// When not 0, getpid() answers this instead: a process that another one's id (as in another pid namespace).
extern pid_t posed_pid;

// Arms the given plan for the lifetime of the guard; the plan records what happened.
class ScopedCallocFaults {
public:
    explicit ScopedCallocFaults(calloc_faults &plan) { armed_calloc = &plan; }
    ~ScopedCallocFaults() { armed_calloc = nullptr; }
    ScopedCallocFaults(const ScopedCallocFaults &) = delete;
    ScopedCallocFaults &operator=(const ScopedCallocFaults &) = delete;
};

class ScopedFtruncateFaults {
public:
    explicit ScopedFtruncateFaults(ftruncate_faults &plan) { armed_ftruncate = &plan; }
    ~ScopedFtruncateFaults() { armed_ftruncate = nullptr; }
    ScopedFtruncateFaults(const ScopedFtruncateFaults &) = delete;
    ScopedFtruncateFaults &operator=(const ScopedFtruncateFaults &) = delete;
};

// ---- Layout helpers -------------------------------------------------------------------------------------


inline allocator_protocol *header_of(void *payload) {
    return reinterpret_cast<allocator_protocol *>(static_cast<char *>(payload) - sizeof(allocator_protocol));
}
// Block header of a pooled protocol buffer (the block's data is the protocol header).
inline mem_block *block_of_payload(void *payload) {
    return reinterpret_cast<mem_block *>(reinterpret_cast<char *>(header_of(payload)) - sizeof(mem_block));
}
// Block header of data returned by c_heap_request / c_shm_request.
inline mem_block *block_of_data(void *data) {
    return reinterpret_cast<mem_block *>(static_cast<char *>(data) - sizeof(mem_block));
}
inline char *data_of(mem_block *block) { return reinterpret_cast<char *>(block) + sizeof(mem_block); }

// True when another thread can take the lock right now (a recursive mutex always admits its own holder,
// so the probe has to come from elsewhere).
inline bool lock_is_free(critical_section *cs) {
    bool taken = false;
    std::thread([&] {
        if (pthread_mutex_trylock(&cs->mutex) == 0) {
            taken = true;
            pthread_mutex_unlock(&cs->mutex);
        }
    }).join();
    return taken;
}

inline bool all_bytes(const void *p, size_t n, unsigned char value) {
    auto *bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// ---- Pools ----------------------------------------------------------------------------------------------


// Prefix of every page name this test process creates, always with a leading "/": TRAMSEL_TEST_SHM_PREFIX
// when set (the /dev/shm cleanliness check runs the suite under a prefix of its own), plus a counter so that
// two pools of one process never share a page name even when the second state lands at the address of the
// first.
inline std::string next_shm_prefix() {
    static unsigned counter = 0;
    const char *env = std::getenv("TRAMSEL_TEST_SHM_PREFIX");
    std::string base = env && *env ? env : "tramsel_test";
    if (base[0] == '/') base.erase(0, 1);
    return "/" + base + "_" + std::to_string(counter++);
}

// A shared-memory pooled allocator: the state, its process-local context and a template header.
// At the end the views are unmapped and the handles freed; the names are left for the platform layer,
// which unlinks them when the process exits.
struct ShmPool {
    shm_allocator *shm;
    shm_allocator_ctx ctx{};
    allocator_protocol tmpl{};

    explicit ShmPool(size_t default_page = 64 * 1024, size_t align = 4096, bool with_lock = false,
                     const std::string &prefix = next_shm_prefix()) {
        shm = static_cast<shm_allocator *>(std::calloc(1, sizeof(shm_allocator)));
        cs_init(&shm->lock);
        shm->default_page_size = default_page;
        shm->max_page_size = 256 * MiB;
        shm->page_align = align;
        std::strncpy(shm->name_prefix, prefix.c_str(), sizeof shm->name_prefix - 1);
        ctx.shm = shm;
        tmpl.shm = shm;
        tmpl.shm_ctx = &ctx;
        tmpl.with_shm = 1;
        tmpl.with_lock = with_lock ? 1 : 0;
    }
    ~ShmPool() {
        for (shm_page_ctx *handle = ctx.newest_handle; handle;) {
            shm_page_ctx *next = handle->next;
            const size_t capacity = static_cast<shm_page *>(handle->page)->capacity;
            pooled::unpoison(handle->base, capacity);  // freed blocks' poison would outlive the mapping
            munmap(handle->base, capacity);
            std::free(handle);
            handle = next;
        }
        cs_delete(&shm->lock);
        std::free(shm);
    }
    ShmPool(const ShmPool &) = delete;
    mem_block **free_heads() { return shm->free_heads; }
    ShmPool &operator=(const ShmPool &) = delete;

    shm_page *newest_page() const {
        return ctx.newest_handle ? static_cast<shm_page *>(ctx.newest_handle->page) : nullptr;
    }
};

// Where a page of the given name shows up on this machine: the system-object name is "Global\" plus the
// page name without one leading "/", and POSIX shared memory lives in /dev/shm.
inline std::string dev_shm_path(const std::string &page_name) {
    std::string name = page_name;
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    for (char &c : name)
        if (c == '/') c = '_';
    return "/dev/shm/Global\\" + name;
}

inline bool path_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The name a page of `shm` gets as its `index`-th page in this process, built independently of the runtime.
inline std::string expected_page_name(const shm_allocator *shm, size_t index) {
    std::ostringstream out;
    out << std::hex << shm->name_prefix << "_pg_" << static_cast<unsigned long>(getpid()) << "_"
        << (reinterpret_cast<uintptr_t>(shm) & 0xFFFFFFFFu) << "_" << index;
    return out.str();
}

}  // namespace rt_test
