// Shared-memory pooled allocator: named pages chained by name, and block requests from them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/pooled_impl.h"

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
