// Allocator protocol: request and free over plain, heap and shared-memory memory, hooks, ownership links,
// and the vigilance checks that abort on misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime_fixture.h"

using namespace rt_test;

namespace {

struct HookCall {
    int event;
    void *buffer;
    void *user_data;
    bool operator==(const HookCall &) const = default;
};
std::vector<HookCall> hook_calls;

void record_hook(int event, void *buffer, void *user_data) { hook_calls.push_back({event, buffer, user_data}); }

// Hook nodes are malloc'd by their registrant; the release frees them.
ap_hook *make_hook(void (*callback)(int, void *, void *), void *user_data, ap_hook *next = nullptr) {
    auto *node = static_cast<ap_hook *>(std::malloc(sizeof(ap_hook)));
    *node = ap_hook{callback, user_data, nullptr, next};
    return node;
}

void free_hooks(ap_hook *node) {
    while (node) {
        ap_hook *next = node->next;
        std::free(node);
        node = next;
    }
}

std::string pointer_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Regex pieces for the diagnosis lines (POSIX extended syntax).
const std::string TAG = "\\[AP_ALLOC_VIGILANT\\] ";

std::string already_freed_line(const void *p) {
    return TAG + "Pointer " + pointer_text(p) + " was already freed \\(dealloc magic: 0xdeaddead\\)\\.\n";
}

std::string magic_mismatch_lines(const char *where, const char *found) {
    return TAG + "ERROR: Magic mismatch in " + where + "! Not an ap-allocated pointer!\n" + TAG +
           "Expected: 0xcfbbbbfc, Got: " + found + "\n" + TAG + "This is likely a raw malloc / calloc'd pointer\\.\n";
}

}  // namespace

// ---- Plain buffers --------------------------------------------------------------------------------------

TEST(ApRequest, PlainBufferHasAFreshHeaderAndAZeroedPayload) {
    allocator_protocol neither{};  // a template without pool flags still gives plain memory
    neither.with_lock = 1;
    struct Case {
        allocator_protocol *like;
        size_t size;
    };
    const Case cases[] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 100}, {&neither, 0}, {&neither, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.like ? "neither-flag template" : "no template") << ", size " << c.size);
        void *p = c_ap_request(c.size, c.like);
        ASSERT_NE(p, nullptr);
        allocator_protocol *h = c_ap_protocol_from_ptr(p);
        EXPECT_EQ(h, header_of(p));
        EXPECT_EQ(h->request_size, c.size);
        EXPECT_EQ(h->magic, AP_MAGIC);
        EXPECT_EQ(h->ref_count, 1);
        EXPECT_EQ(h->with_lock, c.like ? 1 : 0);  // copied from the template even for plain memory
        EXPECT_EQ(h->with_shm, 0);
        EXPECT_EQ(h->with_freelist, 0);
        EXPECT_EQ(h->shm, nullptr);
        EXPECT_EQ(h->heap, nullptr);
        EXPECT_EQ(h->hooks, nullptr);
        EXPECT_EQ(h->parent_header, nullptr);
        EXPECT_EQ(h->first_child, nullptr);
        EXPECT_TRUE(all_bytes(p, c.size, 0));
        c_ap_free(p);  // back to the C runtime: the sanitizer build checks that it is the very allocation
    }
}

TEST(ApRequest, NullHandlingOfFreeAndLookup) {
    c_ap_free(nullptr);
    EXPECT_EQ(c_ap_protocol_from_ptr(nullptr), nullptr);
}

// A payload size that leaves no room for the header must not wrap around into a tiny allocation.
TEST(ApRequest, SizeTooLargeForTheHeaderGivesNull) {
    HeapPool heap_pool;
    ShmPool shm_pool;
    for (allocator_protocol *like : {static_cast<allocator_protocol *>(nullptr), &heap_pool.tmpl, &shm_pool.tmpl}) {
        for (size_t size : {SIZE_MAX, SIZE_MAX - 50, SIZE_MAX - 95}) {
            SCOPED_TRACE(testing::Message() << "size SIZE_MAX - " << (SIZE_MAX - size));
            EXPECT_EQ(c_ap_request(size, like), nullptr);
        }
    }
    EXPECT_EQ(heap_pool.heap->page_count, 0u);
    EXPECT_EQ(shm_pool.shm->page_count, 0u);
}

