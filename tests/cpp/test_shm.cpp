// Shared-memory pooled allocator: page names and their chain, page sizes, object names, visibility of a page
// to an independent mapping, failures, and the removal of page names when the process exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// The POSIX name under which a /dev/shm path is opened.
std::string posix_name_of(const std::string &dev_shm) { return dev_shm.substr(std::strlen("/dev/shm")); }

std::u16string widen(const std::string &text) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(c);
    return out;
}

}  // namespace

TEST(ShmRequest, RejectsMissingContextStateAndZeroSize) {
    ShmPool pool;
    shm_allocator_ctx stateless{};
    for (shm_allocator_ctx *ctx : {static_cast<shm_allocator_ctx *>(nullptr), &stateless}) {
        errno = 0;
        EXPECT_EQ(c_shm_request(ctx, 8, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(c_shm_new_page(ctx, 4096, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(c_shm_request(&pool.ctx, 0, &pool.shm->lock), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(lock_is_free(&pool.shm->lock));
    EXPECT_EQ(pool.shm->page_count, 0u);
}

TEST(ShmPages, PagesChainByNameAndOffset) {
    ShmPool pool(4096, 4096);
    shm_allocator *shm = pool.shm;

    void *a = c_shm_request(&pool.ctx, 1000, nullptr);
    ASSERT_NE(a, nullptr);
    shm_page_ctx *h0 = pool.ctx.newest_handle;
    auto *p0 = static_cast<shm_page *>(h0->page);
    EXPECT_EQ(h0->base, h0->page);
    EXPECT_EQ(h0->mapping, nullptr);
    EXPECT_EQ(h0->next, nullptr);
    const std::string own0 = p0->own_name;
    EXPECT_EQ(own0, expected_page_name(shm, 0));
    EXPECT_STREQ(p0->prev_name, "");
    EXPECT_EQ(p0->capacity, 4096u);
    EXPECT_EQ(p0->used, 552u + 1040u);
    EXPECT_EQ(p0->base_offset, 0u);
    EXPECT_EQ(p0->allocator, shm);
    EXPECT_EQ(block_of_data(a)->page, p0);
    EXPECT_EQ(reinterpret_cast<char *>(block_of_data(a)), reinterpret_cast<char *>(p0) + 552);
    EXPECT_EQ(shm->page_count, 1u);
    EXPECT_EQ(shm->mapped_total, 4096u);
    EXPECT_EQ(std::string(shm->newest_page_name), own0);

    // Three blocks of 1000 fill 552 + 3 * 1040 = 3672 bytes; the fourth starts a page of twice the size.
    ASSERT_NE(c_shm_request(&pool.ctx, 1000, nullptr), nullptr);
    ASSERT_NE(c_shm_request(&pool.ctx, 1000, nullptr), nullptr);
    EXPECT_EQ(pool.ctx.newest_handle, h0);
    void *d = c_shm_request(&pool.ctx, 1000, nullptr);
    shm_page_ctx *h1 = pool.ctx.newest_handle;
    ASSERT_NE(h1, h0);
    auto *p1 = static_cast<shm_page *>(h1->page);
    EXPECT_EQ(h1->next, h0);
    EXPECT_EQ(std::string(p1->own_name), expected_page_name(shm, 1));
    EXPECT_EQ(std::string(p1->prev_name), own0);
    EXPECT_EQ(p1->capacity, 8192u);
    EXPECT_EQ(p1->base_offset, 4096u);
    EXPECT_EQ(block_of_data(d)->page, p1);
    EXPECT_EQ(block_of_data(d)->prev_in_page, nullptr);
    EXPECT_EQ(shm->page_count, 2u);
    EXPECT_EQ(shm->mapped_total, 4096u + 8192u);
    EXPECT_EQ(std::string(shm->newest_page_name), std::string(p1->own_name));

    EXPECT_TRUE(path_exists(dev_shm_path(own0)));
    EXPECT_TRUE(path_exists(dev_shm_path(p1->own_name)));
}

TEST(ShmPages, FirstPageIsTheDefaultDoubledToFitThenAligned) {
    struct Case {
        size_t default_page, align, request, capacity;
    };
    const Case cases[] = {
        {4096, 4096, 8192, 16384},   // 4096 -> 8192 -> 16384, which holds 8192 + 592
        {4096, 65536, 8192, 65536},
        {5000, 4096, 8, 8192},
        {4096, 1, 3504, 4096},       // 3504 + 40 + 552 fills the page exactly
        {4096, 1, 3505, 8192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "default " << c.default_page << ", align " << c.align << ", request "
                                        << c.request);
        ShmPool pool(c.default_page, c.align);
        ASSERT_NE(c_shm_request(&pool.ctx, c.request, nullptr), nullptr);
        EXPECT_EQ(pool.newest_page()->capacity, c.capacity);
        EXPECT_EQ(pool.shm->mapped_total, c.capacity);
        struct stat st;
        ASSERT_EQ(stat(dev_shm_path(pool.newest_page()->own_name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.capacity);
    }
}

// The page-size rule, observed through the size the platform layer tries to give the object, which is made
// to fail so that no large page is ever created. A failed page leaves the state, the context, every lock and
// /dev/shm as they were.
TEST(ShmPages, NextPageSizeFollowsTheGrowthRuleAndAFailedPageChangesNothing) {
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
            ShmPool pool(c.default_page, 1);
            shm_allocator *shm = pool.shm;
            // A page header that claims the capacity and is full, behind a handle of its own.
            shm_page fake{};
            shm_page_ctx fake_handle{&fake, nullptr, &fake, nullptr};
            if (c.newest_capacity) {
                fake.capacity = fake.used = c.newest_capacity;
                fake.allocator = shm;
                pool.ctx.newest_handle = &fake_handle;
                shm->page_count = 1;
                shm->mapped_total = c.newest_capacity;
                std::strcpy(shm->newest_page_name, "previous");
            }
            const size_t pages_before = shm->page_count;
            const std::string would_be = dev_shm_path(expected_page_name(shm, pages_before));
            critical_section foreign;
            cs_init(&foreign);
            critical_section *lock = mode == Lock::none ? nullptr : mode == Lock::own ? &shm->lock : &foreign;

            ftruncate_faults plan;
            plan.fail_at_least = 0;
            void *data;
            {
                ScopedFtruncateFaults armed(plan);
                data = c_shm_request(&pool.ctx, c.request, lock);
            }
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(plan.failures, 1u);
            EXPECT_EQ(static_cast<size_t>(plan.failed_size), c.page_size);
            EXPECT_EQ(shm->page_count, pages_before);
            EXPECT_EQ(shm->mapped_total, c.newest_capacity);
            EXPECT_STREQ(shm->newest_page_name, c.newest_capacity ? "previous" : "");
            EXPECT_EQ(pool.ctx.newest_handle, c.newest_capacity ? &fake_handle : nullptr);
            EXPECT_FALSE(path_exists(would_be));  // the object that could not be sized is gone again
            EXPECT_TRUE(lock_is_free(&shm->lock));
            EXPECT_TRUE(lock_is_free(&foreign));

            pool.ctx.newest_handle = nullptr;  // the fake is not the pool's to unmap
            cs_delete(&foreign);
        }
    }
}

TEST(ShmPages, FailedHandleOrScratchAllocationChangesNothing) {
    for (size_t nth : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        ShmPool pool(4096, 4096);
        calloc_faults plan;
        plan.fail_nth = nth;
        void *data;
        {
            ScopedCallocFaults armed(plan);
            data = c_shm_request(&pool.ctx, 64, &pool.shm->lock);
        }
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(plan.failures, 1u);
        EXPECT_EQ(pool.shm->page_count, 0u);
        EXPECT_EQ(pool.shm->mapped_total, 0u);
        EXPECT_STREQ(pool.shm->newest_page_name, "");
        EXPECT_EQ(pool.ctx.newest_handle, nullptr);
        EXPECT_FALSE(path_exists(dev_shm_path(expected_page_name(pool.shm, 0))));
        EXPECT_TRUE(lock_is_free(&pool.shm->lock));
        // The state is intact: the next request succeeds with the page index still at 0.
        ASSERT_NE(c_shm_request(&pool.ctx, 64, nullptr), nullptr);
        EXPECT_EQ(std::string(pool.newest_page()->own_name), expected_page_name(pool.shm, 0));
    }
}

// Another mapping of the page by name, as another process would make it, sees the header and the data.
TEST(ShmPages, APageIsVisibleByNameToAnIndependentMapping) {
    const std::string slash_prefix = next_shm_prefix();
    for (const std::string &prefix : {slash_prefix, slash_prefix.substr(1) + "_noslash"}) {
        SCOPED_TRACE("prefix " + prefix);
        ShmPool pool(64 * 1024, 4096, false, prefix);
        auto *data = static_cast<char *>(c_ap_request(64, &pool.tmpl));
        ASSERT_NE(data, nullptr);
        std::strcpy(data, "600000.SH");
        shm_page *page = pool.newest_page();
        EXPECT_EQ(page->own_name[0] == '/', prefix[0] == '/');  // the stored name keeps its "/"

        const std::string path = dev_shm_path(page->own_name);
        int fd = shm_open(posix_name_of(path).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << path;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), page->capacity);
        void *view = mmap(nullptr, page->capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(view, MAP_FAILED);
        ASSERT_NE(view, static_cast<void *>(page));

        auto *seen = static_cast<shm_page *>(view);
        EXPECT_EQ(seen->capacity, page->capacity);
        EXPECT_EQ(seen->used, page->used);
        EXPECT_STREQ(seen->own_name, page->own_name);
        EXPECT_STREQ(seen->prev_name, "");
        const size_t offset = static_cast<size_t>(data - reinterpret_cast<char *>(page));
        EXPECT_STREQ(static_cast<char *>(view) + offset, "600000.SH");
        std::strcpy(static_cast<char *>(view) + offset, "IF2412.CFE");
        EXPECT_STREQ(data, "IF2412.CFE");
        munmap(view, page->capacity);
    }
}

// A name left by a process that is gone (nobody holds the object any more) is removed and created anew: the
// new page never shows what the old object held.
TEST(ShmPages, ALeftoverObjectOfTheSameNameIsReplacedByANewOne) {
    ShmPool pool(8192, 4096);
    const std::string path = dev_shm_path(expected_page_name(pool.shm, 0));
    int fd = shm_open(posix_name_of(path).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    std::vector<char> junk(4096, '\xEE');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), 4096);
    close(fd);

    auto *data = static_cast<unsigned char *>(c_shm_request(&pool.ctx, 64, nullptr));
    ASSERT_NE(data, nullptr);
    shm_page *page = pool.newest_page();
    EXPECT_EQ(page->capacity, 8192u);
    EXPECT_EQ(page->used, 552u + 40u + 64u);
    EXPECT_STREQ(page->prev_name, "");
    EXPECT_TRUE(all_bytes(reinterpret_cast<char *>(page) + 552 + 40 + 64, 8192 - 552 - 40 - 64, 0));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
}

namespace {

// Runs `body` in a forked child and returns its exit code (or 128 + the signal that ended it). The child
// leaves through _exit, so only what `body` itself removes is removed.
template <typename Body>
int in_child(Body body) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int code = body();
        posed_pid = 0;
        _exit(code);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool filled_with(const void *p, size_t n, unsigned char value) { return all_bytes(p, n, value); }

std::string pid_field(pid_t pid) {
    std::ostringstream out;
    out << "_pg_" << std::hex << pid << "_";
    return out.str();
}

}  // namespace

// A forked child reads what it inherited but never writes its parent's pages: it frees inherited blocks
// without putting them on any list (twice over, even), its writes into them stay its own, and its new blocks
// come from pages of its own. The parent's blocks, contents and free lists are untouched.
TEST(ShmFork, AChildReadsItsParentsPagesAndAllocatesFromItsOwn) {
    ShmPool pool(64 * 1024, 4096, true);
    std::vector<unsigned char *> kept, dropped;
    for (int i = 0; i < 20; ++i) {
        auto *p = static_cast<unsigned char *>(c_ap_request(64, &pool.tmpl));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x10 + i, 64);
        (i % 4 == 0 ? dropped : kept).push_back(p);
    }
    for (unsigned char *p : dropped) c_ap_free(p);  // the inherited free lists are not empty
    const shm_page *parent_page = pool.newest_page();

    const int code = in_child([&] {
        for (size_t i = 0; i < kept.size(); ++i)
            if (!filled_with(kept[i], 64, static_cast<unsigned char>(0x10 + i + i / 3 + 1))) return 2;
        for (unsigned char *p : kept) {
            c_ap_free(p);
            c_ap_free(p);
        }
        std::memset(kept[0], 0xEE, 64);  // the child's own copy
        const std::string mine = pid_field(getpid());
        for (int i = 0; i < 200; ++i) {
            auto *q = static_cast<unsigned char *>(c_ap_request(64, &pool.tmpl));
            if (!q) return 3;
            for (unsigned char *p : kept)
                if (p == q) return 4;
            for (unsigned char *p : dropped)
                if (p == q) return 5;
            auto *page = static_cast<const shm_page *>(block_of_payload(q)->page);
            if (page == parent_page || std::string(page->own_name).find(mine) == std::string::npos) return 6;
            std::memset(q, 0x77, 64);
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(filled_with(kept[i], 64, static_cast<unsigned char>(0x10 + i + i / 3 + 1)));
        EXPECT_EQ(header_of(kept[i])->magic, AP_MAGIC);
    }
    EXPECT_EQ(pool.newest_page(), parent_page);
    // The parent's free list still holds exactly its own dropped blocks, newest first.
    for (size_t i = dropped.size(); i-- > 0;) EXPECT_EQ(c_ap_request(64, &pool.tmpl), dropped[i]);
    for (unsigned char *p : kept) c_ap_free(p);
    c_shm_reclaim_orphans();  // the child left through _exit: its page is an orphan now
}

// A process with the same id as a live one (another pid namespace, a reused id) that comes to the same page
// name never shares that process's page: the request fails instead.
TEST(ShmCollision, APageNameHeldByALiveProcessIsNeverShared) {
    ShmPool pool(8192, 4096);
    auto *mine = static_cast<char *>(c_shm_request(&pool.ctx, 64, nullptr));
    ASSERT_NE(mine, nullptr);
    std::strcpy(mine, "the parent's record");
    const std::string path = dev_shm_path(pool.newest_page()->own_name);
    const pid_t parent = getpid();
    const std::string prefix = pool.shm->name_prefix;

    const int code = in_child([&] {
        // An unrelated twin: none of the parent's descriptors, the parent's id, a fresh state at the same
        // address with the same prefix, so its first page has the parent's first page's name.
        close_range(3, ~0u, 0);
        posed_pid = parent;
        shm_allocator *shm = pool.shm;
        std::memset(shm, 0, sizeof *shm);
        cs_init(&shm->lock);
        shm->default_page_size = 8192;
        shm->page_align = 4096;
        std::strcpy(shm->name_prefix, prefix.c_str());
        pool.ctx.newest_handle = nullptr;
        errno = 0;
        void *twin = c_shm_request(&pool.ctx, 64, nullptr);
        if (twin) return std::strcmp(static_cast<char *>(twin), "the parent's record") == 0 ? 2 : 3;
        return errno == EEXIST && shm->page_count == 0 ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(mine, "the parent's record");
    EXPECT_TRUE(path_exists(path));
}

TEST(ShmObjectName, WidensEachByteSkipsOneLeadingSlashAndCutsAt255Units) {
    const std::string long_name(300, 'x');
    struct Case {
        std::string page_name;
        std::u16string object_name;
        std::string posix_name;
    };
    const std::vector<Case> cases = {
        {"md_pg_1a_2b_0", u"Global\\md_pg_1a_2b_0", "/Global\\md_pg_1a_2b_0"},
        {"/md_pg_1a_2b_0", u"Global\\md_pg_1a_2b_0", "/Global\\md_pg_1a_2b_0"},
        // only one "/" is skipped; a "/" inside cannot be part of a POSIX name and becomes "_"
        {"//md/x", u"Global\\/md/x", "/Global\\_md_x"},
        // bytes above 0x7f are widened unchanged, not sign-extended
        {"caf\xC3\xA9", u"Global\\caf\u00C3\u00A9", "/Global\\caf\xC3\xA9"},
        {std::string(248, 'y'), u"Global\\" + widen(std::string(248, 'y')), "/Global\\" + std::string(248, 'y')},
        {long_name, u"Global\\" + widen(long_name.substr(0, 248)), "/Global\\" + long_name.substr(0, 248)},
        {"/" + long_name, u"Global\\" + widen(long_name.substr(0, 248)), "/Global\\" + long_name.substr(0, 248)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("page name of " + std::to_string(c.page_name.size()) + " bytes: " + c.page_name.substr(0, 20));
        char16_t object[256];
        std::fill(std::begin(object), std::end(object), u'?');
        c_shm_object_name(c.page_name.c_str(), object);
        EXPECT_TRUE(std::u16string(object) == c.object_name) << "got " << std::u16string(object).size() << " units";
        char posix[300];
        const size_t n = plat_posix_name(object, posix, sizeof posix);
        EXPECT_EQ(std::string(posix), c.posix_name);
        EXPECT_EQ(n, c.posix_name.size());
    }
}

// The platform layer removes the names a process created when that process exits normally, and only those:
// a forked child's exit must neither leave its own pages behind nor take its parent's.
TEST(ShmCleanup, ANormalExitRemovesThePagesThatProcessCreated) {
    ShmPool parent_pool(4096, 4096);
    ASSERT_NE(c_shm_request(&parent_pool.ctx, 64, nullptr), nullptr);
    const std::string parent_path = dev_shm_path(parent_pool.newest_page()->own_name);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        int status = 0;
        {
            ShmPool pool(4096, 4096);
            for (int i = 0; i < 4; ++i)  // two pages
                if (!c_shm_request(&pool.ctx, 1000, nullptr)) status = 2;
            std::string report;
            for (shm_page_ctx *h = pool.ctx.newest_handle; h; h = h->next) {
                const std::string path = dev_shm_path(static_cast<shm_page *>(h->page)->own_name);
                if (!path_exists(path)) status = 3;
                report += path + "\n";
            }
            if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) status = 4;
            close(fds[1]);
        }
        std::exit(status);
    }
    close(fds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> child_paths;
    for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
        child_paths.push_back(report.substr(start, end - start));
    EXPECT_EQ(child_paths.size(), 2u);
    for (const std::string &path : child_paths) {
        EXPECT_FALSE(path_exists(path)) << path;
        shm_unlink(posix_name_of(path).c_str());  // so that a failure here does not litter /dev/shm
    }
    EXPECT_TRUE(path_exists(parent_path));
}

namespace {

// Reads what a child wrote into the pipe until it closes its end.
std::string read_all(int fd) {
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    return text;
}

}  // namespace

// Pages whose creator is gone (killed, crashed or gone without its exit handlers) are removed; the pages of
// live processes, and objects that look like pages by name only, stay.
TEST(ShmCleanup, PagesOfProcessesThatAreGoneAreReclaimedAndNoOthers) {
    ShmPool own_pool(4096, 4096);
    ASSERT_NE(c_shm_request(&own_pool.ctx, 64, nullptr), nullptr);
    const std::string own = dev_shm_path(own_pool.newest_page()->own_name);

    int to_parent[2], release[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        close(to_parent[0]);
        close(release[1]);
        ShmPool pool(4096, 4096);
        if (!c_shm_request(&pool.ctx, 64, nullptr)) _exit(2);
        const std::string path = dev_shm_path(pool.newest_page()->own_name);
        if (write(to_parent[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(3);
        close(to_parent[1]);
        char byte;
        _exit(read(release[0], &byte, 1) < 0 ? 4 : 0);  // waits until the parent lets go
    }
    close(to_parent[1]);
    close(release[0]);
    const std::string live_page = read_all(to_parent[0]);
    close(to_parent[0]);

    int dead_pipe[2];
    ASSERT_EQ(pipe(dead_pipe), 0);
    pid_t dead = -1;
    const int code = in_child([&] {
        close(dead_pipe[0]);
        ShmPool pool(4096, 4096);
        for (int i = 0; i < 4; ++i)  // two pages
            if (!c_shm_request(&pool.ctx, 1000, nullptr)) return 2;
        std::string report;
        for (shm_page_ctx *h = pool.ctx.newest_handle; h; h = h->next)
            report += dev_shm_path(static_cast<shm_page *>(h->page)->own_name) + "\n";
        return write(dead_pipe[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3;
    });
    close(dead_pipe[1]);
    const std::string dead_report = read_all(dead_pipe[0]);
    close(dead_pipe[0]);
    ASSERT_EQ(code, 0);
    std::vector<std::string> dead_pages;
    for (size_t start = 0, end; (end = dead_report.find('\n', start)) != std::string::npos; start = end + 1)
        dead_pages.push_back(dead_report.substr(start, end - start));
    ASSERT_EQ(dead_pages.size(), 2u);
    dead = static_cast<pid_t>(std::stoul(dead_pages[0].substr(dead_pages[0].find("_pg_") + 4), nullptr, 16));

    // Named like a page of the dead process, but not one: another program's object.
    std::ostringstream foreign_name;
    foreign_name << "/Global\\other_program_pg_" << std::hex << dead << "_1_0";
    int fd = shm_open(foreign_name.str().c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);

    for (const std::string &path : dead_pages) EXPECT_TRUE(path_exists(path)) << path;
    EXPECT_GE(c_shm_reclaim_orphans(), 2u);
    for (const std::string &path : dead_pages) EXPECT_FALSE(path_exists(path)) << path;
    EXPECT_TRUE(path_exists(live_page)) << live_page;
    EXPECT_TRUE(path_exists(own));
    EXPECT_TRUE(path_exists("/dev/shm" + foreign_name.str()));

    close(release[1]);  // the live child leaves through _exit, so its page becomes an orphan too
    int status = 0;
    ASSERT_EQ(waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    c_shm_reclaim_orphans();
    EXPECT_FALSE(path_exists(live_page));
    shm_unlink(foreign_name.str().c_str());
}
