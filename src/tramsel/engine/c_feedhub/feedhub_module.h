// Declarations shared by the source files of the market data service module: the object layouts of
// MonitorManager and MarketDataService, their C-level method tables and what the start-up binds.
#pragma once

#include "interfaces/record_class.h"

namespace feedhub {

using record_class::market_data;

inline constexpr const char *MODULE = TRAMSEL_MODULE_NAME;

// ---- MonitorManager ----

struct monitor_manager;

// Entries that return nothing report failure by leaving a Python error set. `dispatch` non-zero lets a
// Python subclass's override of the method of the same name run instead of the body.
struct monitor_manager_vtable {
    void (*feed_monitor)(monitor_manager *self, PyObject *monitor_id, PyObject *market_data, int dispatch);
    void (*c_on_market_data)(monitor_manager *self, md_variant *record);
    void (*on_market_data)(monitor_manager *self, PyObject *market_data, int dispatch);
    void (*add_monitor)(monitor_manager *self, PyObject *monitor, int dispatch);
    void (*pop_monitor)(monitor_manager *self, PyObject *monitor_id, int dispatch);
    void (*clear_monitors)(monitor_manager *self, int dispatch);
    void (*start)(monitor_manager *self, int dispatch);
    void (*stop)(monitor_manager *self, int dispatch);
    void (*clear)(monitor_manager *self, int dispatch);
    PyObject *(*get_values)(monitor_manager *self, int dispatch);  // new dict (or None), NULL on failure
};
static_assert(sizeof(monitor_manager_vtable) == 10 * sizeof(void *));

struct monitor_manager {
    PyObject_HEAD
    monitor_manager_vtable *vtab;
    PyObject *monitor;  // dict: monitor id -> monitor, in feeding order; None once the collector cleared it
};
static_assert(sizeof(monitor_manager) == 32);
static_assert(offsetof(monitor_manager, vtab) == 16 && offsetof(monitor_manager, monitor) == 24);

// ---- MarketDataService ----

struct mds_subscription {
    char *ticker;  // the service's own copy
    double timestamp;
    double market_price;
    size_t n_updates;
    uint8_t has_transaction;
    uint8_t has_order;
    uint8_t has_tick_lite;
    uint8_t has_tick;
    uint8_t has_bar;
};
static_assert(sizeof(mds_subscription) == 40);
static_assert(offsetof(mds_subscription, ticker) == 0 && offsetof(mds_subscription, timestamp) == 8);
static_assert(offsetof(mds_subscription, market_price) == 16 && offsetof(mds_subscription, n_updates) == 24);
static_assert(offsetof(mds_subscription, has_transaction) == 32 && offsetof(mds_subscription, has_order) == 33);
static_assert(offsetof(mds_subscription, has_tick_lite) == 34 && offsetof(mds_subscription, has_tick) == 35);
static_assert(offsetof(mds_subscription, has_bar) == 36);

struct market_data_service;

// The optional arguments of pop_monitor: monitor, monitor_id, monitor_name (borrowed; absent ones are None).
using pop_options = kit::optional_args<PyObject *, PyObject *, PyObject *>;

struct market_data_service_vtable {
    void (*c_subscription_buffer_extend)(market_data_service *self);
    void (*c_update_subscription)(market_data_service *self, const md_variant *record);
    void (*c_on_internal_data)(market_data_service *self, const md_variant *record);
    void (*c_on_market_data)(market_data_service *self, const md_variant *record);
    void (*on_internal_data)(market_data_service *self, PyObject *internal_data, int dispatch);
    void (*on_market_data)(market_data_service *self, PyObject *market_data, int dispatch);
    double (*get_market_price)(market_data_service *self, PyObject *ticker, int dispatch);  // error: -1 and set
    void (*set_manager)(market_data_service *self, PyObject *manager, int dispatch);
    void (*add_monitor)(market_data_service *self, PyObject *monitor, int dispatch);
    void (*pop_monitor)(market_data_service *self, int dispatch, pop_options *opt);
    void (*clear)(market_data_service *self, int dispatch);
};
static_assert(sizeof(market_data_service_vtable) == 11 * sizeof(void *));

// A known ticker pointer and the str the service keys it by: records carry interned tickers, so the
// pointer finds a known ticker without building a str for it. While `subscriptions` has not changed since
// the stamp, the key still maps to `index` and the dictionary need not be asked.
struct ticker_slot {
    const char *pointer;
    const char *text;  // the key's own UTF-8, checked against the record's text on every hit
    PyObject *key;     // strong reference
    size_t index;      // what subscriptions[key] held at the stamp
    uint64_t stamp;    // kit::dict_stamp of subscriptions when `index` was read; 0: not read yet
};

struct market_data_service {
    PyObject_HEAD
    market_data_service_vtable *vtab;
    size_t subscription_capacity;
    PyObject *subscriptions;  // dict: ticker -> index into subscription_buffer
    mds_subscription *subscription_buffer;
    PyObject *profile;  // ExchangeProfile
    double timestamp;
    size_t n_subscribed;
    PyObject *monitor;          // dict: monitor id -> monitor
    PyObject *monitor_manager;  // MonitorManager
    // Private to this module, after the published fields.
    vectorcallfunc vectorcall;
    ticker_slot *ticker_cache;
    size_t ticker_cache_mask;  // capacity - 1; the capacity is a power of two, 0 without a cache
    size_t ticker_cache_used;
};
static_assert(offsetof(market_data_service, vtab) == 16);
static_assert(offsetof(market_data_service, subscription_capacity) == 24);
static_assert(offsetof(market_data_service, subscriptions) == 32);
static_assert(offsetof(market_data_service, subscription_buffer) == 40);
static_assert(offsetof(market_data_service, profile) == 48);
static_assert(offsetof(market_data_service, timestamp) == 56);
static_assert(offsetof(market_data_service, n_subscribed) == 64);
static_assert(offsetof(market_data_service, monitor) == 72);
static_assert(offsetof(market_data_service, monitor_manager) == 80);
static_assert(offsetof(market_data_service, vectorcall) == 88);
static_assert(sizeof(market_data_service) == 120);

// ---- what the start-up makes and binds ----

inline PyTypeObject *MONITOR_MANAGER_TYPE;
inline PyTypeObject *MARKET_DATA_SERVICE_TYPE;
inline PyTypeObject *INTERNAL_DATA_TYPE;
inline record_class::market_data_vtable *INTERNAL_DATA_VTABLE;
inline PyObject *MDS;  // the process-wide service; None until the start-up creates it

// monitor_manager.cpp
int ready_monitor_manager(PyObject *module);
extern monitor_manager_vtable MONITOR_MANAGER_VTABLE;
// Feeds `market_data` (a record object or None) to every enabled monitor of `self`; -1 with an error set.
int feed_all(monitor_manager *self, PyObject *market_data);

// service.cpp
int ready_market_data_service(PyObject *module);

// monitor.cpp: the abstract MarketDataMonitor class, made during the module code.
int make_market_data_monitor(PyObject *module);

// module.cpp
// The module global `name` (borrowed), looked up at each use; NULL with NameError when it is missing.
PyObject *module_global(kit::name &name);
// LOGGER.<level>(text) with the module's current LOGGER; -1 with an error set.
int log_line(kit::name &level, PyObject *text);
extern kit::name NAME_INFO;
extern kit::name NAME_ERROR;

using kit::as_cfunction;
using kit::raise_none_attribute;

// When dispatch is asked for and a Python subclass of `base` overrides `name`, calls the override with `args`
// and stores its result. Returns 1 when an override ran, 0 when there is none, -1 with an error set.
inline int run_override(PyObject *self, PyTypeObject *base, int dispatch, kit::name &name, PyCFunction own,
                        std::initializer_list<PyObject *> args, kit::ref *result = nullptr) {
    if (!dispatch) return 0;
    kit::ref override = kit::ref::steal(kit::find_override(self, base, name, own));
    if (!override) return PyErr_Occurred() ? -1 : 0;
    kit::ref done = kit::ref::steal(PyObject_Vectorcall(override.get(), args.begin(), args.size(), nullptr));
    if (!done) return -1;
    if (result) *result = std::move(done);
    return 1;
}

}  // namespace feedhub