TEST(ApRequest, TemplateNamingNoAllocatorGivesNullWithoutCallingHooks) {
    HeapPool heap_pool;
    ShmPool shm_pool;
    shm_allocator_ctx stateless{};
    allocator_protocol no_heap = heap_pool.tmpl, no_ctx = shm_pool.tmpl, no_state = shm_pool.tmpl;
    no_heap.heap = nullptr;
    no_ctx.shm_ctx = nullptr;
    no_state.shm_ctx = &stateless;
    for (allocator_protocol *like : {&no_heap, &no_ctx, &no_state}) {
        like->hooks = make_hook(record_hook, nullptr);
        hook_calls.clear();
        errno = 0;
        EXPECT_EQ(c_ap_request(16, like), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(hook_calls.empty());
        free_hooks(like->hooks);
    }
}

// ---- Hooks ----------------------------------------------------------------------------------------------

TEST(ApHooks, RequestTellsTheTemplatesHooksAboutTheTemplatesOwnBuffer) {
    HeapPool pool;
    void *existing = c_ap_request(32, &pool.tmpl);
    allocator_protocol *like = c_ap_protocol_from_ptr(existing);
    int first = 0, second = 0;
    like->hooks = make_hook(record_hook, &first, make_hook(nullptr, nullptr, make_hook(record_hook, &second)));

    hook_calls.clear();
    void *fresh = c_ap_request(16, like);
    ASSERT_NE(fresh, nullptr);
    const std::vector<HookCall> on_request = {{AP_EVENT_REQUEST, existing, &first}, {AP_EVENT_REQUEST, existing, &second}};
    EXPECT_EQ(hook_calls, on_request);
    EXPECT_EQ(header_of(fresh)->hooks, nullptr);
    EXPECT_EQ(header_of(fresh)->heap, pool.heap);

    hook_calls.clear();
    c_ap_free(fresh);  // the new buffer has no hooks of its own
    EXPECT_TRUE(hook_calls.empty());

    c_ap_free(existing);  // frees the nodes too: the sanitizer build reports them if they are left over
    const std::vector<HookCall> on_free = {{AP_EVENT_FREE, existing, &first}, {AP_EVENT_FREE, existing, &second}};
    EXPECT_EQ(hook_calls, on_free);
}

TEST(ApHooks, PlainTemplateHooksGetTheAddressAfterTheTemplate) {
    allocator_protocol like{};
    int user = 0;
    like.hooks = make_hook(record_hook, &user);
    hook_calls.clear();
    void *p = c_ap_request(8, &like);
    const std::vector<HookCall> expected = {{AP_EVENT_REQUEST, reinterpret_cast<char *>(&like) + 96, &user}};
    EXPECT_EQ(hook_calls, expected);
    c_ap_free(p);
    free_hooks(like.hooks);
}

namespace {
// Drops itself from the list while it runs: the walk must already have read the successor.
void unlink_self_hook(int event, void *buffer, void *user_data) {
    static_cast<ap_hook *>(user_data)->next = nullptr;
    record_hook(event, buffer, nullptr);
}
uint64_t magic_seen_by_hook = 0;
void magic_hook(int, void *buffer, void *) { magic_seen_by_hook = header_of(buffer)->magic; }
}  // namespace

TEST(ApHooks, WalkReadsTheNextNodeBeforeEachCall) {
    allocator_protocol like{};
    ap_hook *second = make_hook(record_hook, &like);
    ap_hook *first = make_hook(unlink_self_hook, nullptr, second);
    first->user_data = first;
    like.hooks = first;
    hook_calls.clear();
    void *p = c_ap_request(8, &like);
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[1].user_data, &like);
    c_ap_free(p);
    std::free(first);
    std::free(second);
}

