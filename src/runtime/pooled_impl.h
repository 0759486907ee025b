// Steps shared by the heap and the shared-memory pooled allocators: free-list lookup, carving, page sizing.
#pragma once

#include <cstring>

#include "runtime/poison.h"
#include "runtime/pooled.h"

namespace pooled {

inline size_t round_up(size_t value, size_t align) { return (value + align - 1) & ~(align - 1); }

// Takes a block of capacity >= cap from the free lists, or NULL. Small classes look at their own list and
// the next two (never past the last small class); large classes walk their list for the first fit.
inline mem_block *take_free_block(mem_block **heads, size_t cap) {
    size_t cls = c_size_class(cap);
    if (cls <= AP_SMALL_CLASS_MAX) {
        for (size_t c = cls; c <= cls + 2 && c <= AP_SMALL_CLASS_MAX; ++c) {
            if (mem_block *block = heads[c]) {
                heads[c] = block->free_next;
                return block;
            }
        }
        return nullptr;
    }
    for (mem_block **link = &heads[cls]; *link; link = &(*link)->free_next) {
        mem_block *block = *link;
        if (block->capacity >= cap) {
            *link = block->free_next;
            return block;
        }
    }
    return nullptr;
}

// Size of the next page: the default for the first page or after a page smaller than the default, else
// twice the newest page up to 128 MiB; then doubled until the page holds `need` plus `page_header` bytes.
// Returns 0 when the size cannot be represented.
inline size_t next_page_size(size_t newest_capacity, bool have_page, size_t default_size, size_t need,
                             size_t page_header) {
    size_t p;
    if (!have_page || newest_capacity < default_size) {
        p = default_size;
    } else {
        p = newest_capacity >= AP_PAGE_GROWTH_CAP / 2 ? AP_PAGE_GROWTH_CAP : 2 * newest_capacity;
    }
    if (need > SIZE_MAX - page_header) return 0;
    while (p < need + page_header) {
        if (p > SIZE_MAX / 2) return 0;
        p *= 2;
    }
    return p;
}

// Carves a block of `cap` bytes at the page's `used` mark; `Page` is heap_page or shm_page.
template <typename Page>
mem_block *carve(Page *page, char *base, size_t cap, size_t size) {
    auto *block = reinterpret_cast<mem_block *>(base + page->used);
    block->capacity = cap;
    block->size = size;
    block->free_next = nullptr;
    block->page = page;
    block->prev_in_page = page->newest_block;
    page->used += cap + sizeof(mem_block);
    page->newest_block = block;
    return block;
}

// The data of a block taken from a free list or carved for the caller, its first `cap` bytes cleared. The whole
// capacity comes back from its poison: the bytes past the request keep their old contents, readable.
inline void *hand_out(mem_block *block, size_t cap) {
    void *data = reinterpret_cast<char *>(block) + sizeof(mem_block);
    unpoison(data, block->capacity);
    std::memset(data, 0, cap);
    return data;
}

}  // namespace pooled
