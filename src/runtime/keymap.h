// Byte map: an insertion-ordered hash table keyed by byte strings, with fixed-size values and watchers told
// of every change. The event engine keeps its hooks in these maps and outside code edits them in place, so
// every offset below is a binary contract. Plain C++; memory comes from the allocator protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/allocator_protocol.h"

extern "C" {

// One slot. The value area runs from byte 56 to the map's `entry_size`.
struct keymap_entry {
    uint64_t hash;       // kept so that a resize never touches the key bytes
    size_t key_length;
    char *key;           // the map's own NUL-terminated copy
    size_t value_size;   // bytes of value stored (8 after c_keymap_set)
    uint8_t occupied;    // 1: live
    uint8_t removed;     // 1: tombstone; both 0: fresh since the last resize
    uint8_t padding[6];
    keymap_entry *prev;  // insertion order
    keymap_entry *next;
};
static_assert(sizeof(keymap_entry) == 56);
static_assert(offsetof(keymap_entry, hash) == 0 && offsetof(keymap_entry, key_length) == 8);
static_assert(offsetof(keymap_entry, key) == 16 && offsetof(keymap_entry, value_size) == 24);
static_assert(offsetof(keymap_entry, occupied) == 32 && offsetof(keymap_entry, removed) == 33);
static_assert(offsetof(keymap_entry, prev) == 40 && offsetof(keymap_entry, next) == 48);

inline constexpr size_t KEYMAP_VALUE_OFFSET = sizeof(keymap_entry);

// Watcher callback: (event, key, key length, value, value size, reserved (always NULL), user data).
using keymap_callback = void (*)(uint32_t event, const char *key, size_t key_length, void *value, size_t value_size,
                                 void *reserved, void *user_data);

// One watcher; the list belongs to the map's creator, the operations only read it.
struct keymap_watcher {
    keymap_callback callback;  // NULL skips the watcher
    void *user_data;
    void *reserved;
    keymap_watcher *next;
};
static_assert(sizeof(keymap_watcher) == 32);
static_assert(offsetof(keymap_watcher, callback) == 0 && offsetof(keymap_watcher, user_data) == 8);
static_assert(offsetof(keymap_watcher, next) == 24);

struct keymap_table {
    keymap_entry *entries;  // `capacity` slots of `entry_size` bytes; NULL while the capacity is 0
    keymap_entry *first;    // oldest live entry
    keymap_entry *last;     // newest live entry
    keymap_watcher *watchers;
    size_t capacity;
    size_t size;            // live entries
    size_t used_slots;      // live entries plus tombstones
    uint64_t seed;          // 0: the unseeded hash
    size_t value_capacity;  // at least 8 for c_keymap_set
    size_t entry_size;
    void *entries_end;      // entries + capacity * entry_size
};
static_assert(sizeof(keymap_table) == 88);
static_assert(offsetof(keymap_table, entries) == 0 && offsetof(keymap_table, first) == 8);
static_assert(offsetof(keymap_table, last) == 16 && offsetof(keymap_table, watchers) == 24);
static_assert(offsetof(keymap_table, capacity) == 32 && offsetof(keymap_table, size) == 40);
static_assert(offsetof(keymap_table, used_slots) == 48 && offsetof(keymap_table, seed) == 56);
static_assert(offsetof(keymap_table, value_capacity) == 64 && offsetof(keymap_table, entry_size) == 72);
static_assert(offsetof(keymap_table, entries_end) == 80);

// Watcher events.
inline constexpr uint32_t KEYMAP_EVENT_UPDATE = 0;
inline constexpr uint32_t KEYMAP_EVENT_INSERT = 1;
inline constexpr uint32_t KEYMAP_EVENT_REMOVE = 2;
inline constexpr uint32_t KEYMAP_EVENT_RESIZE = 4;

// Status codes.
inline constexpr int KEYMAP_OK = 0;
inline constexpr int KEYMAP_BAD_MAP = -1;
inline constexpr int KEYMAP_BAD_KEY = -2;
inline constexpr int KEYMAP_BAD_VALUE = -3;
inline constexpr int KEYMAP_NOT_FOUND = -4;
inline constexpr int KEYMAP_FULL = -5;
inline constexpr int KEYMAP_NO_MEMORY = -7;

inline constexpr size_t KEYMAP_INITIAL_CAPACITY = 16;
// The largest count of 112-byte slots whose total size still fits in 64 bits.
inline constexpr size_t KEYMAP_MAX_CAPACITY = 0x249249249249249ull;
static_assert(KEYMAP_MAX_CAPACITY == UINT64_MAX / 112);

// The value area of a slot.
inline void *keymap_value(keymap_entry *entry) { return reinterpret_cast<char *>(entry) + KEYMAP_VALUE_OFFSET; }

// Calls every watcher of `map` in list order with these arguments; a NULL map does nothing.
void c_keymap_notify(uint32_t event, keymap_table *map, const char *key, size_t key_length, void *value,
                     size_t value_size);
// Moves the live entries into a new array of `capacity` slots, dropping tombstones. 0; -1 NULL map or a
// capacity outside 1 to KEYMAP_MAX_CAPACITY; -7 no memory (the map is unchanged).
int c_keymap_rehash(keymap_table *map, size_t capacity);
// Stores 8 bytes from `value` under `key` (`key_length` 0: NUL-terminated). 0; -1 NULL map; -2 NULL or empty
// key; -3 NULL value or a value capacity below 8; -5 full at the largest capacity; -7 no memory.
int c_keymap_set(keymap_table *map, const char *key, size_t key_length, const void *value);
// Removes `key`, copying its value to `out` when not NULL. 0; -1 NULL map or key; -2 empty key; -4 absent.
int c_keymap_pop(keymap_table *map, const char *key, size_t key_length, void *out);

// ---- the owner's side: creation, look-up, destruction ----

// A new empty map (capacity 0) whose values take `value_capacity` bytes, allocated like `like` (NULL: the
// plain heap). NULL when memory is exhausted.
keymap_table *c_keymap_new(size_t value_capacity, uint64_t seed, allocator_protocol *like);
// The live entry of `key` (`key_length` 0: NUL-terminated), or NULL (also for a NULL map or key).
keymap_entry *c_keymap_get(const keymap_table *map, const char *key, size_t key_length);
// Frees the key copies, the entry array and the map. The watchers stay with whoever attached them.
void c_keymap_free(keymap_table *map);

}  // extern "C"
