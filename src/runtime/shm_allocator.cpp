// Shared-memory pooled allocator: named pages chained by name, and block requests from them.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/pooled_impl.h"

namespace {

// What a process knows of a state it took over. A forked child inherits the state with free lists and a
// newest page that live in its parent's pages; writing there would hand the parent's records out again. So
// the first time a process uses a state (checked on every request and release, before any lock), it takes
// the state over: it forgets the inherited free lists, starts its own lock and notes that every page mapped
// so far belongs to an ancestor. The tracker lives in memory that a fork wipes, so a child always sees a
// state it has not taken over yet, whatever the process ids (pid namespaces, reused ids).
struct fork_tracker {
    std::atomic<uint32_t> phase;  // 0: not taken over by this process; 1: being taken over; 2: taken over
    uint32_t pid;                 // who took it over; consulted only when the kernel does not wipe the tracker
    bool wiped_on_fork;
    size_t inherited_below;  // pages whose base_offset is below this were mapped before the takeover
};

enum : uint32_t { NOT_TAKEN = 0, TAKING = 1, TAKEN = 2 };

// The head of size class 0, which no block ever uses (a capacity is at least 8), holds the state's tracker.
fork_tracker *tracker_of(shm_allocator *shm) {
    return reinterpret_cast<fork_tracker *>(__atomic_load_n(&shm->free_heads[0], __ATOMIC_ACQUIRE));
}

// A new tracker for a state that no process has used yet: nothing is inherited. NULL when memory is short.
fork_tracker *install_tracker(shm_allocator *shm) {
    bool wiped = false;
    auto *made = static_cast<fork_tracker *>(plat_fork_wiped_alloc(sizeof(fork_tracker), &wiped));
    if (!made) return nullptr;
    made->wiped_on_fork = wiped;
    made->pid = plat_process_id();
    made->inherited_below = 0;
    made->phase.store(TAKEN, std::memory_order_relaxed);
    mem_block *expected = nullptr;
    if (__atomic_compare_exchange_n(&shm->free_heads[0], &expected, reinterpret_cast<mem_block *>(made), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    return reinterpret_cast<fork_tracker *>(expected);  // another thread was first; ours is a page lost once
}

// The state's tracker, taken over by this process first if need be. NULL when memory is short.
fork_tracker *take_over(shm_allocator *shm) {
    fork_tracker *t = tracker_of(shm);
    if (!t && !(t = install_tracker(shm))) return nullptr;
    for (;;) {
        uint32_t phase = t->phase.load(std::memory_order_acquire);
        if (phase == TAKEN && (t->wiped_on_fork || t->pid == plat_process_id())) return t;
        if (phase == TAKING) {
            sched_yield();
            continue;
        }
        if (!t->phase.compare_exchange_strong(phase, TAKING, std::memory_order_acq_rel)) continue;
        // Every block and page the state knows of belongs to an ancestor, and so may its lock's holder.
        std::memset(&shm->free_heads[1], 0, sizeof(shm->free_heads) - sizeof(shm->free_heads[0]));
        cs_init(&shm->lock);
        t->inherited_below = shm->mapped_total;
        t->pid = plat_process_id();
        t->phase.store(TAKEN, std::memory_order_release);
        return t;
    }
}

bool inherited(const shm_page *page, const fork_tracker *t) { return page->base_offset < t->inherited_below; }

// Recognises a page that this system made in the first bytes of a named object (for the removal of pages
// whose creator is gone): its capacity is the object's size, and its own name, turned into an object name,
// is the object's name. Stores the creator's process id, read from the name.
bool is_page_of_gone_process(const char *head, uint64_t object_size, const char *posix_name, uint32_t *creator) {
    shm_page page;
    std::memcpy(&page, head, sizeof page);
    if (page.capacity != object_size || page.used < sizeof(shm_page) || page.used > page.capacity ||
        std::memchr(page.own_name, 0, sizeof page.own_name) == nullptr)
        return false;
    char16_t object_name[256];
    char posix[260];
    c_shm_object_name(page.own_name, object_name);
    plat_posix_name(object_name, posix, sizeof posix);
    if (std::strcmp(posix, posix_name) != 0) return false;
    // own_name is "<prefix>_pg_<pid>_<address>_<index>", all three in hexadecimal: take the pid from the end.
    const char *fields[3];
    const char *end = page.own_name + std::strlen(page.own_name);
    const char *p = end;
    for (int i = 2; i >= 0; --i) {
        const char *field_end = p;
        while (p > page.own_name && p[-1] != '_') --p;
        if (p == field_end || p == page.own_name) return false;
        fields[i] = p;
        --p;  // onto the '_'
    }
    if (p - page.own_name < 3 || std::strncmp(p - 3, "_pg", 3) != 0) return false;
    char *stop = nullptr;
    const unsigned long pid = std::strtoul(fields[0], &stop, 16);
    if (stop != fields[1] - 1 || pid == 0 || pid > UINT32_MAX) return false;
    *creator = static_cast<uint32_t>(pid);
    return true;
}

}  // namespace

size_t c_shm_reclaim_orphans() { return plat_reclaim_orphans("_pg_", sizeof(shm_page), is_page_of_gone_process); }

bool c_shm_block_inherited(const mem_block *block) {
    auto *page = static_cast<const shm_page *>(block->page);
    if (!page || !page->allocator) return false;
    fork_tracker *t = take_over(page->allocator);
    return t && inherited(page, t);
}

void c_shm_object_name(const char *page_name, char16_t *out) {
    static constexpr char prefix[] = "Global\\";
    constexpr size_t max_units = 255;
    size_t n = 0;
    for (const char *p = prefix; *p; ++p) out[n++] = static_cast<unsigned char>(*p);
    if (*page_name == '/') ++page_name;
    for (; *page_name && n < max_units; ++page_name) out[n++] = static_cast<unsigned char>(*page_name);
    out[n] = 0;
}

shm_page_ctx *c_shm_new_page(shm_allocator_ctx *ctx, size_t size, critical_section *lock) {
    if (!ctx || !ctx->shm) {
        errno = EINVAL;
        return nullptr;
    }
    shm_allocator *shm = ctx->shm;
    if (!take_over(shm)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Pages whose creators are gone (killed, crashed) stay in the system until someone removes them.
    plat_reclaim_orphans_once("_pg_", sizeof(shm_page), is_page_of_gone_process);
    if (lock) cs_enter(lock);
    const size_t p = pooled::round_up(size, shm->page_align);

    auto *handle = static_cast<shm_page_ctx *>(std::calloc(1, sizeof(shm_page_ctx)));
    auto *scratch = static_cast<shm_page *>(std::calloc(1, sizeof(shm_page)));
    if (!handle || !scratch || p < sizeof(shm_page)) {
        std::free(scratch);
        std::free(handle);
        if (lock) cs_leave(lock);
        return nullptr;
    }
    scratch->capacity = p;
    scratch->used = sizeof(shm_page);
    std::snprintf(scratch->own_name, sizeof scratch->own_name, "%s_pg_%lx_%lx_%zx", shm->name_prefix,
                  static_cast<unsigned long>(plat_process_id()),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shm) & 0xFFFFFFFFu), shm->page_count);

    char16_t object_name[256];
    c_shm_object_name(scratch->own_name, object_name);
    plat_mapping *mapping = plat_mapping_create(object_name, p);
    void *view = mapping ? plat_map_view(mapping) : nullptr;
    plat_handle_close(mapping);
    if (!view) {
        std::free(scratch);
        std::free(handle);
        if (lock) cs_leave(lock);
        return nullptr;
    }

    pooled::unpoison(view, p);  // the range may have held a page that was poisoned, then unmapped
    std::memcpy(view, scratch, sizeof(shm_page));
    std::free(scratch);
    handle->page = view;
    handle->base = view;
    handle->mapping = nullptr;

    auto *page = static_cast<shm_page *>(view);
    page->base_offset = shm->mapped_total;
    page->allocator = shm;
    if (shm->page_count > 0) {
        std::memcpy(page->prev_name, shm->newest_page_name, SHM_NAME_SIZE);
        page->prev_name[SHM_NAME_SIZE - 1] = '\0';
    } else {
        page->prev_name[0] = '\0';
    }
    shm->mapped_total += p;
    std::memcpy(shm->newest_page_name, page->own_name, SHM_NAME_SIZE);
    shm->newest_page_name[SHM_NAME_SIZE - 1] = '\0';
    shm->page_count += 1;

    handle->next = ctx->newest_handle;
    ctx->newest_handle = handle;
    if (lock) cs_leave(lock);
    return handle;
}

void *c_shm_request(shm_allocator_ctx *ctx, size_t size, critical_section *lock) {
    if (!ctx || !ctx->shm || size == 0 || size > SIZE_MAX - 8 - sizeof(mem_block)) {
        errno = EINVAL;
        return nullptr;
    }
    shm_allocator *shm = ctx->shm;
    const fork_tracker *tracker = take_over(shm);
    if (!tracker) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t cap = pooled::round_up(size, 8);
    const size_t need = cap + sizeof(mem_block);
    if (lock) cs_enter(lock);
    critical_section *page_lock = lock && lock != &shm->lock ? &shm->lock : nullptr;

    if (mem_block *block = pooled::take_free_block(shm->free_heads, cap)) {
        block->size = size;
        block->free_next = nullptr;
        if (lock) cs_leave(lock);
        return pooled::hand_out(block, cap);
    }

    shm_page_ctx *handle = ctx->newest_handle;
    auto *page = handle ? static_cast<shm_page *>(handle->page) : nullptr;
    if (page && inherited(page, tracker)) page = nullptr;  // an ancestor's page: start one of our own
    if (!page || page->used + need > page->capacity) {
        size_t p = pooled::next_page_size(page ? page->capacity : 0, page != nullptr, shm->default_page_size, need,
                                          sizeof(shm_page));
        handle = p ? c_shm_new_page(ctx, p, page_lock) : nullptr;
        if (!handle) {
            if (lock) cs_leave(lock);
            return nullptr;
        }
        page = static_cast<shm_page *>(handle->page);
    }
    mem_block *block = pooled::carve(page, static_cast<char *>(handle->base), cap, size);
    if (lock) cs_leave(lock);
    return pooled::hand_out(block, cap);
}
