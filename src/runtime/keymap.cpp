// The byte map's operations: XXH3 hashing, linear probing, tombstones, insertion order and watchers.
#include "runtime/keymap.h"

#include <cstring>

#include <xxhash.h>

namespace {

// Slots are entry_size bytes apart, a stride fixed at creation, so plain indexing of entries would
// step by the 56-byte header alone. With 8-byte values entry_size is 64 and slot 3 starts at byte
// 192.
keymap_entry *slot_at(const keymap_table *map, size_t index) {
    return reinterpret_cast<keymap_entry *>(reinterpret_cast<char *>(map->entries) + index * map->entry_size);
}

// The result is stored in the slot and reused by later resizes, so the seed must not change once
// the map holds a key: look-ups would then start from other slots than the stored hashes do.
uint64_t hash_of(const keymap_table *map, const char *key, size_t length) {
    return map->seed ? XXH3_64bits_withSeed(key, length, map->seed) : XXH3_64bits(key, length);
}

// New memory lands in the same pool as the map: the pool of its array, or of its header before it has one.
allocator_protocol *template_of(keymap_table *map) {
    // Blocks are requested like an existing one, so this must run while that block is still
    // allocated.
    return c_ap_protocol_from_ptr(map->entries ? static_cast<void *>(map->entries) : static_cast<void *>(map));
}

// Lengths are compared first, so memcmp stays within both keys; a key may contain NUL bytes.
bool same_key(const keymap_entry *entry, const char *key, size_t length) {
    return entry->key_length == length && std::memcmp(entry->key, key, length) == 0;
}

// The live entry of a measured, non-empty key, or NULL.
keymap_entry *find(const keymap_table *map, const char *key, size_t length, uint64_t hash) {
    const size_t capacity = map->capacity;
    if (capacity == 0) return nullptr;
    size_t index = hash % capacity;
    // Counting the steps ends the search even when no fresh slot is left, as after a rehash to
    // exactly the live count.
    for (size_t n = 0; n < capacity; ++n) {
        keymap_entry *entry = slot_at(map, index);
        if (entry->occupied) {
            if (same_key(entry, key, length)) return entry;
        } else if (!entry->removed) {
            return nullptr;  // a fresh slot ends every probe path that could hold the key
        }
        index = index + 1 == capacity ? 0 : index + 1;
    }
    return nullptr;
}

// An empty map starts from 8 and so gets 16 slots; later calls double, clamped to the maximum so
// that the product cannot overflow.
int grow(keymap_table *map) {
    size_t capacity = map->capacity ? map->capacity : KEYMAP_INITIAL_CAPACITY / 2;
    capacity = capacity > KEYMAP_MAX_CAPACITY / 2 ? KEYMAP_MAX_CAPACITY : capacity * 2;
    return c_keymap_rehash(map, capacity);
}

// Fills a slot that is not occupied with a key the caller has found absent. The copy is requested
// before anything is written, so a failure leaves the map as it was. used_slots is left to the
// caller, since a reused tombstone is already counted there.
int insert(keymap_table *map, keymap_entry *entry, const char *key, size_t length, uint64_t hash, const void *value) {
    char *copy = static_cast<char *>(c_ap_request(length + 1, template_of(map)));  // zero-filled: NUL included
    if (!copy) return KEYMAP_NO_MEMORY;
    std::memcpy(copy, key, length);
    entry->hash = hash;
    entry->key_length = length;
    entry->key = copy;
    std::memcpy(keymap_value(entry), value, 8);
    entry->value_size = 8;
    entry->occupied = 1;
    entry->removed = 0;
    entry->prev = map->last;
    entry->next = nullptr;
    if (map->last) {
        map->last->next = entry;
    } else {
        map->first = entry;
    }
    map->last = entry;
    ++map->size;
    c_keymap_notify(KEYMAP_EVENT_INSERT, map, copy, length, keymap_value(entry), 8);
    return KEYMAP_OK;
}

}  // namespace

