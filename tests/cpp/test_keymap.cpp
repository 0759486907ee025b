// The byte map: watcher events and their order, growth, tombstones, insertion order, every status code,
// and memory that stays in the map's pool and comes back on failure.
#include <string>
#include <vector>

#include <xxhash.h>

#include "runtime/keymap.h"
#include "runtime_fixture.h"

namespace {

using rt_test::calloc_faults;
using rt_test::ScopedCallocFaults;

// Key and value are copied out, so an event can still be checked after its entry was changed or
// removed.
struct event {
    uint32_t kind;
    std::string key;
    uint64_t value;  // 0 when the event carries none
    size_t value_size;
};

// A map with one recording watcher; frees everything at the end, so the sanitizer build sees no leak.
struct watched_map : ::testing::Test {
    keymap_table *map = nullptr;
    keymap_watcher watcher{};
    std::vector<event> events;

    static void record(uint32_t kind, const char *key, size_t key_length, void *value, size_t value_size,
                       void *reserved, void *user_data) {
        // Static because the map calls a plain function pointer; the fixture comes back through
        // user_data.
        EXPECT_EQ(reserved, nullptr);
        uint64_t v = 0;
        // Reads eight bytes, which fits because the fixture's maps are made for 8-byte values. A
        // missing value is recorded as 0.
        if (value) std::memcpy(&v, value, 8);
        static_cast<watched_map *>(user_data)->events.push_back(
            {kind, key ? std::string(key, key_length) : std::string(), v, value_size});
    }

    // The map starts with capacity 0 and takes its first table on the first set.
    void SetUp() override { attach(c_keymap_new(8, 0, nullptr)); }
    // The map points at the fixture's watcher, so it is freed here, while that member still
    // exists.
    void TearDown() override { c_keymap_free(map); }
    void attach(keymap_table *fresh) {
        ASSERT_NE(fresh, nullptr);
        map = fresh;
        watcher.callback = record;
        watcher.user_data = this;
        map->watchers = &watcher;
    }

    // The value is passed by the address of a parameter that is gone after the call, so later
    // reads prove that the map copied it.
    int set(const std::string &key, uint64_t value) { return c_keymap_set(map, key.c_str(), key.size(), &value); }
    std::vector<std::string> keys_in_order() const {
        std::vector<std::string> keys;
        for (keymap_entry *e = map->first; e; e = e->next) keys.emplace_back(e->key, e->key_length);
        return keys;
    }
    // Returns all ones for an absent key, so that a missing entry cannot pass for a stored 0.
    uint64_t value_of(const std::string &key) const {
        keymap_entry *e = c_keymap_get(map, key.c_str(), key.size());
        uint64_t v = 0;
        if (e) std::memcpy(&v, keymap_value(e), 8);
        return e ? v : ~uint64_t{0};
    }
};

TEST_F(watched_map, SettingAKeyAgainReplacesItsValueInPlace) {
    ASSERT_EQ(set("a", 1), 0);
    ASSERT_EQ(set("b", 2), 0);
    ASSERT_EQ(set("a", 3), 0);
    EXPECT_EQ(map->size, 2u);
    EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(value_of("a"), 3u);
    ASSERT_EQ(events.size(), 4u);  // resize to 16 on the first set, then inserts and the update
    EXPECT_EQ(events[0].kind, KEYMAP_EVENT_RESIZE);
    EXPECT_EQ(events[1].kind, KEYMAP_EVENT_INSERT);
    EXPECT_EQ(events[3].kind, KEYMAP_EVENT_UPDATE);
    EXPECT_EQ(events[3].key, "a");
    EXPECT_EQ(events[3].value, 3u);
    EXPECT_EQ(events[3].value_size, 8u);
    // A length of 0 has the key measured, so the hash must be that of one byte and not of none.
    keymap_entry *a = c_keymap_get(map, "a", 0);
    EXPECT_EQ(a->hash, XXH3_64bits("a", 1));
    EXPECT_STREQ(a->key, "a");
    EXPECT_EQ(a->value_size, 8u);
}

TEST_F(watched_map, TheNinthKeyOfSixteenSlotsGrowsTheTableFirst) {
    // Eight keys are exactly half of 16 slots, which is still allowed without growing.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(set("k" + std::to_string(i), i), 0);
    EXPECT_EQ(map->capacity, 16u);
    EXPECT_EQ(map->used_slots, 8u);
    events.clear();
    ASSERT_EQ(set("k8", 8), 0);
    // The ninth key would pass the half, so the resize comes first and its event precedes the
    // insert. A resize belongs to no key, hence the empty one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, KEYMAP_EVENT_RESIZE);
    EXPECT_EQ(events[0].key, "");
    EXPECT_EQ(events[1].kind, KEYMAP_EVENT_INSERT);
    EXPECT_EQ(events[1].key, "k8");
    EXPECT_EQ(map->capacity, 32u);
    EXPECT_EQ(map->used_slots, 9u);
    // Slots lie entry_size bytes apart because the value is stored with the entry, so the end is
    // computed in bytes and not in keymap_entry steps.
    EXPECT_EQ(map->entries_end, reinterpret_cast<char *>(map->entries) + 32 * map->entry_size);
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(value_of("k" + std::to_string(i)), static_cast<uint64_t>(i));
}

TEST_F(watched_map, ARemovedKeySetAgainReusesItsTombstone) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(set("k" + std::to_string(i), i), 0);
    uint64_t out = 0;
    ASSERT_EQ(c_keymap_pop(map, "k2", 0, &out), 0);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(map->size, 4u);
    // used_slots counts tombstones too: the pop lowers size to 4 but leaves this at 5. Setting the
    // key again takes the tombstone, so it stays 5.
    EXPECT_EQ(map->used_slots, 5u);
    ASSERT_EQ(set("k2", 22), 0);
    EXPECT_EQ(map->size, 5u);
    EXPECT_EQ(map->used_slots, 5u);
    // The key returns to its old slot but goes to the end of the insertion order, as a new key
    // would.
    EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"k0", "k1", "k3", "k4", "k2"}));
    EXPECT_EQ(value_of("k2"), 22u);
}

