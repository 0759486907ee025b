// calloc, ftruncate and getpid wrappers (linked with --wrap) that let a test make the runtime's memory or the
// platform's page creation fail, hand out memory that is not zeroed, or pose as another process id.
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "runtime_fixture.h"

extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" int __real_ftruncate(int fd, off_t length);
extern "C" pid_t __real_getpid();

namespace rt_test {
calloc_faults *armed_calloc = nullptr;
ftruncate_faults *armed_ftruncate = nullptr;
pid_t posed_pid = 0;
}  // namespace rt_test

extern "C" pid_t __wrap_getpid() { return rt_test::posed_pid ? rt_test::posed_pid : __real_getpid(); }

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    rt_test::calloc_faults *plan = rt_test::armed_calloc;
    if (!plan) return __real_calloc(count, size);
    const size_t bytes = count * size;
    plan->calls += 1;
    if (plan->calls == plan->fail_nth || bytes >= plan->fail_at_least) {
        plan->failures += 1;
        plan->failed_bytes = bytes;
        errno = ENOMEM;
        return nullptr;
    }
    void *memory = __real_calloc(count, size);
    if (memory && plan->dirty && plan->dirty_begin < bytes) {
        const size_t end = plan->dirty_end < bytes ? plan->dirty_end : bytes;
        std::memset(static_cast<char *>(memory) + plan->dirty_begin, 0xA5, end - plan->dirty_begin);
    }
    return memory;
}

extern "C" int __wrap_ftruncate(int fd, off_t length) {
    rt_test::ftruncate_faults *plan = rt_test::armed_ftruncate;
    if (plan && length >= plan->fail_at_least) {
        plan->failures += 1;
        plan->failed_size = length;
        errno = ENOSPC;
        return -1;
    }
    return __real_ftruncate(fd, length);
}
