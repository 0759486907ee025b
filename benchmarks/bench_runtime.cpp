// Micro-benchmark of the C runtime's hot paths (buffer request + free, ticker interning) against glibc and
// the standard library doing the same work. Prints nanoseconds per operation and ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "runtime/allocator_protocol.h"
#include "runtime/istr_map.h"
#include "runtime/pooled.h"
#include "heap_pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Makes the compiler assume `value` is read and memory is written, so that no measured work is dropped or
// hoisted out of its loop (a malloc + free pair with an unused result is otherwise removed entirely).
template <typename T>
inline void keep(const T &value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

constexpr int REPEATS = 7;
constexpr double REPEAT_NS = 40e6;  // each repeat runs about 40 ms

// Runs `body(rounds)` (which performs rounds * ops_per_round operations) long enough to time it, and returns
// the best ns per operation over REPEATS repeats: the best run is the one least disturbed by the machine.
template <typename Body>
double ns_per_op(size_t ops_per_round, Body &&body) {
    size_t rounds = 1;
    for (;;) {
        auto start = clock_type::now();
        body(rounds);
        double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
        if (ns > REPEAT_NS / 4) {
            rounds = std::max<size_t>(1, static_cast<size_t>(rounds * REPEAT_NS / ns));
            break;
        }
        rounds *= 2;
    }
    double best = 1e300;
    for (int r = 0; r < REPEATS; ++r) {
        auto start = clock_type::now();
        body(rounds);
        double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
        best = std::min(best, ns / static_cast<double>(rounds * ops_per_round));
    }
    return best;
}

// ---- Buffer request + free ------------------------------------------------------------------------------

// Buffers are taken and given back in batches, as a burst of records would be, so that the free lists and
// glibc's caches both see more than one block in flight. A batch of 32 plain 4096-byte buffers (4192 bytes
// each with the header) frees more than glibc's default 128 KiB trim threshold at the top of the heap, so
// glibc hands those pages back and faults them in again on the next batch: that cost is part of the plain
// figure for that size, as it would be in a program doing the same.
constexpr size_t BATCH = 32;

using rt_test::HeapPool;

// Touches the first and the last byte the way a record writer would, on both sides of every comparison.
inline void touch(void *p, size_t size, size_t i) {
    auto *bytes = static_cast<unsigned char *>(p);
    bytes[0] = static_cast<unsigned char>(i);
    bytes[size - 1] = static_cast<unsigned char>(i >> 8);
    keep(p);
}

double bench_ap(size_t size, allocator_protocol *like) {
    void *held[BATCH];
    return ns_per_op(BATCH, [&](size_t rounds) {
        for (size_t r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < BATCH; ++i) {
                held[i] = c_ap_request(size, like);
                touch(held[i], size, i);
            }
            for (size_t i = 0; i < BATCH; ++i) c_ap_free(held[i]);
        }
    });
}

double bench_malloc(size_t size, bool zeroed) {
    void *held[BATCH];
    return ns_per_op(BATCH, [&](size_t rounds) {
        for (size_t r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < BATCH; ++i) {
                held[i] = zeroed ? std::calloc(1, size) : std::malloc(size);
                touch(held[i], size, i);
            }
            for (size_t i = 0; i < BATCH; ++i) std::free(held[i]);
        }
    });
}

// ---- Interning ------------------------------------------------------------------------------------------

