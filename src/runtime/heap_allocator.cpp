// Heap pooled allocator: size classes, block requests from heap pages, and the return of a block.
#include <bit>
#include <cerrno>
#include <cstdlib>

#include "runtime/pooled_impl.h"

size_t c_size_class(size_t capacity) {
    if (capacity <= AP_SMALL_CAPACITY_MAX) return capacity / 8;
    size_t log2_ceil = std::bit_width(capacity - 1);
    size_t cls = 8176 + log2_ceil;
    return cls < AP_SIZE_CLASSES - 1 ? cls : AP_SIZE_CLASSES - 1;
}

void c_pooled_return_block(mem_block *block, mem_block **free_heads) {
    block->size = 0;
    size_t cls = c_size_class(block->capacity);
    block->free_next = free_heads[cls];
    free_heads[cls] = block;
}

void *c_heap_request(heap_allocator *heap, size_t size, critical_section *lock) {
    if (!heap || size == 0 || size > SIZE_MAX - 8 - sizeof(mem_block)) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t cap = pooled::round_up(size, 8);
    const size_t need = cap + sizeof(mem_block);
    if (lock) cs_enter(lock);
    critical_section *page_lock = lock && lock != &heap->lock ? &heap->lock : nullptr;

    if (mem_block *block = pooled::take_free_block(heap->free_heads, cap)) {
        block->size = size;
        block->free_next = nullptr;
        if (lock) cs_leave(lock);
        return pooled::hand_out(block, cap);
    }

    heap_page *page = heap->newest_page;
    if (!page || page->used + need > page->capacity) {
        size_t p = pooled::next_page_size(page ? page->capacity : 0, page != nullptr, heap->default_page_size, need,
                                          sizeof(heap_page));
        if (page_lock) cs_enter(page_lock);
        p = pooled::round_up(p, heap->page_align);
        auto *fresh = p ? static_cast<heap_page *>(std::calloc(1, p)) : nullptr;
        if (!fresh) {
            if (page_lock) cs_leave(page_lock);
            if (lock) cs_leave(lock);
            if (!p) errno = ENOMEM;
            return nullptr;
        }
        fresh->capacity = p;
        fresh->used = sizeof(heap_page);
        fresh->allocator = heap;
        fresh->newest_block = nullptr;
        fresh->next_page = heap->newest_page;
        heap->page_count += 1;
        heap->newest_page = fresh;
        if (page_lock) cs_leave(page_lock);
        page = fresh;
    }
    mem_block *block = pooled::carve(page, reinterpret_cast<char *>(page), cap, size);
    if (lock) cs_leave(lock);
    // A heap page comes zero-filled from calloc and nothing writes past its `used` mark, so a freshly carved
    // block is zero already. Clearing it again would touch every page of a large block at once; left alone,
    // the kernel supplies the zero pages as they are first used.
    // Nor does it need unpoisoning in the sanitizer build: carved memory was never listed, so never poisoned.
    return reinterpret_cast<char *>(block) + sizeof(mem_block);
}
