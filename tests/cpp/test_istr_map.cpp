// Interned-string map: one stable copy per text, growth with pointer stability and list order, probing,
// and failures that leave the map untouched; on plain, heap and shared-memory buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/istr_map.h"
#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// Frees what a map holds, so that the sanitizer build sees no leak of the plain-memory maps.
void destroy_map(istr_map *map) {
    // A fatal failure in SetUp still leads to TearDown, so the map may be null here and that must
    // be harmless.
    if (!map) return;
    // The used-slot list reaches every text without scanning the free slots. Its entries live
    // inside the table, so the texts go before the table; freeing a text leaves entry->next
    // readable.
    for (istr_entry *entry = map->head; entry; entry = entry->next) c_ap_free(const_cast<char *>(entry->str));
    c_ap_free(map->table);
    // The lock is part of the map's own memory and has to be deleted before that memory is freed.
    cs_delete(&map->lock);
    c_ap_free(map);
}

// The number alone makes each text distinct; the suffix only varies its length and ending.
// ticker(0) is "600000.SH" and ticker(7) is "600007.CFE", since 7 % 5 is 2.
std::string ticker(int i) {
    static const char *const venues[] = {".SH", ".SZ", ".CFE", ".SHF", ".DCE"};
    return std::to_string(600000 + i) + venues[i % 5];
}

// Passes the length, so the text is not measured. An empty string passes 0, which asks for
// measuring and finds the same empty text.
const char *intern(istr_map *map, const std::string &text) { return c_istr_intern(map, text.c_str(), text.size()); }

}  // namespace

// Where a map's buffers come from: plain memory, a heap pool or a shared-memory pool.
struct PlainHost {
    // Without a template the map takes plain memory, where a freed block must not be read again.
    allocator_protocol *like() { return nullptr; }
};
struct HeapHost {
    HeapPool pool{1 * MiB};
    allocator_protocol *like() { return &pool.tmpl; }
};
struct ShmHost {
    ShmPool pool{1 * MiB};
    allocator_protocol *like() { return &pool.tmpl; }
};

// Each test below runs once per host, so the same expectations hold for all three sources of
// memory.
template <typename Host>
class IstrMapTest : public testing::Test {
protected:
    // Tells the tests whether a freed block's header may still be read: a pool keeps the block,
    // plain memory gives it back.
    static constexpr bool pooled = !std::is_same_v<Host, PlainHost>;
    // The pool must outlive the map. TearDown destroys the map before the fixture's members go, so
    // this order holds.
    Host host;
    istr_map *map = nullptr;

