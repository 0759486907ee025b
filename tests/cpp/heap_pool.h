// A heap pooled allocator set up the way its outside creator does it, with a template header over it; shared
// by the runtime tests and the runtime benchmark. Frees its pages at the end, so the sanitizer build sees no
// leak.
#pragma once

#include <cstdlib>

#include "platform/platform.h"
#include "runtime/allocator_protocol.h"
#include "runtime/pooled.h"

namespace rt_test {

inline constexpr size_t MiB = size_t{1} << 20;

struct HeapPool {
    heap_allocator *heap;
    allocator_protocol tmpl{};

    explicit HeapPool(size_t default_page = 64 * 1024, size_t align = 4096, bool with_lock = false) {
        heap = static_cast<heap_allocator *>(std::calloc(1, sizeof(heap_allocator)));
        cs_init(&heap->lock);
        heap->default_page_size = default_page;
        heap->max_page_size = 256 * MiB;
        heap->page_align = align;
        tmpl.heap = heap;
        tmpl.with_freelist = 1;
        tmpl.with_lock = with_lock ? 1 : 0;
    }
    ~HeapPool() {
        for (heap_page *page = heap->newest_page; page;) {
            heap_page *next = page->next_page;
            std::free(page);
            page = next;
        }
        cs_delete(&heap->lock);
        std::free(heap);
    }
    HeapPool(const HeapPool &) = delete;
    mem_block **free_heads() { return heap->free_heads; }
    HeapPool &operator=(const HeapPool &) = delete;
};

}  // namespace rt_test