TEST(ApHooks, FreeHooksRunWhileTheBufferIsStillAlive) {
    HeapPool pool;
    void *p = c_ap_request(8, &pool.tmpl);
    header_of(p)->hooks = make_hook(magic_hook, nullptr);
    magic_seen_by_hook = 0;
    c_ap_free(p);
    EXPECT_EQ(magic_seen_by_hook, AP_MAGIC);
    EXPECT_EQ(header_of(p)->magic, AP_DEALLOC_MAGIC);
}

// ---- Pooled buffers, heap and shared memory alike -------------------------------------------------------

template <typename Pool>
class PooledProtocol : public testing::Test {
protected:
    Pool pool;

    void expect_pool_fields(const allocator_protocol *h) {
        if constexpr (std::is_same_v<Pool, HeapPool>) {
            EXPECT_EQ(h->heap, pool.heap);
            EXPECT_EQ(h->with_freelist, 1);
            EXPECT_EQ(h->with_shm, 0);
            EXPECT_EQ(h->shm, nullptr);
        } else {
            EXPECT_EQ(h->shm, pool.shm);
            EXPECT_EQ(h->shm_ctx, &pool.ctx);
            EXPECT_EQ(h->with_shm, 1);
            EXPECT_EQ(h->with_freelist, 0);
            EXPECT_EQ(h->heap, nullptr);
        }
    }
};
using PoolKinds = testing::Types<HeapPool, ShmPool>;
class PoolKindNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, HeapPool> ? "Heap" : "Shm";
    }
};
TYPED_TEST_SUITE(PooledProtocol, PoolKinds, PoolKindNames);

TYPED_TEST(PooledProtocol, RequestTakesABlockOfPayloadPlusHeader) {
    void *p = c_ap_request(100, &this->pool.tmpl);
    ASSERT_NE(p, nullptr);
    allocator_protocol *h = header_of(p);
    this->expect_pool_fields(h);
    EXPECT_EQ(h->request_size, 100u);
    EXPECT_EQ(h->magic, AP_MAGIC);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(h->with_lock, 0);
    mem_block *block = block_of_payload(p);
    EXPECT_EQ(block->size, 196u);
    EXPECT_EQ(block->capacity, 200u);
    EXPECT_TRUE(all_bytes(p, 100, 0));
}

TYPED_TEST(PooledProtocol, FreeListsTheBlockAndAReuseGetsAFreshHeaderAndAZeroedRequest) {
    auto *p = static_cast<unsigned char *>(c_ap_request(100, &this->pool.tmpl));  // block capacity 200, class 25
    std::memset(p, 0x5A, 100);
    mem_block *block = block_of_payload(p);
    c_ap_free(p);
    allocator_protocol *h = header_of(p);
    EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
    EXPECT_EQ(h->ref_count, 0);
    EXPECT_EQ(block->size, 0u);
    EXPECT_EQ(this->pool.free_heads()[25], block);

    // Leftovers in the dead header must not reach the next holder.
    h->parent_header = h->first_child = h->next_sibling = h->prev_sibling = h;
    h->request_size = 12345;

    auto *q = static_cast<unsigned char *>(c_ap_request(88, &this->pool.tmpl));  // 184 bytes, class 23 (+2)
    ASSERT_EQ(q, p);
    EXPECT_EQ(this->pool.free_heads()[25], nullptr);
    EXPECT_EQ(h->magic, AP_MAGIC);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(h->request_size, 88u);
    EXPECT_EQ(h->parent_header, nullptr);
    EXPECT_EQ(h->prev_sibling, nullptr);
    this->expect_pool_fields(h);
    EXPECT_EQ(block->size, 184u);
    EXPECT_EQ(block->capacity, 200u);
    EXPECT_TRUE(all_bytes(q, 88, 0x00));
    EXPECT_TRUE(all_bytes(q + 88, 12, 0x5A));  // beyond the rounded request the old bytes stay
    c_ap_free(q);
}

