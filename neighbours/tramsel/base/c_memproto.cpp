// tramsel.base.c_memproto: the package's allocator templates (MD_*), the settings that pick the default
// one, and MDConfigContext, whose objects switch those settings inside a `with` block. Every record the
// system creates follows MD_DEFAULT_ALLOCATOR; the string pools live on MD_SHM_ALLOCATOR and
// MD_HEAP_ALLOCATOR.
#include "standin/allocator_switch.h"

namespace {

using standin::SWITCH;

static_assert(sizeof(standin::config_context) == memproto::MD_CONFIG_CONTEXT_SIZE);

PyTypeObject *CONTEXT_TYPE;

PyObject *default_allocator(PyObject *, PyObject *) { return PyLong_FromVoidPtr(SWITCH.default_template); }

PyMethodDef module_functions[] = {
    {"default_allocator", default_allocator, METH_NOARGS, "Address of the template that new records follow now."},
    {nullptr, nullptr, 0, nullptr},
};

int exports(PyObject *m) {
    standin::name_switch("MD_", true);
    standin::allocator_settings &s = SWITCH.current;
    if (standin::export_templates(m) < 0 ||
        kit::export_variable(m, "MD_CFG_FREELIST", &s.freelist, memproto::BOOL_T) < 0 ||
        kit::export_variable(m, "MD_CFG_LOCKED", &s.locked, memproto::BOOL_T) < 0 ||
        kit::export_variable(m, "MD_CFG_SHARED", &s.shared, memproto::BOOL_T) < 0 ||
        kit::export_variable(m, "HEAP_ALLOCATOR", &SWITCH.pooled_heap, kelmor::HEAP_ALLOCATOR_T) < 0 ||
        kit::export_variable(m, "SHM_ALLOCATOR", &SWITCH.pooled_shm, kelmor::SHM_CTX_T) < 0)
        return -1;
    return standin::export_contexts(m, memproto::md_config_context_t());
}

int classes(PyObject *m) {
    CONTEXT_TYPE = standin::ready_context_class(m, "MDConfigContext");
    return CONTEXT_TYPE ? 0 : -1;
}

int bind(PyObject *) { return standin::bind_allocators(); }

int code(PyObject *m) {
    if (PyModule_AddFunctions(m, module_functions) < 0 || standin::start_switch(m, CONTEXT_TYPE) < 0 ||
        standin::set_address(m, "HEAP_ALLOCATOR", SWITCH.pooled_heap) < 0)
        return -1;
    return standin::set_address(m, "SHM_ALLOCATOR", SWITCH.pooled_shm);
}

}  // namespace

KIT_MODULE(c_memproto, exports, classes, bind, code)
