// The market data core as other modules bind it: the MarketData object and method table, the from-header
// function type, FilterMode's layout, and the C type strings of the core's exports.
#pragma once

#include "kit/kit.h"
#include "records/records.h"

namespace feedcore {

inline constexpr const char *MODULE = "tramsel.base.c_feedcore.c_feedcore";

// Turns a record into a new Python object of its class; `owner` non-zero makes the object free the record
// and, for a tick, its two books (every owned tick record comes with books of its own: decoded or copied).
using c_from_header_func = PyObject *(*)(md_variant *record, int owner);
using owner_option = kit::optional_args<int32_t>;

struct market_data;
struct market_data_vtable {
    PyObject *(*c_from_header)(md_variant *record, owner_option *opt);
    size_t (*c_get_size)(market_data *self);
    PyObject *(*c_dtype_name)(market_data *self);
    size_t (*c_serialize)(market_data *self, char *out);
    md_variant *(*c_from_bytes)(PyObject *data);
};

struct market_data {
    PyObject_HEAD
    market_data_vtable *vtab;
    PyObject *dict;
    uintptr_t data_addr;
    int32_t owner;
    int32_t lent;  // in the padding before `header`: non-zero while a tick is lent out for one call (the lending
                   // rule, record_class.h)
    md_variant *header;
};
static_assert(sizeof(market_data) == 56);
static_assert(offsetof(market_data, vtab) == 16 && offsetof(market_data, dict) == 24);
static_assert(offsetof(market_data, data_addr) == 32 && offsetof(market_data, owner) == 40);
static_assert(offsetof(market_data, lent) == 44 && offsetof(market_data, header) == 48);

using md_filter_flag = int32_t;

struct filter_mode;
// Entries 4 to 8 run a Python subclass's override of the method of the same name first when `dispatch` is
// non-zero. Entries 4 to 6 return a truth value (0 or 1) or -1 with an error set; 7 and 8 report failure by
// leaving an error set. Entry 6 takes NULL (or None) for no record and then gives 0.
struct filter_mode_vtable {
    int (*c_mask_data)(const md_variant *record, md_filter_flag flags);
    void (*c_add_flags)(filter_mode *self, md_filter_flag flags);
    void (*c_remove_flags)(filter_mode *self, md_filter_flag flags);
    PyObject *(*c_get_flags)(filter_mode *self);
    int (*enable_flags)(filter_mode *self, md_filter_flag flag_to_enable, int dispatch);
    int (*disable_flag)(filter_mode *self, md_filter_flag flag_to_disable, int dispatch);
    int (*mask_data)(filter_mode *self, market_data *md, int dispatch);
    void (*freeze)(filter_mode *self, int dispatch);
    void (*unfreeze)(filter_mode *self, int dispatch);
};

struct filter_mode {
    PyObject_HEAD
    filter_mode_vtable *vtab;
    md_filter_flag value;
    int32_t frozen;
};
static_assert(sizeof(filter_mode) == 32);

inline constexpr Py_ssize_t MARKET_DATA_SIZE = 56;
inline constexpr Py_ssize_t FILTER_MODE_SIZE = 32;
inline constexpr Py_ssize_t BOOK_CONFIG_CONTEXT_SIZE = 40;

// C type and signature strings of the exports.
inline const char *from_header_func_t() { return kit::mangled_type(MODULE, "c_from_header_func"); }
inline const char *book_config_context_t() { return kit::mangled_object(MODULE, "BookConfigContext"); }
inline constexpr const char *BOOK_SIZE_T = "size_t";
inline constexpr const char *GET_LONG_ID_SIG = "PyObject *(long_md_id const *)";
inline constexpr const char *GET_ID_SIG = "PyObject *(md_id const *)";
inline constexpr const char *INIT_BUFFER_SIG = "md_variant *(md_data_type, char const *, double)";
inline constexpr const char *DESERIALIZE_SIG = "md_variant const *(char const *)";
inline constexpr const char *SET_LONG_ID_SIG = "void (long_md_id *, PyObject *)";
inline constexpr const char *SET_ID_SIG = "void (md_id *, PyObject *)";

}  // namespace feedcore