    void SetUp() override {
        map = c_istr_map_new(host.like());
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override { destroy_map(map); }

    // Every buffer of the map comes from the map's own allocator, with its locking.
    void expect_same_allocator(const void *buffer) {
        // Each buffer has a header of its own with its own request size, so the allocator fields
        // are compared one by one and not the header addresses.
        const allocator_protocol *mine = header_of(const_cast<void *>(buffer));
        const allocator_protocol *maps = header_of(map);
        EXPECT_EQ(mine->heap, maps->heap);
        EXPECT_EQ(mine->shm, maps->shm);
        EXPECT_EQ(mine->shm_ctx, maps->shm_ctx);
        EXPECT_EQ(mine->with_freelist, maps->with_freelist);
        EXPECT_EQ(mine->with_shm, maps->with_shm);
        EXPECT_EQ(mine->with_lock, maps->with_lock);
    }

    // Collects the pointers and not the texts, so a comparison checks the order and the identity
    // of the copies at once. The newest entry comes first, except after a growth.
    std::vector<const char *> list_order() {
        std::vector<const char *> order;
        for (istr_entry *entry = map->head; entry; entry = entry->next) order.push_back(entry->str);
        return order;
    }
};

class HostNames {
public:
    template <typename T>
    static std::string GetName(int) {
        if (std::is_same_v<T, PlainHost>) return "Plain";
        return std::is_same_v<T, HeapHost> ? "Heap" : "Shm";
    }
};
using Hosts = testing::Types<PlainHost, HeapHost, ShmHost>;

TYPED_TEST_SUITE(IstrMapTest, Hosts, HostNames);

TYPED_TEST(IstrMapTest, NewMapIsEmptyWithALockAndATableFromTheSameAllocator) {
    // The fixture is a template, so its members are reached through this; a local name keeps the
    // lines short.
    istr_map *map = this->map;
    EXPECT_EQ(map->capacity, 4096u);
    EXPECT_EQ(map->count, 0u);
    EXPECT_EQ(map->head, nullptr);
    EXPECT_EQ(header_of(map)->request_size, sizeof(istr_map));
    EXPECT_EQ(header_of(map->table)->request_size, 4096u * sizeof(istr_entry));
    EXPECT_TRUE(all_bytes(map->table, 4096 * sizeof(istr_entry), 0));
    this->expect_same_allocator(map->table);
    cs_enter(&map->lock);  // re-entrant
    cs_enter(&map->lock);
    // One thread entered twice, so the first leave below must not free the lock; only the second
    // does.
    EXPECT_FALSE(lock_is_free(&map->lock));
    cs_leave(&map->lock);
    cs_leave(&map->lock);
    EXPECT_TRUE(lock_is_free(&map->lock));
}

TYPED_TEST(IstrMapTest, SameTextGivesTheSamePointerWhetherItsLengthIsGivenOrMeasured) {
    char text[] = "IF24";
    const char *copy = c_istr_intern(this->map, text, 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "IF24");
    // A length of 0 means measure up to the NUL. Both ways of asking must hash the same four
    // bytes, or one text would get two copies.
    EXPECT_EQ(c_istr_intern(this->map, text, 0), copy);
    std::strcpy(text, "XXXX");  // the map holds its own copy
    EXPECT_EQ(c_istr_intern(this->map, "IF24", 0), copy);
    EXPECT_EQ(this->map->count, 1u);

    const istr_entry *entry = this->map->head;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->str, copy);
    EXPECT_EQ(entry->len, 4u);
    EXPECT_EQ(entry->hash, c_istr_hash("IF24", 4));
    EXPECT_EQ(entry->next, nullptr);
    // The table was empty, so nothing could push the entry from its home slot, the low 12 bits of
    // its hash.
    EXPECT_EQ(entry, &this->map->table[entry->hash & 4095]);
    EXPECT_EQ(header_of(const_cast<char *>(copy))->request_size, 5u);  // text and its NUL
    this->expect_same_allocator(copy);
}

