// Linux objects that take the place of the Windows kernel objects embedded in the system's binary layouts.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// CRITICAL_SECTION: re-entrant, 40 bytes. A recursive pthread mutex has exactly that size on x86-64 glibc,
// so every layout that embeds a critical section keeps its offsets.
struct critical_section {
    pthread_mutex_t mutex;
};
static_assert(sizeof(critical_section) == 40, "a critical section must fill its 40-byte slot");

void cs_init(critical_section *cs);
void cs_enter(critical_section *cs);
void cs_leave(critical_section *cs);
void cs_delete(critical_section *cs);

// CONDITION_VARIABLE: an 8-byte slot holding a 32-bit futex word (a wake-up sequence number).
struct condition_variable {
    std::atomic<uint32_t> seq;
    uint32_t unused;
};
static_assert(sizeof(condition_variable) == 8, "a condition variable must fill its 8-byte slot");
static_assert(std::atomic<uint32_t>::is_always_lock_free);

void cv_init(condition_variable *cv);
void cv_wake_one(condition_variable *cv);
void cv_wake_all(condition_variable *cv);
// Leaves `cs` (entered once by the caller), sleeps until woken, enters it again.
void cv_sleep(condition_variable *cv, critical_section *cs);

// Named, shared pages: CreateFileMappingW / MapViewOfFile / CloseHandle.
struct plat_mapping;

// Creates the named object of `size` bytes. `name` is the UTF-16 object name, zero-terminated. An object of
// that name that a live process holds is never opened: the call fails with errno EEXIST. One that nobody
// holds any more (its creator is gone) is removed and created anew. The object is unlinked when this process
// exits normally. Returns NULL with errno set on failure.
plat_mapping *plat_mapping_create(const char16_t *name, uint64_t size);
// Maps the whole object for reading and writing; the view stays until the process ends. NULL on failure.
// In a child forked later the view becomes a copy-on-write mapping of the object: the child reads it but its
// writes stay its own.
void *plat_map_view(plat_mapping *mapping);
void plat_handle_close(plat_mapping *mapping);

// The POSIX name for a UTF-16 object name: "/" + the units as bytes, a "/" inside the name turned into "_",
// cut to 255 bytes after the leading "/". Writes at most `cap` bytes including the NUL; returns the length.
size_t plat_posix_name(const char16_t *name, char *out, size_t cap);

uint32_t plat_process_id();

// Tells whether the first `head`-sized bytes of an object of `object_size` bytes, named `posix_name`, are
// those of an object this system made; if so, stores its creator's process id. Must only read.
using plat_orphan_check = bool (*)(const char *head, uint64_t object_size, const char *posix_name, uint32_t *creator);

// Removes the named objects whose names contain `marker`, that `check` recognises, that belong to this user,
// whose creator process no longer exists and that nobody holds. Returns how many were removed.
size_t plat_reclaim_orphans(const char *marker, size_t head_size, plat_orphan_check check);
// The same, at most once in the life of the process.
void plat_reclaim_orphans_once(const char *marker, size_t head_size, plat_orphan_check check);

// Zero-filled memory of at least `size` bytes that a child forked later sees as zeros again; *wiped tells
// whether the kernel does that (when not, the memory is copied into the child like any other). NULL on failure.
void *plat_fork_wiped_alloc(size_t size, bool *wiped);
