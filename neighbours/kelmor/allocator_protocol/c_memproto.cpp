// kelmor.allocator_protocol.c_memproto: the library's allocator templates (AP_*), the context class whose
// objects switch its default template, and AllocatorProtocol, which the system binds for its size.
#include "standin/allocator_switch.h"

namespace {

static_assert(sizeof(standin::config_context) == kelmor::ALLOCATOR_CONFIG_CONTEXT_SIZE);
static_assert(sizeof(standin::tabled_object<kelmor::ALLOCATOR_PROTOCOL_SIZE>) == kelmor::ALLOCATOR_PROTOCOL_SIZE);

PyTypeObject *CONTEXT_TYPE;

int exports(PyObject *m) {
    standin::name_switch("AP_", false);
    if (standin::export_templates(m) < 0) return -1;
    return standin::export_contexts(m, kelmor::allocator_config_context_t());
}

int classes(PyObject *m) {
    CONTEXT_TYPE = standin::ready_context_class(m, "AllocatorConfigContext");
    if (!CONTEXT_TYPE) return -1;
    return standin::ready_bind_only(m, {{"AllocatorProtocol", kelmor::ALLOCATOR_PROTOCOL_SIZE, true}});
}

int bind(PyObject *) { return standin::bind_allocators(); }

int code(PyObject *m) { return standin::start_switch(m, CONTEXT_TYPE); }

}  // namespace

KIT_MODULE(c_memproto, exports, classes, bind, code)