extern "C" {

void c_keymap_notify(uint32_t event, keymap_table *map, const char *key, size_t key_length, void *value,
                     size_t value_size) {
    if (!map) return;
    // The next link is read after the callback returns, so a callback must leave its own watcher
    // node valid.
    for (keymap_watcher *w = map->watchers; w; w = w->next)
        if (w->callback) w->callback(event, key, key_length, value, value_size, nullptr, w->user_data);
}

int c_keymap_rehash(keymap_table *map, size_t capacity) {
    if (!map || capacity < 1 || capacity > KEYMAP_MAX_CAPACITY) return KEYMAP_BAD_MAP;
    // Fewer slots than live entries could never hold them (and probing would not end).
    if (capacity < map->size) return KEYMAP_BAD_MAP;
    if (capacity > SIZE_MAX / map->entry_size) return KEYMAP_NO_MEMORY;
    void *fresh = c_ap_request(capacity * map->entry_size, template_of(map));
    if (!fresh) return KEYMAP_NO_MEMORY;

    // A shallow copy lets slot_at address the new array with the same entry_size while the map
    // still describes the old one.
    keymap_table moved = *map;
    moved.entries = static_cast<keymap_entry *>(fresh);
    moved.capacity = capacity;
    keymap_entry *previous = nullptr;
    moved.first = nullptr;
    // Walking the insertion list instead of the slots skips tombstones and keeps the order. Keys
    // are already distinct, so probing needs no key comparison.
    for (keymap_entry *old = map->first; old; old = old->next) {
        size_t index = old->hash % capacity;
        keymap_entry *target = slot_at(&moved, index);
        while (target->occupied) {
            index = index + 1 == capacity ? 0 : index + 1;
            target = slot_at(&moved, index);
        }
        // Copies header, value and key pointer together. The copied links still point into the old
        // array, so both are rewritten; the old slot stays intact for the loop's next step.
        std::memcpy(target, old, map->entry_size);
        target->prev = previous;
        target->next = nullptr;
        if (previous) {
            previous->next = target;
        } else {
            moved.first = target;
        }
        previous = target;
    }
    c_ap_free(map->entries);  // the key copies now belong to the new slots
    map->entries = moved.entries;
    map->first = moved.first;
    map->last = previous;
    map->capacity = capacity;
    map->entries_end = reinterpret_cast<char *>(fresh) + capacity * map->entry_size;
    map->used_slots = map->size;
    // Entry pointers obtained before this point referred to the freed array and must be looked up
    // again.
    c_keymap_notify(KEYMAP_EVENT_RESIZE, map, nullptr, 0, nullptr, 0);
    return KEYMAP_OK;
}

int c_keymap_set(keymap_table *map, const char *key, size_t key_length, const void *value) {
    if (!map) return KEYMAP_BAD_MAP;
    if (!key) return KEYMAP_BAD_KEY;
    if (!value || map->value_capacity < 8) return KEYMAP_BAD_VALUE;
    if (key_length == 0) key_length = std::strlen(key);
    if (key_length == 0) return KEYMAP_BAD_KEY;
    // The probe below takes the hash modulo the capacity, which must not be zero.
    if (map->capacity == 0) {
        if (int rc = grow(map)) return rc;
    }
    const uint64_t hash = hash_of(map, key, key_length);
    for (;;) {
        const size_t capacity = map->capacity;
        size_t index = hash % capacity;
        keymap_entry *tombstone = nullptr;
        keymap_entry *fresh = nullptr;
        for (size_t n = 0; n < capacity; ++n) {
            keymap_entry *entry = slot_at(map, index);
            if (entry->occupied) {
                if (same_key(entry, key, key_length)) {
                    std::memcpy(keymap_value(entry), value, 8);
                    entry->value_size = 8;
                    c_keymap_notify(KEYMAP_EVENT_UPDATE, map, entry->key, entry->key_length, keymap_value(entry), 8);
                    return KEYMAP_OK;
                }
            } else if (entry->removed) {
                // The search goes on past the first tombstone because the key may still live
                // further along; stopping here could store it twice.
                if (!tombstone) tombstone = entry;
            } else {
                fresh = entry;
                break;
            }
            index = index + 1 == capacity ? 0 : index + 1;
        }
        if (tombstone) return insert(map, tombstone, key, key_length, hash, value);
        // Tombstones count towards the load, as they lengthen probes too. With 16 slots the eighth
        // fresh slot is taken (7 * 2 < 16), but the ninth insertion grows the table to 32. At the
        // maximum capacity any fresh slot will do.
        if (fresh && (map->used_slots * 2 < capacity || capacity == KEYMAP_MAX_CAPACITY)) {
            int rc = insert(map, fresh, key, key_length, hash, value);
            if (rc == KEYMAP_OK) ++map->used_slots;
            return rc;
        }
        if (capacity == KEYMAP_MAX_CAPACITY) return KEYMAP_FULL;
        // Growing moves the entries, so the loop probes again with the new capacity.
        if (int rc = grow(map)) return rc;
    }
}

int c_keymap_pop(keymap_table *map, const char *key, size_t key_length, void *out) {
    if (!map || !key) return KEYMAP_BAD_MAP;
    if (key_length == 0) key_length = std::strlen(key);
    if (key_length == 0) return KEYMAP_BAD_KEY;
    keymap_entry *entry = find(map, key, key_length, hash_of(map, key, key_length));
    if (!entry) return KEYMAP_NOT_FOUND;
    // Copies value_size bytes, so out needs that much room; this must precede the clearing of the
    // slot.
    if (out) std::memcpy(out, keymap_value(entry), entry->value_size);
    if (entry->prev) {
        entry->prev->next = entry->next;
    } else {
        map->first = entry->next;
    }
    if (entry->next) {
        entry->next->prev = entry->prev;
    } else {
        map->last = entry->prev;
    }
    c_ap_free(entry->key);
    // Clearing also resets the removed flag, so the tombstone is marked afterwards. used_slots
    // stays unchanged because the slot still lies on probe paths.
    std::memset(static_cast<void *>(entry), 0, map->entry_size);
    entry->removed = 1;
    --map->size;
    // Watchers receive the caller's key, the map's copy being freed already.
    c_keymap_notify(KEYMAP_EVENT_REMOVE, map, key, key_length, nullptr, 0);
    return KEYMAP_OK;
}

// Sets three fields and relies on zero-filled memory for the rest: no array, no watchers, capacity
// 0. The array comes with the first insertion.
keymap_table *c_keymap_new(size_t value_capacity, uint64_t seed, allocator_protocol *like) {
    if (value_capacity > SIZE_MAX / 2) return nullptr;
    auto *map = static_cast<keymap_table *>(c_ap_request(sizeof(keymap_table), like));
    if (!map) return nullptr;
    map->seed = seed;
    map->value_capacity = value_capacity;
    // A 10-byte value gives 56 + 10 + 7 = 73, rounded down to 72. The size check above keeps this
    // sum from wrapping.
    map->entry_size = (KEYMAP_VALUE_OFFSET + value_capacity + 7) & ~size_t{7};  // slots stay 8-byte aligned
    return map;
}

// The returned entry lies inside the array, so it is good only until the key is removed, the map
// resized or freed.
keymap_entry *c_keymap_get(const keymap_table *map, const char *key, size_t key_length) {
    if (!map || !key) return nullptr;
    if (key_length == 0) key_length = std::strlen(key);
    if (key_length == 0) return nullptr;
    return find(map, key, key_length, hash_of(map, key, key_length));
}

void c_keymap_free(keymap_table *map) {
    if (!map) return;
    // The list runs through the array, so keys are freed before it. Watchers are not notified.
    for (keymap_entry *entry = map->first; entry; entry = entry->next) c_ap_free(entry->key);
    c_ap_free(map->entries);
    c_ap_free(map);
}

}  // extern "C"
