// The 96-byte header in front of every buffer the system allocates, and the four protocol operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct shm_allocator;
struct shm_allocator_ctx;
struct heap_allocator;

inline constexpr uint64_t AP_MAGIC = 0xCFBBBBFCull;
inline constexpr uint64_t AP_DEALLOC_MAGIC = 0xDEADDEADull;

inline constexpr int AP_EVENT_REQUEST = 0;
inline constexpr int AP_EVENT_FREE = 1;

// One node of a header's hook list; registered by outside code, which allocates it with malloc.
struct ap_hook {
    void (*callback)(int event, void *buffer, void *user_data);
    void *user_data;
    void *reserved;
    ap_hook *next;
};
static_assert(sizeof(ap_hook) == 32);
static_assert(offsetof(ap_hook, user_data) == 8 && offsetof(ap_hook, next) == 24);

struct allocator_protocol {
    shm_allocator *shm;
    shm_allocator_ctx *shm_ctx;
    heap_allocator *heap;
    ap_hook *hooks;
    uint8_t with_lock;
    uint8_t with_shm;
    uint8_t with_freelist;
    uint8_t padding[5];
    size_t request_size;
    uint64_t magic;
    int64_t ref_count;
    allocator_protocol *parent_header;
    allocator_protocol *first_child;
    allocator_protocol *next_sibling;
    allocator_protocol *prev_sibling;
};
static_assert(sizeof(allocator_protocol) == 96);
static_assert(offsetof(allocator_protocol, shm) == 0);
static_assert(offsetof(allocator_protocol, shm_ctx) == 8);
static_assert(offsetof(allocator_protocol, heap) == 16);
static_assert(offsetof(allocator_protocol, hooks) == 24);
static_assert(offsetof(allocator_protocol, with_lock) == 32);
static_assert(offsetof(allocator_protocol, with_shm) == 33);
static_assert(offsetof(allocator_protocol, with_freelist) == 34);
static_assert(offsetof(allocator_protocol, request_size) == 40);
static_assert(offsetof(allocator_protocol, magic) == 48);
static_assert(offsetof(allocator_protocol, ref_count) == 56);
static_assert(offsetof(allocator_protocol, parent_header) == 64);
static_assert(offsetof(allocator_protocol, first_child) == 72);
static_assert(offsetof(allocator_protocol, next_sibling) == 80);
static_assert(offsetof(allocator_protocol, prev_sibling) == 88);

// Returns the zero-filled payload of a new buffer of `size` bytes from the allocator that `like` names
// (plain zero-filled memory for NULL), or NULL when memory is exhausted or the template names no allocator.
void *c_ap_request(size_t size, allocator_protocol *like);
// Frees a buffer returned by c_ap_request; NULL does nothing. Misuse prints a diagnosis and aborts.
void c_ap_free(void *buffer);
// The header of a live buffer; NULL for NULL. Aborts for a dead or foreign pointer.
allocator_protocol *c_ap_protocol_from_ptr(void *buffer);
// Releases a header's memory to its allocator; called by c_ap_free only.
void c_ap_allocator_protocol_free(allocator_protocol *header);
