// Heap pooled allocator: size classes, carving, page growth, free-list reuse and the zeroing of reused blocks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime_fixture.h"

using namespace rt_test;

namespace {

void give_back(heap_allocator *heap, void *data) { c_pooled_return_block(block_of_data(data), heap->free_heads); }

}  // namespace

TEST(SizeClass, BoundariesOfSmallAndLargeClasses) {
    struct Case {
        size_t capacity;
        size_t cls;
    };
    const Case cases[] = {
        {8, 1},
        {16, 2},
        {65528, 8191},
        {65536, 8192},             // last small class, exact fit
        {65544, 8193},             // first large capacity
        {131072, 8193},            // 2^17 closes class 8193
        {131080, 8194},
        {262144, 8194},
        {262152, 8195},
        {size_t{1} << 24, 8200},   // 16 MiB
        {(size_t{1} << 24) + 8, 8201},
        {size_t{1} << 40, 8201},
        {SIZE_MAX - 7, 8201},      // measured over the whole 64-bit capacity, never past the last list
    };
    for (const Case &c : cases) EXPECT_EQ(c_size_class(c.capacity), c.cls) << "capacity " << c.capacity;
    for (size_t k = 18; k <= 24; ++k) {
        EXPECT_EQ(c_size_class(size_t{1} << k), 8176 + k) << "2^" << k;
        EXPECT_EQ(c_size_class((size_t{1} << (k - 1)) + 8), 8176 + k) << "2^" << (k - 1) << " + 8";
    }
}

