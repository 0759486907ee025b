// kelmor.allocator_protocol.c_twoface: three chunk classes, bound by the system only for their sizes and
// (for the first two) their method tables.
#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

using kelmor::TWOFACE_CLASSES;
using kelmor::TWOFACE_SIZES;

static_assert(sizeof(standin::tabled_object<TWOFACE_SIZES[0]>) == TWOFACE_SIZES[0]);
static_assert(sizeof(standin::tabled_object<TWOFACE_SIZES[1]>) == TWOFACE_SIZES[1]);
static_assert(sizeof(standin::plain_object) == TWOFACE_SIZES[2]);

int classes(PyObject *m) {
    return standin::ready_bind_only(m, {
                                           {TWOFACE_CLASSES[0], TWOFACE_SIZES[0], true},
                                           {TWOFACE_CLASSES[1], TWOFACE_SIZES[1], true},
                                           {TWOFACE_CLASSES[2], TWOFACE_SIZES[2], false},
                                       });
}

}  // namespace

KIT_MODULE(c_twoface, nullptr, classes, nullptr, nullptr)
