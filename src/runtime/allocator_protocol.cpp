// Request, free and header lookup of the allocator protocol, with the vigilance checks that abort on misuse.
#include "runtime/allocator_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/poison.h"
#include "runtime/pooled.h"

namespace {

// The protocol header sits directly in front of the payload, so the two convert into each other by
// adding or subtracting this constant. In pooled memory a mem_block precedes the header in turn.
constexpr size_t HEADER = sizeof(allocator_protocol);

// Flushes first because abort need not flush stdio streams, and the diagnosis would be lost if
// stderr were buffered.
[[noreturn]] void die() {
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void die_magic_mismatch(const char *where, uint64_t found) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in %s! Not an ap-allocated pointer!\n", where);
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] Expected: 0x%llx, Got: 0x%llx\n",
                 static_cast<unsigned long long>(AP_MAGIC), static_cast<unsigned long long>(found));
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] This is likely a raw malloc / calloc'd pointer.\n");
    die();
}

void print_already_freed(void *buffer) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] Pointer %p was already freed (dealloc magic: 0x%llx).\n", buffer,
                 static_cast<unsigned long long>(AP_DEALLOC_MAGIC));
}

// Walks the list in link order and skips nodes without a callback. The node after the current one
// must outlive the callback, since its address is already held.
void call_hooks(ap_hook *node, int event, void *buffer) {
    while (node) {
        ap_hook *next = node->next;  // read first: the callback may drop its own node
        if (node->callback) node->callback(event, buffer, node->user_data);
        node = next;
    }
}

// Pure address arithmetic that checks nothing: callers rule out NULL first and test the magic
// before relying on the other fields.
allocator_protocol *header_of(void *buffer) {
    return reinterpret_cast<allocator_protocol *>(static_cast<char *>(buffer) - HEADER);
}

}  // namespace

// Picks the source from the template's flags, shared memory before the heap, then fills in the
// header and returns the address just past it. The new header gets no hooks of its own from the
// template.
void *c_ap_request(size_t size, allocator_protocol *like) {
    // size + 96 must not wrap: a wrapped block would be smaller than the header written into it.
    if (size > SIZE_MAX - HEADER) {
        errno = ENOMEM;
        return nullptr;
    }
    // For a 100-byte request n is 196, which the heap allocator rounds up to a capacity of 200.
    const size_t n = size + HEADER;
    allocator_protocol *header = nullptr;
    if (!like) {
        header = static_cast<allocator_protocol *>(std::calloc(1, n));
    } else if (like->with_shm) {
        critical_section *lock = like->with_lock && like->shm ? &like->shm->lock : nullptr;
        header = static_cast<allocator_protocol *>(c_shm_request(like->shm_ctx, n, lock));
        if (header) {
            // The new header names the same allocator as its template, so the buffer can itself
            // serve as a template later, and c_ap_allocator_protocol_free can find the lock again.
            header->shm = like->shm;
            header->shm_ctx = like->shm_ctx;
            header->with_shm = 1;
        }
    } else if (like->with_freelist) {
        critical_section *lock = like->with_lock && like->heap ? &like->heap->lock : nullptr;
        header = static_cast<allocator_protocol *>(c_heap_request(like->heap, n, lock));
        if (header) {
            header->heap = like->heap;
            header->with_freelist = 1;
        }
    } else {
        header = static_cast<allocator_protocol *>(std::calloc(1, n));
    }
    if (!header) return nullptr;

    header->with_lock = like ? like->with_lock : 0;
    // The caller's size without the header: 100 in the example above, not 196.
    header->request_size = size;
    // Non-zero links would make c_ap_free edit the sibling list of some unrelated buffer, so a
    // block that arrives with any is fatal here.
    if (header->parent_header || header->first_child || header->next_sibling || header->prev_sibling) {
        std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: freshly allocated protocol header is not zeroed!\n");
        die();
    }
    header->ref_count = 1;
    header->magic = AP_MAGIC;
    // The hooks belong to the template and are told about the template's own buffer.
    if (like) call_hooks(like->hooks, AP_EVENT_REQUEST, reinterpret_cast<char *>(like) + HEADER);
    return reinterpret_cast<char *>(header) + HEADER;
}

allocator_protocol *c_ap_protocol_from_ptr(void *buffer) {
    if (!buffer) return nullptr;
    allocator_protocol *header = header_of(buffer);
    uint64_t magic = header->magic;
    if (magic == AP_MAGIC) return header;
    if (magic == AP_DEALLOC_MAGIC) {
        std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n");
        print_already_freed(buffer);
        die();
    }
    die_magic_mismatch("c_ap_protocol_from_ptr", magic);
}

