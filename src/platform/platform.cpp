// Critical sections, condition variables, named shared pages and the process id on Linux.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

void cs_init(critical_section *cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void cs_enter(critical_section *cs) { pthread_mutex_lock(&cs->mutex); }
void cs_leave(critical_section *cs) { pthread_mutex_unlock(&cs->mutex); }
void cs_delete(critical_section *cs) { pthread_mutex_destroy(&cs->mutex); }

void cv_init(condition_variable *cv) {
    cv->seq.store(0, std::memory_order_relaxed);
    cv->unused = 0;
}

void cv_wake_one(condition_variable *cv) {
    cv->seq.fetch_add(1, std::memory_order_release);
    cv->seq.notify_one();
}

void cv_wake_all(condition_variable *cv) {
    cv->seq.fetch_add(1, std::memory_order_release);
    cv->seq.notify_all();
}

void cv_sleep(condition_variable *cv, critical_section *cs) {
    // Read the sequence before leaving the lock: a wake-up between the leave and the wait changes it,
    // so the wait returns at once instead of missing that wake-up.
    uint32_t seen = cv->seq.load(std::memory_order_acquire);
    cs_leave(cs);
    cv->seq.wait(seen, std::memory_order_acquire);
    cs_enter(cs);
}

struct plat_mapping {
    int fd;
    uint64_t size;
    size_t entry;  // index in the page registry
};

namespace {

// Every named object this process created or inherited, with what it takes to look after it:
//
// - A Windows object dies with its last view; a POSIX one outlives the process. Names a process created are
//   unlinked when that process exits normally (its views stay valid until then). Each entry remembers its
//   creator, so that a forked child's exit removes the pages it made itself but not its parent's.
// - The creator holds a shared lock on each object for as long as it (or a forked child holding the
//   inherited descriptor) lives. Nobody else can take an exclusive lock on it meanwhile, whatever the process
//   ids say, which is how a live object is told from one left behind by a process that is gone.
// - A forked child must never write into its parent's objects: right after the fork its views of them become
//   copy-on-write mappings of the same objects, so it reads what the parent wrote and keeps its own writes.
struct page_registry {
    struct entry {
        pid_t creator;
        std::string name;
        int lock_fd;       // holds the shared lock; close-on-exec
        void *view;        // NULL until mapped
        uint64_t size;
        bool copy_on_write;  // the view is private to this process (inherited and remapped at fork)
    };
    std::mutex lock;
    std::vector<entry> entries;

    static void unlink_all() {
        page_registry &self = instance();
        std::lock_guard guard(self.lock);
        const pid_t me = getpid();
        for (entry &e : self.entries)
            if (e.creator == me && !e.name.empty()) {
                shm_unlink(e.name.c_str());
                e.name.clear();
            }
    }

    static void before_fork() { instance().lock.lock(); }
    static void after_fork_in_parent() { instance().lock.unlock(); }
    static void after_fork_in_child() {
        page_registry &self = instance();
        for (entry &e : self.entries) {
            if (!e.view || e.copy_on_write || e.lock_fd < 0) continue;
            void *again = mmap(e.view, e.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, e.lock_fd, 0);
            // Should the kernel refuse, the view stays shared but read-only: a stray write then faults
            // instead of corrupting the parent's records.
            if (again == MAP_FAILED) mprotect(e.view, e.size, PROT_READ);
            e.copy_on_write = true;
        }
        self.lock.unlock();
    }

    static page_registry &instance() {
        static page_registry *registry = [] {
            auto *made = new page_registry();  // never destroyed: the exit handler still needs it
            std::atexit(unlink_all);
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
            return made;
        }();
        return *registry;
    }

    // Returns the new entry's index.
    size_t add(const char *name, int lock_fd) {
        std::lock_guard guard(lock);
        entries.push_back({getpid(), name, lock_fd, nullptr, 0, false});
        return entries.size() - 1;
    }

    void set_view(size_t index, void *view, uint64_t size) {
        std::lock_guard guard(lock);
        entries[index].view = view;
        entries[index].size = size;
    }
};

bool process_is_gone(uint32_t pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes the object `posix` when nobody holds it: no process has it locked. Objects of another user are left
// alone. Returns true when the name is free afterwards.
bool remove_if_unheld(const char *posix) {
    int fd = shm_open(posix, O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    bool removed = false;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = shm_unlink(posix) == 0 || errno == ENOENT;
    close(fd);  // releases the exclusive lock, if taken
    return removed;
}

std::once_flag reclaimed;

}  // namespace

size_t plat_posix_name(const char16_t *name, char *out, size_t cap) {
    if (cap == 0) return 0;
    size_t n = 0;
    if (cap > 1) out[n++] = '/';
    for (size_t i = 0; name[i] != 0 && i < 255 && n + 1 < cap; ++i) {
        char16_t unit = name[i];
        char c = unit > 0xFF ? '_' : static_cast<char>(unit);
        out[n++] = c == '/' ? '_' : c;
    }
    out[n] = '\0';
    return n;
}

size_t plat_reclaim_orphans(const char *marker, size_t head_size, plat_orphan_check check) {
    DIR *dir = opendir("/dev/shm");
    if (!dir) return 0;
    size_t removed = 0;
    std::vector<char> head(head_size);
    for (dirent *d; (d = readdir(dir)) != nullptr;) {
        if (!std::strstr(d->d_name, marker)) continue;
        const std::string posix = std::string("/") + d->d_name;
        int fd = shm_open(posix.c_str(), O_RDONLY, 0);
        if (fd < 0) continue;
        struct stat st;
        uint32_t creator = 0;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            static_cast<uint64_t>(st.st_size) >= head_size &&
            pread(fd, head.data(), head_size, 0) == static_cast<ssize_t>(head_size) &&
            check(head.data(), static_cast<uint64_t>(st.st_size), posix.c_str(), &creator) &&
            process_is_gone(creator) && flock(fd, LOCK_EX | LOCK_NB) == 0 && shm_unlink(posix.c_str()) == 0)
            ++removed;
        close(fd);
    }
    closedir(dir);
    return removed;
}

void plat_reclaim_orphans_once(const char *marker, size_t head_size, plat_orphan_check check) {
    std::call_once(reclaimed, [&] { plat_reclaim_orphans(marker, head_size, check); });
}

plat_mapping *plat_mapping_create(const char16_t *name, uint64_t size) {
    char posix[260];
    plat_posix_name(name, posix, sizeof posix);
    int fd = shm_open(posix, O_CREAT | O_EXCL | O_RDWR, 0600);
    // An object of this name belongs to a live process as long as anyone holds its lock (the same process id
    // in another pid namespace, or a reused one): never share it. One nobody holds was left behind.
    if (fd < 0 && errno == EEXIST) {
        if (!remove_if_unheld(posix)) {
            errno = EEXIST;
            return nullptr;
        }
        fd = shm_open(posix, O_CREAT | O_EXCL | O_RDWR, 0600);
    }
    if (fd < 0) return nullptr;
    auto fail = [&](int err) -> plat_mapping * {
        shm_unlink(posix);
        close(fd);
        errno = err;
        return nullptr;
    };
    if (flock(fd, LOCK_SH) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
    auto *mapping = static_cast<plat_mapping *>(std::malloc(sizeof(plat_mapping)));
    if (!mapping) return fail(ENOMEM);
    // The lock lives with the open file description: this second descriptor keeps it after the mapping
    // handle is closed.
    int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) {
        std::free(mapping);
        return fail(errno);
    }
    try {
        mapping->entry = page_registry::instance().add(posix, lock_fd);
    } catch (const std::exception &) {
        close(lock_fd);
        std::free(mapping);
        return fail(ENOMEM);
    }
    mapping->fd = fd;
    mapping->size = size;
    return mapping;
}

void *plat_map_view(plat_mapping *mapping) {
    if (!mapping) return nullptr;
    void *view = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
    if (view == MAP_FAILED) return nullptr;
    page_registry::instance().set_view(mapping->entry, view, mapping->size);
    return view;
}

void plat_handle_close(plat_mapping *mapping) {
    if (!mapping) return;
    close(mapping->fd);
    std::free(mapping);
}

void *plat_fork_wiped_alloc(size_t size, bool *wiped) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (size + page - 1) / page * page;
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    *wiped = madvise(memory, bytes, MADV_WIPEONFORK) == 0;
    return memory;
}

uint32_t plat_process_id() { return static_cast<uint32_t>(getpid()); }