// Tickers of the shape the feed carries: Shanghai and Shenzhen stocks, and futures of the four exchanges
// across a year of contract months.
std::vector<std::string> make_tickers() {
    std::vector<std::string> out;
    char text[32];
    for (int i = 0; i < 1500; ++i) {
        std::snprintf(text, sizeof text, "%06d.SH", 600000 + i);
        out.push_back(text);
    }
    for (int i = 1; i <= 1500; ++i) {
        std::snprintf(text, sizeof text, "%06d.SZ", i < 1000 ? i : 300000 + i);
        out.push_back(text);
    }
    const struct {
        const char *exchange;
        const char *products[12];
    } futures[] = {
        {"CFE", {"IF", "IC", "IH", "IM", "T", "TF", "TS", "TL", nullptr}},
        {"SHF", {"rb", "hc", "cu", "al", "zn", "au", "ag", "ni", "sn", "ru", "bu", "fu"}},
        {"DCE", {"m", "y", "p", "c", "cs", "i", "j", "jm", "l", "pp", "v", "eg"}},
        {"CZC", {"SR", "CF", "TA", "MA", "RM", "OI", "FG", "SA", "AP", "UR", "PF", "SF"}},
    };
    for (const auto &venue : futures)
        for (const char *product : venue.products) {
            if (!product) break;
            for (int year = 24; year <= 26; ++year)
                for (int month = 1; month <= 12; ++month) {
                    std::snprintf(text, sizeof text, "%s%02d%02d.%s", product, year, month, venue.exchange);
                    out.push_back(text);
                }
        }
    return out;
}

void destroy_map(istr_map *map) {
    for (istr_entry *entry = map->head; entry; entry = entry->next) c_ap_free(const_cast<char *>(entry->str));
    c_ap_free(map->table);
    cs_delete(&map->lock);
    c_ap_free(map);
}

struct InternResults {
    double map_hit, set_hit, map_miss, set_miss;
};

InternResults bench_interning(const std::vector<std::string> &tickers) {
    // Lookups visit the tickers in a shuffled order, as ticks of many instruments interleave.
    std::vector<const std::string *> order;
    for (const std::string &t : tickers) order.push_back(&t);
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    const size_t n = order.size();

    InternResults out{};
    {
        HeapPool pool(rt_test::MiB);
        istr_map *map = c_istr_map_new(&pool.tmpl);
        for (const std::string &t : tickers) c_istr_intern(map, t.c_str(), t.size());
        out.map_hit = ns_per_op(n, [&](size_t rounds) {
            for (size_t r = 0; r < rounds; ++r)
                for (const std::string *t : order) keep(c_istr_intern(map, t->c_str(), t->size()));
        });
        destroy_map(map);
    }
    {
        std::unordered_set<std::string> set(tickers.begin(), tickers.end());
        out.set_hit = ns_per_op(n, [&](size_t rounds) {
            for (size_t r = 0; r < rounds; ++r)
                for (const std::string *t : order) keep(&*set.find(*t));
        });
    }
    // Inserting every ticker into a fresh container: for the map that includes copying the text into a
    // buffer of its allocator and one growth of the table; for the set, node allocation and rehashing.
    // Setting up and tearing down the containers is not timed.
    {
        // One pool for all repeats: a destroyed map's buffers go back to its free lists and serve the next
        // map, as freed nodes serve the next set from glibc's caches.
        HeapPool pool(rt_test::MiB);
        double best = 1e300;
        for (int r = 0; r < REPEATS * 4; ++r) {
            istr_map *map = c_istr_map_new(&pool.tmpl);
            auto start = clock_type::now();
            for (const std::string *t : order) keep(c_istr_intern(map, t->c_str(), t->size()));
            double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
            best = std::min(best, ns / static_cast<double>(n));
            destroy_map(map);
        }
        out.map_miss = best;
    }
    {
        double best = 1e300;
        for (int r = 0; r < REPEATS * 4; ++r) {
            auto *set = new std::unordered_set<std::string>();
            auto start = clock_type::now();
            for (const std::string *t : order) keep(&*set->insert(*t).first);
            double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
            best = std::min(best, ns / static_cast<double>(n));
            delete set;
        }
        out.set_miss = best;
    }
    return out;
}

