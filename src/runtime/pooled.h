// Heap and shared-memory pooled allocators: layouts shared with their outside creators, size classes,
// block requests and page creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

inline constexpr size_t AP_SIZE_CLASSES = 8202;
inline constexpr size_t AP_SMALL_CLASS_MAX = 8192;     // capacities up to 64 KiB, one per class
inline constexpr size_t AP_SMALL_CAPACITY_MAX = 65536;
inline constexpr size_t AP_PAGE_GROWTH_CAP = 0x8000000;  // 128 MiB: the largest step from one page to the next

// Header in front of every block of both pooled allocators.
struct mem_block {
    size_t capacity;
    size_t size;
    mem_block *free_next;
    mem_block *prev_in_page;
    void *page;  // heap_page or shm_page
};
static_assert(sizeof(mem_block) == 40);
static_assert(offsetof(mem_block, capacity) == 0 && offsetof(mem_block, size) == 8);
static_assert(offsetof(mem_block, free_next) == 16 && offsetof(mem_block, prev_in_page) == 24);
static_assert(offsetof(mem_block, page) == 32);

struct heap_page;

struct heap_allocator {
    critical_section lock;
    size_t page_count;
    heap_page *newest_page;
    size_t default_page_size;
    size_t max_page_size;
    size_t page_align;
    mem_block *free_heads[AP_SIZE_CLASSES];
};
static_assert(offsetof(heap_allocator, lock) == 0);
static_assert(offsetof(heap_allocator, page_count) == 40);
static_assert(offsetof(heap_allocator, newest_page) == 48);
static_assert(offsetof(heap_allocator, default_page_size) == 56);
static_assert(offsetof(heap_allocator, max_page_size) == 64);
static_assert(offsetof(heap_allocator, page_align) == 72);
static_assert(offsetof(heap_allocator, free_heads) == 80);
static_assert(sizeof(heap_allocator) == 80 + 8 * AP_SIZE_CLASSES);

struct heap_page {
    size_t capacity;
    size_t used;
    heap_allocator *allocator;
    heap_page *next_page;
    mem_block *newest_block;
};
static_assert(sizeof(heap_page) == 40);
static_assert(offsetof(heap_page, used) == 8 && offsetof(heap_page, allocator) == 16);
static_assert(offsetof(heap_page, next_page) == 24 && offsetof(heap_page, newest_block) == 32);

inline constexpr size_t SHM_NAME_SIZE = 256;
inline constexpr size_t SHM_PREFIX_SIZE = 64;

struct shm_allocator {
    uint8_t creator_area[520];  // belongs to the outside creator
    size_t mapped_total;
    char newest_page_name[SHM_NAME_SIZE];
    size_t page_count;
    size_t default_page_size;
    size_t max_page_size;
    size_t page_align;
    mem_block *free_heads[AP_SIZE_CLASSES];  // class 0 is never used: its head holds the runtime's fork tracker
    char name_prefix[SHM_PREFIX_SIZE];
    critical_section lock;
};
static_assert(offsetof(shm_allocator, mapped_total) == 520);
static_assert(offsetof(shm_allocator, newest_page_name) == 528);
static_assert(offsetof(shm_allocator, page_count) == 784);
static_assert(offsetof(shm_allocator, default_page_size) == 792);
static_assert(offsetof(shm_allocator, max_page_size) == 800);
static_assert(offsetof(shm_allocator, page_align) == 808);
static_assert(offsetof(shm_allocator, free_heads) == 816);
static_assert(offsetof(shm_allocator, name_prefix) == 66432);
static_assert(offsetof(shm_allocator, lock) == 66496);
static_assert(sizeof(shm_allocator) == 66536);

struct shm_page_ctx {
    void *page;
    void *mapping;
    void *base;
    shm_page_ctx *next;
};
static_assert(sizeof(shm_page_ctx) == 32);
static_assert(offsetof(shm_page_ctx, mapping) == 8 && offsetof(shm_page_ctx, base) == 16);
static_assert(offsetof(shm_page_ctx, next) == 24);

struct shm_allocator_ctx {
    shm_allocator *shm;
    uint8_t creator_area[16];  // belongs to the outside creator
    shm_page_ctx *newest_handle;
};
static_assert(sizeof(shm_allocator_ctx) == 32);
static_assert(offsetof(shm_allocator_ctx, newest_handle) == 24);

struct shm_page {
    size_t capacity;
    size_t used;
    size_t base_offset;
    shm_allocator *allocator;
    mem_block *newest_block;
    char own_name[SHM_NAME_SIZE];
    char prev_name[SHM_NAME_SIZE];
};
static_assert(sizeof(shm_page) == 552);
static_assert(offsetof(shm_page, used) == 8 && offsetof(shm_page, base_offset) == 16);
static_assert(offsetof(shm_page, allocator) == 24 && offsetof(shm_page, newest_block) == 32);
static_assert(offsetof(shm_page, own_name) == 40 && offsetof(shm_page, prev_name) == 296);

// Free-list index of a block capacity (a multiple of 8): capacity / 8 up to 64 KiB, then
// 8176 + ceil(log2 capacity), at most 8201.
size_t c_size_class(size_t capacity);

// Data of a zero-filled heap block of at least `size` bytes, or NULL (errno EINVAL for NULL heap or size 0).
// `lock`, when given, is held during the request.
void *c_heap_request(heap_allocator *heap, size_t size, critical_section *lock);

// A new mapped page of at least `size` bytes for `ctx`, or NULL. `lock`, when given, is held throughout.
shm_page_ctx *c_shm_new_page(shm_allocator_ctx *ctx, size_t size, critical_section *lock);
// Data of a zero-filled shared-memory block of at least `size` bytes, or NULL.
void *c_shm_request(shm_allocator_ctx *ctx, size_t size, critical_section *lock);

// Removes the pages (of any state) whose creator process no longer exists and that nobody holds: what
// processes that were killed or crashed left behind. The first page a process creates does this itself.
// Returns how many were removed.
size_t c_shm_reclaim_orphans();

// The UTF-16 system-object name of a page name: "Global\" + the name (one leading "/" skipped), each byte
// widened, at most 255 units, zero-terminated. `out` holds at least 256 units.
void c_shm_object_name(const char *page_name, char16_t *out);

// Internal to the runtime: whether a block of a shared-memory page lies in a page that was mapped before this
// process took its allocator over, that is, a page of the process it was forked from. Such a block is never
// handed out or put on a list here. Takes the allocator over first when this process has not yet.
bool c_shm_block_inherited(const mem_block *block);

// Internal to the runtime: put a released block back on its allocator's free list.
void c_pooled_return_block(mem_block *block, mem_block **free_heads);
