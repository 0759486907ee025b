// kelmor.backports.pylong: the 128-bit integer limits as Python ints, at C level and as module attributes.
#include "interfaces/kelmor.h"
#include "standin/standin.h"

namespace {

PyObject *INT128_MAX;
PyObject *INT128_MIN;
PyObject *UINT128_MAX;

struct limit {
    standin::object_export where;
    const char *hex;  // the value in base 16, sign included
};

const limit LIMITS[] = {
    {{"_INT128_MAX", &INT128_MAX}, "7fffffffffffffffffffffffffffffff"},
    {{"_INT128_MIN", &INT128_MIN}, "-80000000000000000000000000000000"},
    {{"_UINT128_MAX", &UINT128_MAX}, "ffffffffffffffffffffffffffffffff"},
};

int exports(PyObject *m) {
    return standin::export_objects(m, {LIMITS[0].where, LIMITS[1].where, LIMITS[2].where}, kelmor::PYOBJECT_T);
}

int code(PyObject *m) {
    for (const limit &l : LIMITS)
        if (standin::set_object(m, l.where, PyLong_FromString(l.hex, nullptr, 16)) < 0) return -1;
    return 0;
}

}  // namespace

KIT_MODULE(pylong, exports, nullptr, nullptr, code)
