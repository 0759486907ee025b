// Internal to the runtime: in the sanitizer build (TRAMSEL_POISON_POOLS), a pooled block's payload is poisoned
// while the block waits on a free list, so that AddressSanitizer reports a read or write of a freed record
// ("use-after-poison") instead of letting it see stale or reused bytes. Elsewhere these compile to nothing.
//
// What stays readable in a listed block: its mem_block header (capacity, free-list link, page), which the
// allocator walks, and the 96-byte protocol header, whose magic and pool flags the lookup and double-free
// checks read after the free.
#pragma once

#include <cstddef>

#if defined(TRAMSEL_POISON_POOLS)
#include <sanitizer/asan_interface.h>
#endif

namespace pooled {

#if defined(TRAMSEL_POISON_POOLS)
// Marks [p, p + n) as not to be touched. Call only while the block is the caller's alone (before it is
// listed), so that a thread taking it from the list meanwhile never has its live block poisoned.
inline void poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }

// Makes [p, p + n) usable again: every block handed out from a free list, and every newly mapped page (an
// address range that an unmapped page once held keeps its poison: the sanitizer runtime does not clear it on
// munmap). Not for fresh heap blocks: that would write the shadow of a large block that nothing touches yet.
inline void unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline void poison(const void *, size_t) {}
inline void unpoison(const void *, size_t) {}
#endif

}  // namespace pooled