TEST(HeapRequest, RejectsMissingAllocatorAndZeroSize) {
    HeapPool pool;
    errno = 0;
    EXPECT_EQ(c_heap_request(nullptr, 8, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(c_heap_request(pool.heap, 0, &pool.heap->lock), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(lock_is_free(&pool.heap->lock));
    EXPECT_EQ(pool.heap->page_count, 0u);
}

TEST(HeapPages, BlocksAreCarvedBackToBackWithTheirHeaders) {
    HeapPool pool(4096, 4096);
    heap_allocator *heap = pool.heap;

    char *a = static_cast<char *>(c_heap_request(heap, 1, nullptr));
    ASSERT_NE(a, nullptr);
    heap_page *page = heap->newest_page;
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(heap->page_count, 1u);
    EXPECT_EQ(page->capacity, 4096u);
    EXPECT_EQ(page->allocator, heap);
    EXPECT_EQ(page->next_page, nullptr);
    // size 1 rounds to 8 and takes 48 bytes of the page, right after its 40-byte header
    EXPECT_EQ(page->used, 40u + 48u);
    mem_block *first = block_of_data(a);
    EXPECT_EQ(reinterpret_cast<char *>(first), reinterpret_cast<char *>(page) + 40);
    EXPECT_EQ(first->capacity, 8u);
    EXPECT_EQ(first->size, 1u);
    EXPECT_EQ(first->free_next, nullptr);
    EXPECT_EQ(first->prev_in_page, nullptr);
    EXPECT_EQ(first->page, page);
    EXPECT_EQ(page->newest_block, first);

    char *b = static_cast<char *>(c_heap_request(heap, 13, nullptr));
    mem_block *second = block_of_data(b);
    EXPECT_EQ(reinterpret_cast<char *>(second), reinterpret_cast<char *>(page) + 88);
    EXPECT_EQ(second->capacity, 16u);
    EXPECT_EQ(second->size, 13u);  // the request, not the rounded capacity
    EXPECT_EQ(second->prev_in_page, first);
    EXPECT_EQ(page->newest_block, second);
    EXPECT_EQ(page->used, 88u + 56u);
}

TEST(HeapPages, FirstPageIsTheDefaultDoubledToFitThenAligned) {
    struct Case {
        size_t default_page, align, request, capacity;
    };
    const Case cases[] = {
        {4096, 1, 8192, 16384},      // 4096 -> 8192 -> 16384, which holds 8192 + 80
        {4096, 65536, 8192, 65536},  // the doubled size is rounded up to the alignment
        {5000, 4096, 8, 8192},       // a default that is not aligned is rounded too
        {4096, 1, 4016, 4096},       // 4016 + 40 + 40 fills the page exactly
        {4096, 1, 4017, 8192},       // rounds to 4024, one step too many
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "default " << c.default_page << ", align " << c.align << ", request "
                                        << c.request);
        HeapPool pool(c.default_page, c.align);
        ASSERT_NE(c_heap_request(pool.heap, c.request, nullptr), nullptr);
        EXPECT_EQ(pool.heap->newest_page->capacity, c.capacity);
        EXPECT_EQ(pool.heap->newest_page->used, 40 + 40 + ((c.request + 7) & ~size_t{7}));
    }
}

TEST(HeapPages, AFullPageIsFollowedByALargerOneLinkedToIt) {
    HeapPool pool(4096, 1);
    heap_allocator *heap = pool.heap;
    // Three blocks of 1000 take 40 + 3 * 1040 = 3160 bytes; a fourth does not fit in 4096.
    for (int i = 0; i < 3; ++i) ASSERT_NE(c_heap_request(heap, 1000, nullptr), nullptr);
    heap_page *first = heap->newest_page;
    EXPECT_EQ(first->used, 3160u);

    void *d = c_heap_request(heap, 1000, nullptr);
    heap_page *second = heap->newest_page;
    ASSERT_NE(second, first);
    EXPECT_EQ(heap->page_count, 2u);
    EXPECT_EQ(second->capacity, 8192u);
    EXPECT_EQ(second->next_page, first);
    EXPECT_EQ(block_of_data(d)->page, second);
    EXPECT_EQ(block_of_data(d)->prev_in_page, nullptr);
    EXPECT_EQ(first->used, 3160u);

    // Only the newest page is carved from, even though the first one still has room for a small block.
    void *e = c_heap_request(heap, 8, nullptr);
    EXPECT_EQ(block_of_data(e)->page, second);

    // Filling the second page makes a third of twice its size.
    while (heap->newest_page == second) ASSERT_NE(c_heap_request(heap, 1000, nullptr), nullptr);
    EXPECT_EQ(heap->newest_page->capacity, 16384u);
    EXPECT_EQ(heap->newest_page->next_page, second);
    EXPECT_EQ(heap->page_count, 3u);
}

// The page-size rule, observed through the size of the page allocation, which is made to fail so that no
// large page is ever allocated. A failed page must leave pages, counts and every lock as they were.
TEST(HeapPages, NextPageSizeFollowsTheGrowthRuleAndAFailedPageChangesNothing) {
    struct Case {
        const char *what;
        size_t default_page;
        size_t newest_capacity;  // 0: no page yet
        size_t request;
        size_t page_size;
    };
    const Case cases[] = {
        {"first page", 4096, 0, 8, 4096},
        {"first page for a large request", 4096, 0, 8192, 16384},
        {"after a page below the default", 8 * MiB, 4096, 8, 8 * MiB},
        {"after a full default page", 4096, 4096, 8, 8192},
        {"64 MiB doubles to the 128 MiB step", 4096, 64 * MiB, 8, 128 * MiB},
        {"100 MiB is bounded by the step", 4096, 100 * MiB, 8, 128 * MiB},
        {"128 MiB stays 128 MiB", 4096, 128 * MiB, 8, 128 * MiB},
        {"1 GiB gives 128 MiB", 4096, 1024 * MiB, 8, 128 * MiB},
        {"a request larger than the step", 4096, 128 * MiB, 128 * MiB, 256 * MiB},
        {"a request larger than the doubled page", 4096, 1 * MiB, 3 * MiB, 4 * MiB},
    };
    enum class Lock { none, own, foreign };
    for (const Case &c : cases) {
        for (Lock mode : {Lock::none, Lock::own, Lock::foreign}) {
            SCOPED_TRACE(testing::Message() << c.what << ", lock mode " << static_cast<int>(mode));
            HeapPool pool(c.default_page, 1);
            heap_allocator *heap = pool.heap;
            // A page header that claims the capacity and is full; nothing behind it is ever touched.
            heap_page fake{};
            if (c.newest_capacity) {
                fake.capacity = fake.used = c.newest_capacity;
                fake.allocator = heap;
                heap->newest_page = &fake;
                heap->page_count = 1;
            }
            critical_section foreign;
            cs_init(&foreign);
            critical_section *lock = mode == Lock::none ? nullptr : mode == Lock::own ? &heap->lock : &foreign;

            calloc_faults plan;
            plan.fail_at_least = 0;
            void *data;
            {
                ScopedCallocFaults armed(plan);
                data = c_heap_request(heap, c.request, lock);
            }
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(plan.failures, 1u);
            EXPECT_EQ(plan.failed_bytes, c.page_size);
            EXPECT_EQ(heap->page_count, c.newest_capacity ? 1u : 0u);
            EXPECT_EQ(heap->newest_page, c.newest_capacity ? &fake : nullptr);
            EXPECT_TRUE(lock_is_free(&heap->lock));
            EXPECT_TRUE(lock_is_free(&foreign));

            heap->newest_page = nullptr;  // the fake is not the pool's to free
            cs_delete(&foreign);
        }
    }
}

// A block freed with capacity `freed` and a request rounding to `wanted`: does the request reuse it?
TEST(HeapFreeList, ReuseAcrossClasses) {
    struct Case {
        size_t freed, wanted;
        bool reused;
    };
    const Case cases[] = {
        {16, 16, true},
        {24, 16, true},         // class + 1
        {32, 16, true},         // class + 2
        {40, 16, false},        // class + 3 is not looked at
        {8, 16, false},         // a smaller block never
        {65536, 65520, true},   // class 8190 reaches the last small class
        {65536, 65512, false},
        {65544, 65536, false},  // a large block never serves a small request
        {65536, 65544, false},  // nor a small block a large one
        {131072, 65544, true},  // first fit inside large class 8193
        {131080, 65544, false}, // the next large class is not looked at
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "freed " << c.freed << ", wanted " << c.wanted);
        HeapPool pool(1 * MiB);
        heap_allocator *heap = pool.heap;
        void *freed = c_heap_request(heap, c.freed, nullptr);
        ASSERT_NE(freed, nullptr);
        give_back(heap, freed);
        EXPECT_EQ(heap->free_heads[c_size_class(c.freed)], block_of_data(freed));
        EXPECT_EQ(block_of_data(freed)->size, 0u);

        void *got = c_heap_request(heap, c.wanted, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got == freed, c.reused);
        if (c.reused) {
            EXPECT_EQ(block_of_data(got)->capacity, c.freed);  // a reused block keeps its capacity
            EXPECT_EQ(block_of_data(got)->size, c.wanted);
            EXPECT_EQ(block_of_data(got)->free_next, nullptr);
            EXPECT_EQ(heap->free_heads[c_size_class(c.freed)], nullptr);
        } else {
            EXPECT_EQ(heap->free_heads[c_size_class(c.freed)], block_of_data(freed));
        }
    }
}

TEST(HeapFreeList, ListsAreLastInFirstOutAndABorrowedBlockGoesBackToItsOwnClass) {
    HeapPool pool;
    heap_allocator *heap = pool.heap;
    void *a = c_heap_request(heap, 24, nullptr);
    void *b = c_heap_request(heap, 24, nullptr);
    give_back(heap, a);
    give_back(heap, b);
    EXPECT_EQ(heap->free_heads[3], block_of_data(b));
    EXPECT_EQ(block_of_data(b)->free_next, block_of_data(a));

    // Class 2 is empty: a 16-byte request takes the newest 24-byte block of class 3 ...
    void *got = c_heap_request(heap, 16, nullptr);
    EXPECT_EQ(got, b);
    EXPECT_EQ(heap->free_heads[3], block_of_data(a));
    // ... and freed again it goes back to class 3, not 2.
    give_back(heap, got);
    EXPECT_EQ(heap->free_heads[2], nullptr);
    EXPECT_EQ(heap->free_heads[3], block_of_data(b));
}

TEST(HeapFreeList, LargeClassTakesTheFirstBlockThatFitsWhereItStands) {
    constexpr size_t KiB = 1024;
    HeapPool pool(4 * MiB);
    heap_allocator *heap = pool.heap;
    void *b140 = c_heap_request(heap, 140 * KiB, nullptr);
    void *b250 = c_heap_request(heap, 250 * KiB, nullptr);
    void *b180 = c_heap_request(heap, 180 * KiB, nullptr);
    const size_t cls = c_size_class(140 * KiB);
    ASSERT_EQ(cls, 8194u);
    ASSERT_EQ(c_size_class(250 * KiB), cls);
    give_back(heap, b180);
    give_back(heap, b250);
    give_back(heap, b140);  // list: 140 -> 250 -> 180

    EXPECT_EQ(c_heap_request(heap, 200 * KiB, nullptr), b250);  // skips 140, unlinked from the middle
    EXPECT_EQ(heap->free_heads[cls], block_of_data(b140));
    EXPECT_EQ(block_of_data(b140)->free_next, block_of_data(b180));

    EXPECT_EQ(c_heap_request(heap, 150 * KiB, nullptr), b180);  // 140 KiB is still too small
    EXPECT_EQ(block_of_data(b140)->free_next, nullptr);

    void *fresh = c_heap_request(heap, 250 * KiB, nullptr);  // same class, does not fit the 140 KiB block
    EXPECT_NE(fresh, b140);
    EXPECT_EQ(heap->free_heads[cls], block_of_data(b140));

    EXPECT_EQ(c_heap_request(heap, 128 * KiB + 8, nullptr), b140);
    EXPECT_EQ(heap->free_heads[cls], nullptr);
}

TEST(HeapRequest, ReusedBlockIsZeroedUpToTheRoundedRequestOnly) {
    HeapPool pool;
    heap_allocator *heap = pool.heap;
    auto *old = static_cast<unsigned char *>(c_heap_request(heap, 40, nullptr));
    std::memset(old, 0xAA, 40);
    give_back(heap, old);

    // 17 rounds to 24 (class 3) and borrows the 40-byte block of class 5.
    auto *got = static_cast<unsigned char *>(c_heap_request(heap, 17, nullptr));
    ASSERT_EQ(got, old);
    EXPECT_TRUE(all_bytes(got, 24, 0x00));
    EXPECT_TRUE(all_bytes(got + 24, 16, 0xAA));
}

namespace {
// Resident memory of this process, from /proc/self/statm.
size_t resident_bytes() {
    FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (statm) {
        if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
}  // namespace

// A record decoded from a few bytes may declare a very large book; carving it from a fresh page must not
// touch its memory, or those few bytes would make the process resident in gigabytes.
TEST(HeapRequest, AFreshLargeBlockIsZeroWithoutBeingTouched) {
    HeapPool pool(1 * MiB);
    const size_t before = resident_bytes();
    auto *big = static_cast<unsigned char *>(c_heap_request(pool.heap, 512 * MiB, nullptr));
    ASSERT_NE(big, nullptr);
    EXPECT_LT(resident_bytes() - before, 64 * MiB);
    EXPECT_EQ(big[0], 0);
    EXPECT_EQ(big[512 * MiB - 1], 0);
}
