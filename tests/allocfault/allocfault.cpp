// Test-only library, preloaded into an interpreter of a test's own, that makes one calloc of a chosen size fail:
// the Python-side counterpart of the C++ tests' --wrap=calloc (tests/cpp/fault_injection.cpp), for code in
// extension modules, each of which carries its own copy of the runtime. A test arms it through ctypes.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

using calloc_fn = void *(*)(size_t, size_t);

std::atomic<calloc_fn> real_calloc{nullptr};
std::atomic<bool> resolving{false};
std::atomic<size_t> armed_bytes{0};
std::atomic<unsigned> armed_nth{0};
std::atomic<unsigned> failures{0};

}  // namespace

extern "C" {

// From now on, the `nth` calloc of exactly `bytes` bytes (1: the next one) fails with ENOMEM, once.
__attribute__((visibility("default"))) void allocfault_arm(size_t bytes, unsigned nth) {
    armed_nth.store(0);
    armed_bytes.store(bytes);
    armed_nth.store(nth);
}

// How many callocs it made fail so far; a test checks that the failure it armed happened.
__attribute__((visibility("default"))) unsigned allocfault_failures() { return failures.load(); }

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size) {
    calloc_fn next = real_calloc.load();
    if (!next) {
        // Looking the next calloc up may itself ask for memory; the loader copes with being refused it.
        if (resolving.exchange(true)) return nullptr;
        next = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
        real_calloc.store(next);
        resolving.store(false);
        if (!next) return nullptr;
    }
    if (armed_nth.load(std::memory_order_relaxed) && count * size == armed_bytes.load()) {
        unsigned nth = armed_nth.load();
        while (nth && !armed_nth.compare_exchange_weak(nth, nth - 1)) {
        }
        if (nth == 1) {
            failures.fetch_add(1);
            errno = ENOMEM;
            return nullptr;
        }
    }
    return next(count, size);
}

}  // extern "C"