TYPED_TEST(PooledProtocol, BlockWhosePageIsGoneIsNotListedAgain) {
    for (bool lose_page : {true, false}) {
        SCOPED_TRACE(lose_page ? "page pointer NULL" : "page allocator NULL");
        void *p = c_ap_request(8, &this->pool.tmpl);
        mem_block *block = block_of_payload(p);
        void *page = block->page;
        auto *allocator_slot = reinterpret_cast<void **>(static_cast<char *>(page) + offsetof(heap_page, allocator));
        if constexpr (!std::is_same_v<TypeParam, HeapPool>)
            allocator_slot = reinterpret_cast<void **>(static_cast<char *>(page) + offsetof(shm_page, allocator));
        void *allocator = *allocator_slot;
        if (lose_page)
            block->page = nullptr;
        else
            *allocator_slot = nullptr;

        errno = 0;
        c_ap_free(p);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(header_of(p)->magic, AP_DEALLOC_MAGIC);
        EXPECT_EQ(this->pool.free_heads()[c_size_class(block->capacity)], nullptr);
        block->page = page;
        *allocator_slot = allocator;
    }
}

TYPED_TEST(PooledProtocol, LockedTemplateKeepsBlocksApartAcrossThreads) {
    this->pool.tmpl.with_lock = 1;
    allocator_protocol *like = &this->pool.tmpl;
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const unsigned char mark = static_cast<unsigned char>(t + 1);
            void *held[16] = {};
            size_t sizes[16] = {};
            for (int i = 0; i < 20000; ++i) {
                const int slot = i % 16;
                if (held[slot]) {
                    if (!all_bytes(held[slot], sizes[slot], mark)) corrupted++;
                    c_ap_free(held[slot]);
                }
                sizes[slot] = 8 + static_cast<size_t>(i * 37 + t * 11) % 700;
                held[slot] = c_ap_request(sizes[slot], like);
                if (!held[slot]) {
                    corrupted++;
                    continue;
                }
                if (!all_bytes(held[slot], sizes[slot], 0)) corrupted++;
                std::memset(held[slot], mark, sizes[slot]);
            }
            for (void *p : held) c_ap_free(p);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(header_of(c_ap_request(8, like))->with_lock, 1);
}

// ---- Ownership ------------------------------------------------------------------------------------------

TEST(ApFree, UnlinksTheBufferFromItsOwner) {
    HeapPool pool;  // pooled, so that freed headers stay readable
    allocator_protocol *o = header_of(c_ap_request(8, &pool.tmpl));
    allocator_protocol *a = header_of(c_ap_request(8, &pool.tmpl));
    allocator_protocol *b = header_of(c_ap_request(8, &pool.tmpl));
    allocator_protocol *c = header_of(c_ap_request(8, &pool.tmpl));
    // What outside code does when it links buffers to an owner: o owns a, b, c in this order.
    o->first_child = a;
    for (allocator_protocol *child : {a, b, c}) child->parent_header = o;
    a->next_sibling = b;
    b->prev_sibling = a;
    b->next_sibling = c;
    c->prev_sibling = b;
    auto payload = [](allocator_protocol *h) { return reinterpret_cast<char *>(h) + 96; };

    c_ap_free(payload(b));  // middle: the previous sibling skips it
    EXPECT_EQ(o->first_child, a);
    EXPECT_EQ(a->next_sibling, c);
    EXPECT_EQ(c->prev_sibling, a);
    EXPECT_EQ(b->parent_header, nullptr);
    EXPECT_EQ(b->next_sibling, c);  // the freed header's own sibling fields are left as they were
    EXPECT_EQ(b->prev_sibling, a);

    c_ap_free(payload(a));  // first: the owner's first child moves on
    EXPECT_EQ(o->first_child, c);
    EXPECT_EQ(c->prev_sibling, nullptr);

    c_ap_free(payload(c));
    EXPECT_EQ(o->first_child, nullptr);
    c_ap_free(payload(o));  // owns nothing any more
    EXPECT_EQ(o->magic, AP_DEALLOC_MAGIC);
}

// ---- Vigilance: misuse aborts with a diagnosis ----------------------------------------------------------

template <typename Pool>
class PooledVigilanceDeathTest : public PooledProtocol<Pool> {};
TYPED_TEST_SUITE(PooledVigilanceDeathTest, PoolKinds, PoolKindNames);