TEST_F(watched_map, PopUnlinksTheEntryAndNotifiesWithTheCallersKey) {
    for (const char *k : {"first", "middle", "last"}) ASSERT_EQ(set(k, 7), 0);
    events.clear();
    // The length of 6 cuts the buffer, so the event must carry "middle" and not read on to the
    // NUL.
    const char caller_key[] = "middle-and-more";
    ASSERT_EQ(c_keymap_pop(map, caller_key, 6, nullptr), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, KEYMAP_EVENT_REMOVE);
    EXPECT_EQ(events[0].key, "middle");
    EXPECT_EQ(events[0].value_size, 0u);
    // After the middle, the head and then the last remaining entry go, so both ends of the list
    // have to be corrected down to null.
    ASSERT_EQ(c_keymap_pop(map, "first", 0, nullptr), 0);
    ASSERT_EQ(c_keymap_pop(map, "last", 0, nullptr), 0);
    EXPECT_EQ(map->first, nullptr);
    EXPECT_EQ(map->last, nullptr);
    EXPECT_EQ(map->size, 0u);
    // The slot is cleared to a tombstone.
    keymap_entry *slot = map->entries;
    size_t tombstones = 0;
    for (size_t i = 0; i < map->capacity; ++i, slot = reinterpret_cast<keymap_entry *>(
                                                   reinterpret_cast<char *>(slot) + map->entry_size))
        tombstones += slot->removed && !slot->occupied && !slot->key;
    // One tombstone for each of the three pops, as no later set could reuse one.
    EXPECT_EQ(tombstones, 3u);

    events.clear();
    EXPECT_EQ(c_keymap_pop(map, "absent", 0, nullptr), KEYMAP_NOT_FOUND);
    EXPECT_TRUE(events.empty());
}

TEST_F(watched_map, InsertionOrderSurvivesResizes) {
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(set("key" + std::to_string(i), i), 0);
        // Every third key goes as soon as it is set, from key0 to key297. 200 keys stay, more than
        // half of 256, so the capacity must reach at least 512.
        if (i % 3 == 0) {
            ASSERT_EQ(c_keymap_pop(map, ("key" + std::to_string(i)).c_str(), 0, nullptr), 0);
        } else {
            want.push_back("key" + std::to_string(i));
        }
    }
    EXPECT_GE(map->capacity, 512u);
    EXPECT_EQ(keys_in_order(), want);
    EXPECT_EQ(map->size, want.size());
    std::vector<std::string> backwards;
    // Walks the prev links from the end and puts each key in front, which yields the forward order
    // again if both directions agree.
    for (keymap_entry *e = map->last; e; e = e->prev) backwards.emplace(backwards.begin(), e->key, e->key_length);
    EXPECT_EQ(backwards, want);
    // A resize drops the tombstones.
    ASSERT_EQ(c_keymap_rehash(map, map->capacity), 0);
    // Rehashing to the same capacity still rebuilds the table, so only live entries count as used
    // afterwards.
    EXPECT_EQ(map->used_slots, map->size);
    EXPECT_EQ(keys_in_order(), want);
}