namespace {

// A buffer in a shared page inherited from the process this one was forked from belongs to that process: the
// child neither checks it (the parent may have freed or reused it since) nor writes it nor lists it again.
bool inherited_buffer(const allocator_protocol *header) {
    // The flag means something only behind one of the two known magics. A foreign pointer yields
    // false and goes on to the lookup in c_ap_free, which aborts on it.
    const uint64_t magic = header->magic;
    if ((magic != AP_MAGIC && magic != AP_DEALLOC_MAGIC) || !header->with_shm) return false;
    return c_shm_block_inherited(reinterpret_cast<const mem_block *>(reinterpret_cast<const char *>(header) -
                                                                     sizeof(mem_block)));
}

}  // namespace

// Runs the hooks on the still intact buffer, then checks its state, unlinks it from its owner and
// hands the header on for release. The hooks therefore run even when a later check aborts.
void c_ap_free(void *buffer) {
    if (!buffer) return;
    // Has to come before the lookup: a buffer the parent process has already freed carries the
    // dead magic and would abort the child.
    if (inherited_buffer(header_of(buffer))) return;
    allocator_protocol *header = c_ap_protocol_from_ptr(buffer);
    call_hooks(header->hooks, AP_EVENT_FREE, buffer);

    // A hook may have freed the buffer itself.
    if (header->magic == AP_DEALLOC_MAGIC) {
        std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Double free detected in c_ap_free!\n");
        print_already_freed(buffer);
        die();
    }
    // The magic was valid before the hooks ran; it is read again because they may have changed the
    // header.
    if (header->magic != AP_MAGIC) die_magic_mismatch("c_ap_free", header->magic);
    // A new buffer starts with a count of 1, so the last holder can free it without lowering the
    // count first.
    if (header->ref_count > 1) {
        std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: c_ap_free is not allowed while buffer is shared (ref_count>1)!\n");
        die();
    }
    if (header->first_child) {
        std::fprintf(stderr,
                     "[AP_ALLOC_VIGILANT] ERROR: c_ap_free on a buffer that still owns children! "
                     "Use c_ap_free_owned to free the ownership tree!\n");
        die();
    }

    if (allocator_protocol *owner = header->parent_header) {
        // With children A, B, C, freeing B links A to C and C back to A; freeing A makes B the
        // first child, and B takes over A's empty back link.
        if (owner->first_child == header) {
            owner->first_child = header->next_sibling;
        } else if (header->prev_sibling) {
            header->prev_sibling->next_sibling = header->next_sibling;
        }
        if (header->next_sibling) header->next_sibling->prev_sibling = header->prev_sibling;
        header->parent_header = nullptr;
    }
    header->ref_count = 0;
    c_ap_allocator_protocol_free(header);
}

// Frees the hook nodes, marks the header dead, then either returns plain memory to the C library
// or pushes the pooled block onto its allocator's free list.
void c_ap_allocator_protocol_free(allocator_protocol *header) {
    if (!header) return;
    for (ap_hook *node = header->hooks; node;) {
        ap_hook *next = node->next;
        // The nodes come from malloc whatever memory the buffer itself lives in, so they go back
        // through free, with the successor read beforehand.
        std::free(node);
        node = next;
    }
    // Set before the block is listed, so that a later lookup through a stale pointer to a pooled
    // block finds the dead magic until the block is reused.
    header->magic = AP_DEALLOC_MAGIC;

    if (header->with_shm && header->with_freelist) {
        std::fprintf(stderr,
                     "[c_ap_allocator_protocol_free] ERROR: Protocol cannot have both with_shm and with_freelist "
                     "set to true!\n");
        die();
    }
    if (!header->with_shm && !header->with_freelist) {
        std::free(header);
        return;
    }

    // Steps back over the mem_block that the pooled allocators place before the header. This is
    // valid only past the plain-memory return above, as calloc'd buffers have no such block.
    auto *block = reinterpret_cast<mem_block *>(reinterpret_cast<char *>(header) - sizeof(mem_block));
    critical_section *lock = nullptr;
    mem_block **free_heads = nullptr;
    if (header->with_shm) {
        auto *page = static_cast<shm_page *>(block->page);
        // Without a page or its allocator there is no free list to return to: errno is set and the
        // block stays unlisted.
        if (!page || !page->allocator) {
            errno = EINVAL;
            return;
        }
        if (header->with_lock && header->shm) lock = &header->shm->lock;
        free_heads = page->allocator->free_heads;
    } else {
        auto *page = static_cast<heap_page *>(block->page);
        if (!page || !page->allocator) {
            errno = EINVAL;
            return;
        }
        if (header->with_lock && header->heap) lock = &header->heap->lock;
        free_heads = page->allocator->free_heads;
    }
    // The payload is poisoned while the block is still ours alone; the headers stay readable for the checks.
    if (block->capacity > HEADER) pooled::poison(reinterpret_cast<char *>(header) + HEADER, block->capacity - HEADER);
    // The free lists are shared by all users of the allocator, so the push happens under its lock
    // when the header asks for locking. The block must not be touched after the push, as another
    // thread may take it at once.
    if (lock) cs_enter(lock);
    c_pooled_return_block(block, free_heads);
    if (lock) cs_leave(lock);
}