// The death test's child is forked: a block of the parent's shared page is the parent's there, and its free
// does nothing (see the fork tests), so the double free is made by the child on a block of its own. Such a
// child makes a page of its own and dies with it; the reclaim afterwards removes it.
TYPED_TEST(PooledVigilanceDeathTest, SecondFreeIsCaughtByTheLookupAsUseAfterFree) {
    void *p = c_ap_request(40, &this->pool.tmpl);
    c_ap_free(p);
    const std::string lines = TAG + "ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n" + already_freed_line(p);
    EXPECT_DEATH(c_ap_protocol_from_ptr(p), lines);
    auto free_twice = [this] {
        void *q = c_ap_request(40, &this->pool.tmpl);
        c_ap_free(q);
        c_ap_free(q);
    };
    EXPECT_DEATH(free_twice(), TAG + "ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n");
    c_shm_reclaim_orphans();
}

#if defined(TRAMSEL_POISON_POOLS)
// The sanitizer build poisons a listed block's payload: touching a freed record is a report, not stale bytes,
// while the headers that the allocator and the checks above read after the free stay readable. A reuse gives
// the whole block back.
TYPED_TEST(PooledVigilanceDeathTest, TouchingAFreedBlockIsReportedUntilItIsHandedOutAgain) {
    auto *p = static_cast<unsigned char *>(c_ap_request(100, &this->pool.tmpl));  // block capacity 200
    std::memset(p, 0x5A, 100);
    mem_block *block = block_of_payload(p);
    c_ap_free(p);

    EXPECT_EQ(__asan_region_is_poisoned(block, sizeof(mem_block) + sizeof(allocator_protocol)), nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(p, 1), p);
    EXPECT_EQ(__asan_region_is_poisoned(p + 96, 8), p + 96);  // the last 8 bytes of the capacity
    EXPECT_EQ(header_of(p)->magic, AP_DEALLOC_MAGIC);
    auto read_freed = [](volatile unsigned char *at) { std::printf("%d\n", *at); };
    EXPECT_DEATH(read_freed(p), "use-after-poison");
    EXPECT_DEATH(read_freed(p + 99), "use-after-poison");
    EXPECT_DEATH(p[50] = 1, "use-after-poison");

    auto *q = static_cast<unsigned char *>(c_ap_request(88, &this->pool.tmpl));  // the same block, class 23 + 2
    ASSERT_EQ(q, p);
    EXPECT_EQ(__asan_region_is_poisoned(q, 104), nullptr);
    EXPECT_TRUE(all_bytes(q + 88, 12, 0x5A));  // past the request the old bytes stay, readable again
    c_ap_free(q);
}
#endif

TEST(ApVigilanceDeathTest, ForeignPointerIsAMagicMismatch) {
    // A raw allocation with no header: the word where the magic would be holds something else. The pointer
    // lies inside the allocation so that reading "its header" stays in bounds for the sanitizer build.
    auto *raw = static_cast<uint64_t *>(std::calloc(32, sizeof(uint64_t)));
    raw[10] = 0x123456789abcull;
    void *p = raw + 16;  // its magic word is 48 bytes before, raw[10]
    const std::string lines = magic_mismatch_lines("c_ap_protocol_from_ptr", "0x123456789abc");
    EXPECT_DEATH(c_ap_free(p), lines);
    EXPECT_DEATH(c_ap_protocol_from_ptr(p), lines);
    std::free(raw);
}

namespace {
void free_again_hook(int event, void *buffer, void *user_data) {
    int &depth = *static_cast<int *>(user_data);
    if (event == AP_EVENT_FREE && depth++ == 0) c_ap_free(buffer);
}
void scribble_magic_hook(int, void *buffer, void *) { header_of(buffer)->magic = 0x5eed; }
}  // namespace

TEST(ApVigilanceDeathTest, HookThatFreesTheBufferIsADoubleFree) {
    HeapPool pool;  // pooled: the header stays readable after the hook's free
    void *p = c_ap_request(16, &pool.tmpl);
    int depth = 0;
    header_of(p)->hooks = make_hook(free_again_hook, &depth);
    EXPECT_DEATH(c_ap_free(p), TAG + "ERROR: Double free detected in c_ap_free!\n" + already_freed_line(p));
    free_hooks(header_of(p)->hooks);
}

