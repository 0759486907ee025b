// Declarations shared by the source files of the market data core module.
#pragma once

#include "interfaces/bindings.h"
#include "interfaces/feedcore.h"
#include "interfaces/tradehours.h"

namespace feedcore {

// This module's classes, ready once the classes step has run.
inline PyTypeObject *MARKET_DATA_TYPE;
inline PyTypeObject *FILTER_MODE_TYPE;
inline PyTypeObject *BOOK_CONFIG_CONTEXT_TYPE;

// The 128-bit limits bound from kelmor.backports.pylong: each variable holds a Python int.
inline PyObject **INT128_MAX;
inline PyObject **INT128_MIN;
inline PyObject **UINT128_MAX;

// market_data.cpp: the from-header slots, record creation and decoding, and the MarketData class.
inline c_from_header_func bar_from_header;
inline c_from_header_func instruction_from_header;
inline c_from_header_func internal_from_header;
inline c_from_header_func order_from_header;
inline c_from_header_func report_from_header;
inline c_from_header_func tick_from_header;
inline c_from_header_func tick_lite_from_header;
inline c_from_header_func transaction_from_header;
inline tradehours::unix_to_datetime_func unix_to_datetime;

md_variant *c_init_buffer(md_data_type dtype, const char *ticker, double timestamp);
const md_variant *c_deserialize_buffer(const char *data);
int ready_market_data(PyObject *module);

// book_config.cpp: the book depth, its contexts and the configuration table.
inline size_t MD_CFG_BOOK_SIZE;
inline PyObject *MD_BOOK5;
inline PyObject *MD_BOOK10;
inline PyObject *MD_BOOK20;
int ready_book_config(PyObject *module);
int book_contexts_code(PyObject *module);  // the depth's start value and the three ready-made contexts
int config_code(PyObject *module);         // CONFIG, RUNTIME_MD_CONFIG and the unpickling function

// identifiers.cpp: conversions between identifier buffers and Python values. The encoders report failure by
// leaving an exception set (with a traceback entry naming the function); the decoders return NULL.
void c_set_id(md_id *id, PyObject *value);
PyObject *c_get_id(const md_id *id);
void c_set_long_id(long_md_id *id, PyObject *value);
PyObject *c_get_long_id(const long_md_id *id);
// Called by the module code once `uuid` is imported: notes the standard uuid.UUID so that identifiers of its
// objects convert without running its Python code. Returns 0, or -1 with an error set.
int capture_standard_uuid(PyObject *uuid_module);

// filter_mode.cpp: readies the FilterMode class (table, pickling refusal, module attribute) during the
// classes step, and creates its class constants during the module code. Both return 0 or -1 with an error.
int ready_filter_mode(PyObject *module);
int filter_mode_code(PyObject *module);

}  // namespace feedcore
