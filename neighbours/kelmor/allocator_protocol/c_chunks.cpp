// kelmor.allocator_protocol.c_chunks: MemoryBlock, bound by the system only for its size and method table.
#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

static_assert(sizeof(standin::tabled_object<kelmor::MEMORY_BLOCK_SIZE>) == kelmor::MEMORY_BLOCK_SIZE);

int classes(PyObject *m) {
    return standin::ready_bind_only(m, {{"MemoryBlock", kelmor::MEMORY_BLOCK_SIZE, true}});
}

}  // namespace

KIT_MODULE(c_chunks, nullptr, classes, nullptr, nullptr)