TEST(ApVigilanceDeathTest, HookThatOverwritesTheMagicIsAMismatchInFree) {
    HeapPool pool;
    void *p = c_ap_request(16, &pool.tmpl);
    header_of(p)->hooks = make_hook(scribble_magic_hook, nullptr);
    EXPECT_DEATH(c_ap_free(p), magic_mismatch_lines("c_ap_free", "0x5eed"));
    free_hooks(header_of(p)->hooks);
}

TEST(ApVigilanceDeathTest, SharedBufferIsFreedOnlyOnceUnshared) {
    HeapPool pool;
    void *p = c_ap_request(16, &pool.tmpl);
    header_of(p)->ref_count = 2;
    EXPECT_DEATH(c_ap_free(p), TAG + "ERROR: c_ap_free is not allowed while buffer is shared \\(ref_count>1\\)!\n");
    header_of(p)->ref_count = 1;
    c_ap_free(p);
    EXPECT_EQ(header_of(p)->magic, AP_DEALLOC_MAGIC);
    EXPECT_EQ(header_of(p)->ref_count, 0);

    void *q = c_ap_request(16, &pool.tmpl);
    header_of(q)->ref_count = -1;  // the count is signed: a negative one is not "shared"
    c_ap_free(q);
    EXPECT_EQ(header_of(q)->magic, AP_DEALLOC_MAGIC);
}

TEST(ApVigilanceDeathTest, BufferThatStillOwnsChildrenIsNotFreed) {
    HeapPool pool;
    void *owner = c_ap_request(16, &pool.tmpl);
    void *child = c_ap_request(16, &pool.tmpl);
    header_of(owner)->first_child = header_of(child);
    header_of(child)->parent_header = header_of(owner);
    EXPECT_DEATH(c_ap_free(owner), TAG +
                                       "ERROR: c_ap_free on a buffer that still owns children! Use c_ap_free_owned "
                                       "to free the ownership tree!\n");
    c_ap_free(child);
    c_ap_free(owner);
    EXPECT_EQ(header_of(owner)->magic, AP_DEALLOC_MAGIC);
}

TEST(ApVigilanceDeathTest, HeaderWithBothPoolFlagsIsRefusedAtRelease) {
    HeapPool pool;
    void *p = c_ap_request(16, &pool.tmpl);
    header_of(p)->with_shm = 1;
    EXPECT_DEATH(c_ap_free(p),
                 "\\[c_ap_allocator_protocol_free\\] ERROR: Protocol cannot have both with_shm and with_freelist set "
                 "to true!\n");
}

// Any one of the four ownership links left non-zero in a fresh header aborts the request.
TEST(ApVigilanceDeathTest, FreshHeaderWithAnOwnershipLinkAborts) {
    for (size_t offset : {offsetof(allocator_protocol, parent_header), offsetof(allocator_protocol, first_child),
                          offsetof(allocator_protocol, next_sibling), offsetof(allocator_protocol, prev_sibling)}) {
        SCOPED_TRACE(testing::Message() << "dirty header bytes from " << offset);
        EXPECT_DEATH(
            {
                calloc_faults plan;
                plan.dirty = true;
                plan.dirty_begin = offset;
                plan.dirty_end = offset + 8;
                ScopedCallocFaults armed(plan);
                c_ap_request(16, nullptr);
            },
            TAG + "ERROR: freshly allocated protocol header is not zeroed!\n");
    }
    // Dirt elsewhere in the header is overwritten or not looked at.
    calloc_faults plan;
    plan.dirty = true;
    plan.dirty_begin = offsetof(allocator_protocol, request_size);
    plan.dirty_end = offsetof(allocator_protocol, parent_header);
    void *p;
    {
        ScopedCallocFaults armed(plan);
        p = c_ap_request(16, nullptr);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_of(p)->request_size, 16u);
    EXPECT_EQ(header_of(p)->ref_count, 1);
    c_ap_free(p);
}
