// msgbus.capi.c_busdriver: the driver's default engine. `MSGBUS` is an EventEngineEx of this module (an
// EventEngine of c_busloop with nothing added) and `C_MSGBUS` its C engine; EventHookMap is bound by the
// system for its size only.
#include "interfaces/msgbus.h"
#include "standin/standin.h"

namespace {

using namespace msgbus;

static_assert(sizeof(standin::tabled_object<EVENT_HOOK_MAP_SIZE>) == EVENT_HOOK_MAP_SIZE);
static_assert(DRIVER_ENGINE_EX_SIZE == sizeof(event_engine_object));

evt_engine *C_MSGBUS;
PyObject *MSGBUS;
const standin::object_export MSGBUS_EXPORT{"MSGBUS", &MSGBUS};
PyTypeObject *BASE_ENGINE_TYPE;
PyTypeObject *ENGINE_EX_TYPE;

int exports(PyObject *m) {
    if (kit::export_variable(m, "C_MSGBUS", &C_MSGBUS, ENGINE_T) < 0) return -1;
    return standin::export_objects(m, {MSGBUS_EXPORT}, busdriver_engine_ex_t());
}

// The engine class derives from c_busloop's, so that class is bound before this module's own are readied.
int classes(PyObject *m) {
    if (kit::bind_classes({{BUSLOOP, "EventEngine", EVENT_ENGINE_SIZE, &BASE_ENGINE_TYPE}}) < 0) return -1;
    if (standin::ready_bind_only(m, {{"EventHookMap", EVENT_HOOK_MAP_SIZE, true}}) < 0) return -1;
    ENGINE_EX_TYPE = standin::ready_roomy_subclass(m, "EventEngineEx", DRIVER_ENGINE_EX_SIZE, BASE_ENGINE_TYPE);
    return ENGINE_EX_TYPE ? 0 : -1;
}

int code(PyObject *m) {
    PyObject *engine = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(ENGINE_EX_TYPE));
    if (standin::set_object(m, MSGBUS_EXPORT, engine) < 0) return -1;
    C_MSGBUS = reinterpret_cast<event_engine_object *>(engine)->c_engine;
    return standin::set_address(m, "C_MSGBUS", C_MSGBUS);
}

}  // namespace

KIT_MODULE(c_busdriver, exports, classes, nullptr, code)