TEST_F(watched_map, KeysAreBytesNotText) {
    const char with_nul[] = {'a', '\0', 'b'};
    uint64_t one = 1, two = 2;
    ASSERT_EQ(c_keymap_set(map, with_nul, 3, &one), 0);
    ASSERT_EQ(c_keymap_set(map, "a", 0, &two), 0);  // measured: the key "a", another entry
    EXPECT_EQ(map->size, 2u);
    keymap_entry *e = c_keymap_get(map, with_nul, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key_length, 3u);
    EXPECT_EQ(std::memcmp(e->key, with_nul, 3), 0);
    // The caller's array has no terminator; the NUL after the third byte is one the map added to
    // its copy.
    EXPECT_EQ(e->key[3], '\0');
}

TEST_F(watched_map, StatusCodes) {
    uint64_t v = 5;
    EXPECT_EQ(c_keymap_set(nullptr, "k", 0, &v), KEYMAP_BAD_MAP);
    EXPECT_EQ(c_keymap_set(map, nullptr, 0, &v), KEYMAP_BAD_KEY);
    EXPECT_EQ(c_keymap_set(map, "", 0, &v), KEYMAP_BAD_KEY);
    EXPECT_EQ(c_keymap_set(map, "k", 0, nullptr), KEYMAP_BAD_VALUE);
    // With key and value both missing the key is reported, so it is checked before the value.
    EXPECT_EQ(c_keymap_set(map, nullptr, 0, nullptr), KEYMAP_BAD_KEY);
    EXPECT_EQ(c_keymap_pop(nullptr, "k", 0, nullptr), KEYMAP_BAD_MAP);
    // Pop answers a null key as a bad map, while set calls it a bad key; callers of both see
    // different codes.
    EXPECT_EQ(c_keymap_pop(map, nullptr, 0, nullptr), KEYMAP_BAD_MAP);
    EXPECT_EQ(c_keymap_pop(map, "", 0, nullptr), KEYMAP_BAD_KEY);
    EXPECT_EQ(c_keymap_pop(map, "k", 0, nullptr), KEYMAP_NOT_FOUND);  // capacity 0
    EXPECT_EQ(c_keymap_rehash(nullptr, 16), KEYMAP_BAD_MAP);
    EXPECT_EQ(c_keymap_rehash(map, 0), KEYMAP_BAD_MAP);
    EXPECT_EQ(c_keymap_rehash(map, KEYMAP_MAX_CAPACITY + 1), KEYMAP_BAD_MAP);
    EXPECT_EQ(map->capacity, 0u);
    EXPECT_TRUE(events.empty());

    ASSERT_EQ(set("a", 1), 0);
    ASSERT_EQ(set("b", 2), 0);
    EXPECT_EQ(c_keymap_rehash(map, 1), KEYMAP_BAD_MAP);  // fewer slots than live entries
    // Two slots for two live entries is the smallest capacity accepted, and it leaves the table
    // completely full.
    EXPECT_EQ(c_keymap_rehash(map, 2), 0);
    EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(set("c", 3), 0);  // a full table grows, then again to stay under half full
    // The third key takes the table from 2 to 4 slots, and as 3 is more than half of 4, on to 8.
    EXPECT_EQ(map->capacity, 8u);
    EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"a", "b", "c"}));

    keymap_table *narrow = c_keymap_new(4, 0, nullptr);
    // A map for 4-byte values can be created; the refusal comes with the first set.
    EXPECT_EQ(c_keymap_set(narrow, "k", 0, &v), KEYMAP_BAD_VALUE);
    c_keymap_free(narrow);
    c_keymap_notify(KEYMAP_EVENT_UPDATE, nullptr, "k", 1, nullptr, 0);  // nothing to call
}

