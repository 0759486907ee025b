// Critical sections, condition variables, named shared pages and the process id on Linux.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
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
};

namespace {

// A Windows object dies with its last view; a POSIX one outlives the process. Every name a process created
// is unlinked when that process exits normally (its own views stay valid until then). Each name remembers
// the process that created it: a forked child inherits the list, and at its exit must remove the pages it
// made itself but not its parent's, which the parent still uses.
struct created_names {
    struct entry {
        pid_t creator;
        std::string name;
    };
    std::mutex lock;
    std::vector<entry> names;

    static void unlink_all() {
        created_names &self = instance();
        std::lock_guard guard(self.lock);
        const pid_t me = getpid();
        std::erase_if(self.names, [me](const entry &e) {
            if (e.creator != me) return false;
            shm_unlink(e.name.c_str());
            return true;
        });
    }

    static created_names &instance() {
        static created_names *names = [] {
            auto *made = new created_names();  // never destroyed: the exit handler still needs it
            std::atexit(unlink_all);
            return made;
        }();
        return *names;
    }

    void add(const char *name) {
        std::lock_guard guard(lock);
        names.push_back({getpid(), name});
    }
};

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

plat_mapping *plat_mapping_create(const char16_t *name, uint64_t size) {
    char posix[260];
    plat_posix_name(name, posix, sizeof posix);
    bool created = true;
    int fd = shm_open(posix, O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shm_open(posix, O_RDWR, 0600);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        int saved = errno;
        close(fd);
        if (created) shm_unlink(posix);
        errno = saved;
        return nullptr;
    }
    auto *mapping = static_cast<plat_mapping *>(std::malloc(sizeof(plat_mapping)));
    if (!mapping) {
        close(fd);
        if (created) shm_unlink(posix);
        errno = ENOMEM;
        return nullptr;
    }
    if (created) created_names::instance().add(posix);
    mapping->fd = fd;
    mapping->size = size;
    return mapping;
}

void *plat_map_view(plat_mapping *mapping) {
    if (!mapping) return nullptr;
    void *view = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

void plat_handle_close(plat_mapping *mapping) {
    if (!mapping) return;
    close(mapping->fd);
    std::free(mapping);
}

uint32_t plat_process_id() { return static_cast<uint32_t>(getpid()); }