TYPED_TEST(IstrMapTest, EmptyTextIsInternedOnceAsAOneByteCopy) {
    const char *empty = c_istr_intern(this->map, "", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(header_of(const_cast<char *>(empty))->request_size, 1u);
    EXPECT_EQ(c_istr_intern(this->map, "", 0), empty);
    EXPECT_EQ(this->map->count, 1u);
    EXPECT_EQ(this->map->head->len, 0u);
}

TYPED_TEST(IstrMapTest, TextsThatDifferOnlyAfterANulByteAreDistinct) {
    // Spelled out as arrays because the NUL in the middle would end a C string. The fifth byte
    // lets memcmp check the copy's terminator as well.
    const char a[] = {'A', 'B', '\0', 'C', '\0'};
    const char b[] = {'A', 'B', '\0', 'D', '\0'};
    const char *pa = c_istr_intern(this->map, a, 4);
    const char *pb = c_istr_intern(this->map, b, 4);
    const char *measured = c_istr_intern(this->map, a, 0);  // measured up to the first NUL: "AB"
    ASSERT_NE(pa, nullptr);
    EXPECT_NE(pa, pb);
    EXPECT_NE(measured, pa);
    EXPECT_NE(measured, pb);
    EXPECT_EQ(std::memcmp(pa, a, 5), 0);  // all four bytes and the terminator are kept
    EXPECT_EQ(std::memcmp(pb, b, 5), 0);
    EXPECT_EQ(c_istr_intern(this->map, b, 4), pb);
    EXPECT_EQ(this->map->count, 3u);
}

// 4096 slots hold 2048 texts; the 2049th doubles the table. Every pointer handed out before stays the
// answer, and the used-slot list, reversed by the growth, runs oldest to newest behind the newcomers.
TYPED_TEST(IstrMapTest, GrowsAtThe2049thTextKeepingPointersAndReversingTheList) {
    istr_map *map = this->map;
    std::vector<std::string> texts;
    std::vector<const char *> copies;
    // 2048 texts fill the table to its limit, the 2049th makes it grow, and the 2050th shows how
    // the list goes on afterwards.
    for (int i = 0; i < 2050; ++i) texts.push_back(ticker(i));
    for (int i = 0; i < 2048; ++i) copies.push_back(intern(map, texts[i]));
    EXPECT_EQ(map->capacity, 4096u);
    EXPECT_EQ(map->count, 2048u);
    istr_entry *old_table = map->table;

    copies.push_back(intern(map, texts[2048]));
    EXPECT_EQ(map->capacity, 8192u);
    EXPECT_EQ(map->count, 2049u);
    // The new table is filled while the old one still exists, so the addresses differ. Pointers to
    // entries do not outlive a growth; only the text pointers do.
    EXPECT_NE(map->table, old_table);
    EXPECT_EQ(header_of(map->table)->request_size, 8192u * sizeof(istr_entry));
    this->expect_same_allocator(map->table);
    if constexpr (TestFixture::pooled) {
        EXPECT_EQ(header_of(old_table)->magic, AP_DEALLOC_MAGIC);
    }

    std::vector<const char *> expected = {copies[2048]};
    expected.insert(expected.end(), copies.begin(), copies.begin() + 2048);
    EXPECT_EQ(this->list_order(), expected);

    // No growth this time, so the text simply goes in front: the list reads copies[2049],
    // copies[2048], then copies[0] to copies[2047].
    copies.push_back(intern(map, texts[2049]));
    expected.insert(expected.begin(), copies[2049]);
    EXPECT_EQ(this->list_order(), expected);

    for (size_t i = 0; i < texts.size(); ++i) {
        // Interning each text again has to be a hit after the move to the larger table; the count
        // below stays at 2050.
        ASSERT_EQ(intern(map, texts[i]), copies[i]) << texts[i];
        ASSERT_STREQ(copies[i], texts[i].c_str());
    }
    EXPECT_EQ(map->count, 2050u);
    for (istr_entry *entry = map->head; entry; entry = entry->next) {
        // A link still leading into the old table would fail here, because each entry must lie
        // within the new one.
        ASSERT_TRUE(entry >= map->table && entry < map->table + map->capacity);
        ASSERT_EQ(entry->hash, c_istr_hash(entry->str, entry->len));
        ASSERT_EQ(entry->len, std::strlen(entry->str));
    }
}

TEST(IstrMap, RejectsMissingMapTextOrTable) {
    istr_map *map = c_istr_map_new(nullptr);
    EXPECT_EQ(c_istr_intern(nullptr, "600000.SH", 0), nullptr);
    EXPECT_EQ(c_istr_intern(map, nullptr, 0), nullptr);
    EXPECT_EQ(c_istr_intern(map, nullptr, 9), nullptr);
    const size_t capacity = map->capacity;
    // A capacity of 0 presents a map without a usable table, while the real table stays in place
    // to be freed at the end.
    map->capacity = 0;
    EXPECT_EQ(c_istr_intern(map, "600000.SH", 0), nullptr);
    map->capacity = capacity;
    EXPECT_EQ(map->count, 0u);
    destroy_map(map);
}

TEST(IstrMap, HashIsFnv1a64) {
    // With no bytes to mix in, the result is the hash's starting value.
    EXPECT_EQ(c_istr_hash("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(c_istr_hash("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(c_istr_hash("foobar", 6), 0x85944171f73967e8ull);
    EXPECT_EQ(c_istr_hash("IF2412.CFE", 10), 0xc4ad2add8357cb39ull);
}

TEST(IstrMap, ProbingWrapsFromTheLastSlotToTheFirst) {
    std::vector<std::string> home_last, home_first;
    // Searches for texts by their home slot, since the hash cannot be chosen: two that belong in
    // slot 4095 and one in slot 0. With 4096 slots this takes some thousands of tries.
    for (int i = 0; home_last.size() < 2 || home_first.empty(); ++i) {
        const std::string text = "W" + std::to_string(i);
        const uint64_t slot = c_istr_hash(text.data(), text.size()) & 4095;
        if (slot == 4095 && home_last.size() < 2) home_last.push_back(text);
        if (slot == 0 && home_first.empty()) home_first.push_back(text);
    }
    istr_map *map = c_istr_map_new(nullptr);
    // The order matters: the first text takes slot 4095, the second wraps to 0, and the third, at
    // home in 0, moves on to 1.
    const char *a = intern(map, home_last[0]);
    const char *b = intern(map, home_last[1]);
    const char *c = intern(map, home_first[0]);
    EXPECT_EQ(map->table[4095].str, a);
    EXPECT_EQ(map->table[0].str, b);  // wrapped
    EXPECT_EQ(map->table[1].str, c);  // its home slot was taken by the wrapped one
    // A lookup has to follow the same path past occupied slots, including the step from the last
    // slot to the first.
    EXPECT_EQ(intern(map, home_last[1]), b);
    EXPECT_EQ(intern(map, home_first[0]), c);
    EXPECT_EQ(map->count, 3u);
    destroy_map(map);
}

TEST(IstrMap, FailedRequestsLeaveTheMapAsItWas) {
    istr_map *map = c_istr_map_new(nullptr);  // plain memory: every request is a calloc
    const char *kept = intern(map, "600000.SH");
    {
        calloc_faults plan;
        // A threshold of 0 makes every request fail while the plan is armed. The plan is declared
        // first so that it outlives the guard that uses it.
        plan.fail_at_least = 0;
        ScopedCallocFaults armed(plan);
        EXPECT_EQ(intern(map, "000001.SZ"), nullptr);
        EXPECT_EQ(intern(map, "600000.SH"), kept);  // a hit needs no memory
    }
    EXPECT_EQ(map->count, 1u);
    EXPECT_EQ(map->head->str, kept);

    // Starts at 1 because ticker(0) is "600000.SH", which the map already holds. The 2047 new
    // texts bring the count to 2048, the most that fit without growing.
    for (int i = 1; i < 2048; ++i) ASSERT_NE(intern(map, ticker(i)), nullptr);
    istr_entry *table = map->table;
    istr_entry *head = map->head;
    {
        calloc_faults plan;
        plan.fail_at_least = 0;
        ScopedCallocFaults armed(plan);
        EXPECT_EQ(intern(map, "IF2412.CFE"), nullptr);  // the growth cannot get its table
        // What failed is one block of 8192 slots plus its allocator header, so the growth was
        // refused as a whole.
        EXPECT_EQ(plan.failed_bytes, 8192 * sizeof(istr_entry) + sizeof(allocator_protocol));
    }
    EXPECT_EQ(map->capacity, 4096u);
    EXPECT_EQ(map->table, table);
    EXPECT_EQ(map->count, 2048u);
    EXPECT_EQ(map->head, head);

    // The same text succeeds once memory is back, so the failed growth left nothing behind that
    // blocks a later one.
    const char *late = intern(map, "IF2412.CFE");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(map->capacity, 8192u);
    EXPECT_EQ(intern(map, "600000.SH"), kept);
    destroy_map(map);
}

TEST(IstrMap, CreationFailsCleanlyWhenMapOrTableCannotBeHad) {
    // The first request is the map and the second its table. One failure per round shows that
    // creation gives up at once and does not try again.
    for (size_t nth : {1, 2}) {
        calloc_faults plan;
        plan.fail_nth = nth;
        ScopedCallocFaults armed(plan);
        EXPECT_EQ(c_istr_map_new(nullptr), nullptr);  // a map without a table is freed: no leak in the asan build
        EXPECT_EQ(plan.failures, 1u);
    }
}
