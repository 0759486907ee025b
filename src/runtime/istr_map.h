// Interned-string map: one copy of every ticker text, found by FNV-1a hash in an open-addressing table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "runtime/allocator_protocol.h"

struct istr_entry {
    const char *str;  // NULL marks an empty slot
    size_t len;
    uint64_t hash;
    istr_entry *next;  // the used slot inserted before this one
};
static_assert(sizeof(istr_entry) == 32);
static_assert(offsetof(istr_entry, len) == 8 && offsetof(istr_entry, hash) == 16 && offsetof(istr_entry, next) == 24);

struct istr_map {
    critical_section lock;
    istr_entry *table;
    size_t capacity;
    size_t count;
    istr_entry *head;
};
static_assert(sizeof(istr_map) == 72);
static_assert(offsetof(istr_map, table) == 40 && offsetof(istr_map, capacity) == 48);
static_assert(offsetof(istr_map, count) == 56 && offsetof(istr_map, head) == 64);

inline constexpr size_t ISTR_INITIAL_CAPACITY = 4096;

inline uint64_t c_istr_hash(const char *text, size_t len) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The map's copy of `text` (the same pointer for every equal text), or NULL. `len` 0 measures the text up
// to its NUL; otherwise the byte after the text is copied as the terminator. Takes no lock.
const char *c_istr_intern(istr_map *map, const char *text, size_t len);

// Like c_istr_intern, but a text not yet in the map is entered as `text` itself instead of a copy: `text`
// (NUL-terminated after `len` bytes) must stay valid and unchanged for the life of the map. Lets a map take
// over the strings of another one (a forked child's pool takes its parent's) so that pointers stay equal.
const char *c_istr_adopt(istr_map *map, const char *text, size_t len);

// A new empty map of 4096 slots whose buffers all come from `protocol`, its lock initialised; NULL when
// memory cannot be had.
istr_map *c_istr_map_new(allocator_protocol *protocol);