// A shared-memory pooled allocator like the one the package creates; its pages are unlinked at exit.
struct ShmPool {
    shm_allocator *shm = static_cast<shm_allocator *>(std::calloc(1, sizeof(shm_allocator)));
    shm_allocator_ctx ctx{};
    allocator_protocol tmpl{};
    ShmPool() {
        cs_init(&shm->lock);
        shm->default_page_size = 4 * rt_test::MiB;
        shm->page_align = 4096;
        std::snprintf(shm->name_prefix, sizeof shm->name_prefix, "tramsel_bench_%d", static_cast<int>(getpid()));
        ctx.shm = shm;
        tmpl.shm = shm;
        tmpl.shm_ctx = &ctx;
        tmpl.with_shm = 1;
    }
};

}  // namespace

int main() {
    const auto started = clock_type::now();
    const size_t sizes[] = {16, 200, 4096};
    constexpr int N = 3;
    HeapPool unlocked(rt_test::MiB), locked(rt_test::MiB, 4096, true);

    ShmPool shared;

    double pooled[N], pooled_locked[N], pooled_shared[N], plain[N], mallocs[N], callocs[N];
    for (int i = 0; i < N; ++i) {
        pooled[i] = bench_ap(sizes[i], &unlocked.tmpl);
        pooled_shared[i] = bench_ap(sizes[i], &shared.tmpl);
        pooled_locked[i] = bench_ap(sizes[i], &locked.tmpl);
        plain[i] = bench_ap(sizes[i], nullptr);
        mallocs[i] = bench_malloc(sizes[i], false);
        callocs[i] = bench_malloc(sizes[i], true);
    }

    std::printf("tramsel runtime micro-benchmark: ns per operation, best of %d runs\n\n", REPEATS);
    std::printf("request + free (batches of %zu, payload zeroed by c_ap_request and calloc)\n", BATCH);
    std::printf("  %-34s %9s %9s %9s\n", "payload bytes", "16", "200", "4096");
    auto row = [&](const char *name, const double *v) {
        std::printf("  %-34s %9.1f %9.1f %9.1f\n", name, v[0], v[1], v[2]);
    };
    row("c_ap pooled heap", pooled);
    row("c_ap pooled heap, with lock", pooled_locked);
    row("c_ap pooled shared memory", pooled_shared);
    row("c_ap plain (NULL template)", plain);
    row("glibc malloc + free", mallocs);
    row("glibc calloc + free", callocs);
    std::printf("  ratio to malloc + free (below 1: faster)\n");
    auto ratio = [&](const char *name, const double *v, const double *base) {
        std::printf("  %-34s %8.2fx %8.2fx %8.2fx\n", name, v[0] / base[0], v[1] / base[1], v[2] / base[2]);
    };
    ratio("  c_ap pooled heap", pooled, mallocs);
    ratio("  c_ap pooled heap, with lock", pooled_locked, mallocs);
    ratio("  c_ap plain", plain, mallocs);
    ratio("  glibc calloc + free", callocs, mallocs);
    // The shared pool does what the heap pool does, plus the check that a block's page is this process's.
    ratio("  c_ap pooled shared memory / heap", pooled_shared, pooled);

    const std::vector<std::string> tickers = make_tickers();
    const InternResults r = bench_interning(tickers);
    std::printf("\ninterning %zu tickers (e.g. %s, %s, %s), heap-pooled map\n", tickers.size(), tickers[0].c_str(),
                tickers[1500].c_str(), tickers[3000].c_str());
    std::printf("  %-34s %9s %16s\n", "", "ns/op", "vs unordered_set");
    std::printf("  %-34s %9.1f %15.2fx\n", "c_istr_intern, hit", r.map_hit, r.map_hit / r.set_hit);
    std::printf("  %-34s %9.1f\n", "unordered_set<string>::find", r.set_hit);
    std::printf("  %-34s %9.1f %15.2fx\n", "c_istr_intern, miss (inserts)", r.map_miss, r.map_miss / r.set_miss);
    std::printf("  %-34s %9.1f\n", "unordered_set<string>::insert", r.set_miss);

    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("\n(%.1f s)\n", seconds);
    return 0;
}