TEST_F(watched_map, WatchersRunInListOrderAndANullCallbackIsSkipped) {
    keymap_watcher skipped{};
    std::vector<int> order;
    // Captures nothing, so that it converts to the callback's plain function pointer; the vector
    // travels as the user data.
    auto tag = [](uint32_t, const char *, size_t, void *, size_t, void *, void *user) {
        static_cast<std::vector<int> *>(user)->push_back(2);
    };
    keymap_watcher second{tag, &order, nullptr, nullptr};
    skipped.next = &second;
    watcher.next = &skipped;
    ASSERT_EQ(set("a", 1), 0);
    EXPECT_EQ(events.size(), 2u);  // resize, insert
    EXPECT_EQ(order.size(), 2u);
    // The two extra watchers are locals, so they must leave the list before TearDown frees a map
    // that still points at them.
    watcher.next = nullptr;
}

TEST(KeymapSeed, ASeededMapHashesWithItsSeed) {
    keymap_table *map = c_keymap_new(8, 0xC0FFEE, nullptr);
    uint64_t v = 9;
    ASSERT_EQ(c_keymap_set(map, "ticker", 0, &v), 0);
    keymap_entry *e = c_keymap_get(map, "ticker", 0);
    ASSERT_NE(e, nullptr);
    // The expected hash uses the measured length of 6, although the calls pass 0.
    EXPECT_EQ(e->hash, XXH3_64bits_withSeed("ticker", 6, 0xC0FFEE));
    c_keymap_free(map);
}

TEST(KeymapMemory, EntriesAndKeysComeFromTheMapsPool) {
    rt_test::HeapPool pool;
    keymap_table *map = c_keymap_new(16, 0, &pool.tmpl);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->entry_size, 72u);
    uint64_t v = 1;
    ASSERT_EQ(c_keymap_set(map, "pooled", 0, &v), 0);
    // One buffer of each sort: the map itself, its slot array and a key copy. All three must carry
    // the pool given at creation.
    for (void *buffer : {static_cast<void *>(map), static_cast<void *>(map->entries),
                         static_cast<void *>(map->first->key)}) {
        allocator_protocol *header = c_ap_protocol_from_ptr(buffer);
        EXPECT_EQ(header->heap, pool.heap);
        EXPECT_EQ(header->with_freelist, 1);
    }
    c_keymap_free(map);
}

TEST(KeymapMemory, AFailedArrayLeavesTheMapAsItWas) {
    keymap_table *map = c_keymap_new(8, 0, nullptr);
    uint64_t v = 1;
    // Eight keys in 16 slots: the next new key cannot go in without an array of 32 slots.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(c_keymap_set(map, std::to_string(i).c_str(), 0, &v), 0);
    keymap_entry *entries = map->entries;
    {
        calloc_faults plan;
        // Only requests of at least 32 slots fail, so smaller ones, such as a key copy, would
        // still succeed. Both calls below need an array that large.
        plan.fail_at_least = 32 * map->entry_size;
        ScopedCallocFaults armed(plan);
        EXPECT_EQ(c_keymap_set(map, "9", 0, &v), KEYMAP_NO_MEMORY);
        EXPECT_EQ(c_keymap_rehash(map, 1024), KEYMAP_NO_MEMORY);
        EXPECT_EQ(plan.failures, 2u);
    }
    EXPECT_EQ(map->entries, entries);
    EXPECT_EQ(map->capacity, 16u);
    EXPECT_EQ(map->size, 8u);
    EXPECT_EQ(c_keymap_get(map, "9", 0), nullptr);
    c_keymap_free(map);
}

TEST(KeymapMemory, AFailedKeyCopyKeepsTheGrownTable) {
    keymap_table *map = c_keymap_new(8, 0, nullptr);
    uint64_t v = 1;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(c_keymap_set(map, std::to_string(i).c_str(), 0, &v), 0);
    {
        calloc_faults plan;
        plan.fail_nth = 2;  // the new array succeeds, the key copy fails
        ScopedCallocFaults armed(plan);
        EXPECT_EQ(c_keymap_set(map, "9", 0, &v), KEYMAP_NO_MEMORY);
    }
    // The growth stays although the set failed, while size and used_slots still count eight keys.
    // The retry below then needs only the key copy.
    EXPECT_EQ(map->capacity, 32u);
    EXPECT_EQ(map->size, 8u);
    EXPECT_EQ(map->used_slots, 8u);
    ASSERT_EQ(c_keymap_set(map, "9", 0, &v), 0);
    EXPECT_EQ(map->size, 9u);
    c_keymap_free(map);
}

}  // namespace
