// kelmor.bytemap.c_keymap: the byte-map classes, bound by the system only for their sizes and method tables,
// and the NO_DEFAULT sentinel. The maps themselves are the runtime's (runtime/keymap.h).
#include "interfaces/msgbus.h"
#include "standin/standin.h"

namespace {

using namespace msgbus;

static_assert(sizeof(standin::tabled_object<BYTEMAP_SIZE>) == BYTEMAP_SIZE);
static_assert(sizeof(standin::tabled_object<BOUND_BYTEMAP_BASE_SIZE>) == BOUND_BYTEMAP_BASE_SIZE);
static_assert(sizeof(standin::tabled_object<BOUND_BYTEMAP_SIZE>) == BOUND_BYTEMAP_SIZE);
static_assert(sizeof(standin::tabled_object<BOUND_BYTESET_SIZE>) == BOUND_BYTESET_SIZE);
static_assert(sizeof(standin::tabled_object<BYTEMAP_TOOLKIT_SIZE>) == BYTEMAP_TOOLKIT_SIZE);

PyObject *NO_DEFAULT;
const standin::object_export NO_DEFAULT_EXPORT{"NO_DEFAULT", &NO_DEFAULT};

int exports(PyObject *m) { return standin::export_objects(m, {NO_DEFAULT_EXPORT}, PYOBJECT_T); }

int classes(PyObject *m) {
    return standin::ready_bind_only(m, {
                                           {"_ByteMapBase", BYTEMAP_SIZE, true},
                                           {"ByteMapEx", BYTEMAP_SIZE, true},
                                           {"ByteMapExDouble", BYTEMAP_SIZE, true},
                                           {"ByteMap", BYTEMAP_SIZE, true},
                                           {"_BoundByteMapBase", BOUND_BYTEMAP_BASE_SIZE, true},
                                           {"BoundByteMapEx", BOUND_BYTEMAP_BASE_SIZE, true},
                                           {"BoundByteMapExDouble", BOUND_BYTEMAP_SIZE, true},
                                           {"BoundByteMap", BOUND_BYTEMAP_SIZE, true},
                                           {"BoundByteSet", BOUND_BYTESET_SIZE, true},
                                           {"ByteMapPerformanceTestToolkit", BYTEMAP_TOOLKIT_SIZE, true},
                                       });
}

// A plain, unique object: "no default given" must be told apart from every value a caller could pass.
int code(PyObject *m) {
    return standin::set_object(m, NO_DEFAULT_EXPORT, PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
}

}  // namespace

KIT_MODULE(c_keymap, exports, classes, nullptr, code)
