// Interning into the string map, with growth that keeps every returned pointer valid.
#include "runtime/istr_map.h"

#include <cstring>

namespace {

// Doubles the table, re-inserting from the used-slot list; the list order is reversed by it.
// Returns false (map unchanged) when the table cannot grow.
bool grow(istr_map *map) {
    if (map->capacity >= static_cast<size_t>(INT64_MAX)) return false;
    const size_t capacity = map->capacity * 2;
    if (capacity > SIZE_MAX / sizeof(istr_entry)) return false;
    auto *table = static_cast<istr_entry *>(c_ap_request(capacity * sizeof(istr_entry), c_ap_protocol_from_ptr(map)));
    if (!table) return false;

    istr_entry *old = map->head;
    map->head = nullptr;
    for (; old; old = old->next) {
        size_t slot = old->hash & (capacity - 1);
        while (table[slot].str) slot = (slot + 1) & (capacity - 1);
        istr_entry &entry = table[slot];
        entry.str = old->str;
        entry.len = old->len;
        entry.hash = old->hash;
        entry.next = map->head;
        map->head = &entry;
    }
    c_ap_free(map->table);
    map->table = table;
    map->capacity = capacity;
    return true;
}

// The map's entry for `text`, inserting one when there is none: a copy of the text when `copy`, else `text`
// itself. NULL when the map cannot take it.
const char *find_or_insert(istr_map *map, const char *text, size_t len, uint64_t hash, bool copy) {
    for (;;) {
        if (map->capacity == 0 || !text) return nullptr;
        const size_t mask = map->capacity - 1;
        size_t slot = hash & mask;
        while (const char *str = map->table[slot].str) {
            const istr_entry &entry = map->table[slot];
            if (entry.hash == hash && entry.len == len && std::memcmp(str, text, len) == 0) return str;
            slot = (slot + 1) & mask;
        }
        if (map->count < map->capacity / 2) {
            const char *stored = text;
            if (copy) {
                auto *made = static_cast<char *>(c_ap_request(len + 1, c_ap_protocol_from_ptr(map)));
                if (!made) return nullptr;
                std::memcpy(made, text, len + 1);
                stored = made;
            }
            istr_entry &entry = map->table[slot];
            entry.str = stored;
            entry.len = len;
            entry.hash = hash;
            entry.next = map->head;
            map->count += 1;
            map->head = &entry;
            return stored;
        }
        if (!grow(map)) return nullptr;
    }
}

}  // namespace

const char *c_istr_intern(istr_map *map, const char *text, size_t len) {
    if (!map) return nullptr;
    if (len == 0 && text) len = std::strlen(text);
    return find_or_insert(map, text, len, text ? c_istr_hash(text, len) : 0, true);
}

const char *c_istr_adopt(istr_map *map, const char *text, size_t len) {
    if (!map || !text) return nullptr;
    return find_or_insert(map, text, len, c_istr_hash(text, len), false);
}

istr_map *c_istr_map_new(allocator_protocol *protocol) {
    auto *map = static_cast<istr_map *>(c_ap_request(sizeof(istr_map), protocol));
    if (!map) return nullptr;
    auto *table = static_cast<istr_entry *>(c_ap_request(ISTR_INITIAL_CAPACITY * sizeof(istr_entry), protocol));
    if (!table) {
        c_ap_free(map);
        return nullptr;
    }
    cs_init(&map->lock);
    map->capacity = ISTR_INITIAL_CAPACITY;
    map->table = table;
    return map;
}
