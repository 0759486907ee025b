// MarketDataService: the per-ticker subscription table, the service time, routing of records to the monitor
// manager, and the class's Python face.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "feedhub_module.h"

#include <structmember.h>

namespace feedhub {
namespace {

constexpr size_t FIRST_CAPACITY = 65535;

kit::name ON_INTERNAL_DATA{"on_internal_data"};
kit::name ON_MARKET_DATA{"on_market_data"};
kit::name GET_MARKET_PRICE{"get_market_price"};
kit::name SET_MANAGER{"set_manager"};
kit::name ADD_MONITOR{"add_monitor"};
kit::name POP_MONITOR{"pop_monitor"};
kit::name CLEAR{"clear"};
kit::name MONITOR_ID{"monitor_id"};
kit::name NAME{"name"};
kit::name DATE{"date"};

market_data_service *mds(PyObject *obj) { return reinterpret_cast<market_data_service *>(obj); }
PyObject *obj(market_data_service *self) { return reinterpret_cast<PyObject *>(self); }

// The manager, or NULL with the error None gives (the collector replaced it).
monitor_manager *manager_of(market_data_service *self, const char *attr) {
    PyObject *manager = self->monitor_manager;
    if (KIT_LIKELY(PyObject_TypeCheck(manager, MONITOR_MANAGER_TYPE)))
        return reinterpret_cast<monitor_manager *>(manager);
    raise_none_attribute(attr);
    return nullptr;
}

// ---- the ticker cache ----

size_t slot_of(const char *pointer, size_t mask) {
    // Interned strings are at least 8-byte aligned: drop the low bits, then mix.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(pointer) >> 3) * 0x9E3779B97F4A7C15ull >> 17) & mask;
}

// Tickers are short: a loop in place beats a call into the C library here.
inline bool same_text(const char *a, const char *b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (!*a) return true;
    }
}

// The cache slot of the record's ticker when the pointer is known and its text still matches, else NULL.
// Valid until Python code runs or the cache changes.
ticker_slot *cached_slot(const market_data_service *self, const char *ticker) {
    if (!self->ticker_cache) return nullptr;
    for (size_t i = slot_of(ticker, self->ticker_cache_mask);; i = (i + 1) & self->ticker_cache_mask) {
        ticker_slot &slot = self->ticker_cache[i];
        if (slot.pointer == ticker) return same_text(slot.text, ticker) ? &slot : nullptr;
        if (!slot.pointer) return nullptr;
    }
}

void drop_ticker_cache(market_data_service *self) {
    ticker_slot *cache = std::exchange(self->ticker_cache, nullptr);
    const size_t capacity = cache ? self->ticker_cache_mask + 1 : 0;
    self->ticker_cache_mask = 0;
    self->ticker_cache_used = 0;
    for (size_t i = 0; i < capacity; ++i) Py_XDECREF(cache[i].key);
    PyMem_Free(cache);
}

// Remembers `key` for the pointer `ticker`; a cache that cannot grow is simply not used for it. Pointers of
// tickers that are not interned (each record its own copy) would make the cache grow without end: past a
// bound set by the number of subscriptions it starts again.
void remember_ticker(market_data_service *self, const char *ticker, PyObject *key) {
    const char *text = PyUnicode_AsUTF8(key);
    if (!text) {
        PyErr_Clear();
        return;
    }
    if (self->ticker_cache_used >= 4 * self->n_subscribed + 1024) drop_ticker_cache(self);
    size_t capacity = self->ticker_cache ? self->ticker_cache_mask + 1 : 0;
    if (2 * (self->ticker_cache_used + 1) > capacity) {
        const size_t grown = capacity ? 2 * capacity : 256;
        auto *fresh = static_cast<ticker_slot *>(PyMem_Calloc(grown, sizeof(ticker_slot)));
        if (!fresh) return;
        for (size_t i = 0; i < capacity; ++i) {
            const ticker_slot &old = self->ticker_cache[i];
            if (!old.pointer) continue;
            size_t j = slot_of(old.pointer, grown - 1);
            while (fresh[j].pointer) j = (j + 1) & (grown - 1);
            fresh[j] = old;
        }
        PyMem_Free(self->ticker_cache);
        self->ticker_cache = fresh;
        self->ticker_cache_mask = grown - 1;
    }
    size_t i = slot_of(ticker, self->ticker_cache_mask);
    while (self->ticker_cache[i].pointer && self->ticker_cache[i].pointer != ticker)
        i = (i + 1) & self->ticker_cache_mask;
    ticker_slot &slot = self->ticker_cache[i];
    if (!slot.pointer) ++self->ticker_cache_used;
    slot.pointer = ticker;
    slot.text = text;
    slot.stamp = 0;
    Py_XSETREF(slot.key, Py_NewRef(key));
}

// ---- subscriptions ----

KIT_NOINLINE void raise_bad_index(PyObject *ticker, PyObject *index) {
    PyErr_Format(PyExc_RuntimeError, "subscriptions[%R] holds %R, which is not the index of a subscription entry",
                 ticker, index);
}

// The entry that `subscriptions` gives for `key` (an index checked against the entries in use: the dict is
// open to Python), NULL when the ticker has none, NULL with an error set on failure.
mds_subscription *entry_of(market_data_service *self, PyObject *key) {
    if (KIT_UNLIKELY(!PyDict_Check(self->subscriptions))) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    PyObject *index = PyDict_GetItemWithError(self->subscriptions, key);
    if (!index) return nullptr;
    size_t i = PyLong_Check(index) ? PyLong_AsSize_t(index) : static_cast<size_t>(-1);
    if (KIT_UNLIKELY(i >= self->n_subscribed)) {  // negative or not an int: (size_t)-1
        PyErr_Clear();
        kit::ref hold = kit::ref::borrow(index);
        raise_bad_index(key, index);
        return nullptr;
    }
    return &self->subscription_buffer[i];
}

void c_subscription_buffer_extend(market_data_service *self) {
    const size_t capacity = self->subscription_capacity ? 2 * self->subscription_capacity : FIRST_CAPACITY;
    auto *buffer = static_cast<mds_subscription *>(std::calloc(capacity, sizeof(mds_subscription)));
    if (!buffer) {
        PyErr_SetString(PyExc_MemoryError, "Failed to extend mds_subscription buffer");
        return;
    }
    if (self->subscription_buffer) {
        std::memcpy(buffer, self->subscription_buffer, self->subscription_capacity * sizeof(mds_subscription));
        std::free(self->subscription_buffer);
    }
    self->subscription_buffer = buffer;
    self->subscription_capacity = capacity;
}

// Removes `key` from `subscriptions` again, keeping the error that made the caller give up. The key may be
// gone already (the logger can remove it); a failure of the removal itself (a key's __eq__ that raises) is
// not the caller's error and goes to the unraisable hook, so that it is not lost.
void forget_subscription(market_data_service *self, PyObject *key) {
    kit::saved_error pending;
    PyObject *subscriptions = self->subscriptions;
    if (!PyDict_Check(subscriptions)) return;
    kit::ref hold = kit::ref::borrow(subscriptions);
    const int present = PyDict_Contains(subscriptions, key);
    if (present == 0 || (present > 0 && PyDict_DelItem(subscriptions, key) == 0)) return;
    kit::ref where;
    {
        kit::saved_error removal;  // set aside while the text for the hook is made
        where = kit::ref::steal(PyUnicode_FromFormat("removing the subscription of %R", key));
        if (!where) PyErr_Clear();
    }
    PyErr_WriteUnraisable(where ? where.get() : obj(self));
}

// Takes back the entry just appended at `index` (its ticker copy `copy`) when it is still the last one; true
// when it did.
bool take_back(market_data_service *self, size_t index, char *copy) {
    if (self->n_subscribed != index + 1 || self->subscription_buffer[index].ticker != copy) return false;
    std::free(copy);
    std::memset(&self->subscription_buffer[index], 0, sizeof(mds_subscription));
    self->n_subscribed = index;
    return true;
}

// "MDS confirmed [<ticker>] <<class name>> subscribed!"
int log_subscribed(PyObject *key, int32_t dtype) {
    const char *class_name = c_md_dtype_name(static_cast<uint32_t>(dtype));
    kit::ref text = kit::ref::steal(
        class_name ? PyUnicode_FromFormat("MDS confirmed [%U] <%s> subscribed!", key, class_name)
                   : PyUnicode_FromFormat("MDS confirmed [%U] <Unknown dtype %d> subscribed!", key, dtype));
    return text ? log_line(NAME_INFO, text.get()) : -1;
}

// A new ticker's entry: appended at index n_subscribed; NULL with an error set on failure.
//
// The entry is whole and counted before the log line runs: the logger runs Python code, which may let another
// thread subscribe its own ticker meanwhile, and that one must find the next index free, not this one. A failed
// log line takes the entry back while nothing was appended behind it, so that an index is never left unused
// when it can be avoided; once another ticker follows, the entry stays (the ticker is subscribed, only its line
// is missing) and the error still goes to the caller.
mds_subscription *subscribe(market_data_service *self, PyObject *key, const char *ticker, int32_t dtype) {
    const size_t index = self->n_subscribed;
    if (index >= self->subscription_capacity) {
        c_subscription_buffer_extend(self);
        if (PyErr_Occurred()) return nullptr;
    }
    kit::ref value = kit::ref::steal(PyLong_FromSize_t(index));
    if (!value || !PyDict_Check(self->subscriptions)) {
        if (value) PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        return nullptr;
    }
    char *copy = strdup(ticker);
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Making the index may have run Python code (a collection's finalizers) that used the service.
    if (self->n_subscribed != index || index >= self->subscription_capacity) {
        std::free(copy);
        PyErr_Format(PyExc_RuntimeError, "the subscription table changed while %R was being subscribed", key);
        return nullptr;
    }
    std::memset(&self->subscription_buffer[index], 0, sizeof(mds_subscription));
    self->subscription_buffer[index].ticker = copy;
    self->n_subscribed = index + 1;
    if (PyDict_SetItem(self->subscriptions, key, value.get()) < 0) {
        take_back(self, index, copy);
        return nullptr;
    }
    if (log_subscribed(key, dtype) < 0) {
        if (take_back(self, index, copy)) forget_subscription(self, key);
        return nullptr;
    }
    // The logger may also have cleared the table, or grown it (the array moved).
    if (index >= self->n_subscribed || self->subscription_buffer[index].ticker != copy) {
        PyErr_Format(PyExc_RuntimeError, "the subscription table changed while %R was being subscribed", key);
        return nullptr;
    }
    return &self->subscription_buffer[index];
}

KIT_NOINLINE void raise_no_ticker() { PyErr_SetString(PyExc_ValueError, "record has no ticker"); }

KIT_NOINLINE mds_subscription *find_or_subscribe_slow(market_data_service *self, const char *ticker, int32_t dtype) {
    kit::ref key = kit::ref::steal(PyUnicode_DecodeUTF8(ticker, static_cast<Py_ssize_t>(std::strlen(ticker)),
                                                        nullptr));
    if (!key) return nullptr;
    mds_subscription *entry = entry_of(self, key.get());
    if (!entry && !PyErr_Occurred()) entry = subscribe(self, key.get(), ticker, dtype);
    if (entry) remember_ticker(self, ticker, key.get());
    return entry;
}

// The entry of a ticker whose cache slot is known, asked of `subscriptions` and noted in the slot together
// with the dictionary's stamp from before the lookup (the lookup may run a key's __eq__); made when the
// ticker has none. NULL with an error set.
KIT_NOINLINE mds_subscription *look_up_cached(market_data_service *self, const char *ticker, int32_t dtype,
                                              PyObject *key) {
    kit::ref hold = kit::ref::borrow(key);
    const uint64_t stamp = PyDict_Check(self->subscriptions) ? kit::dict_stamp(self->subscriptions) : 0;
    mds_subscription *entry = entry_of(self, key);
    if (!entry) return PyErr_Occurred() ? nullptr : subscribe(self, key, ticker, dtype);
    if (ticker_slot *slot = cached_slot(self, ticker); slot && slot->key == key) {
        slot->index = static_cast<size_t>(entry - self->subscription_buffer);
        slot->stamp = stamp;
    }
    return entry;
}

// The entry of a record's ticker (an interned text, which outlives any Python code the lookup runs; the
// record itself may be refilled meanwhile), made when the ticker is new; NULL with an error set.
mds_subscription *find_or_subscribe(market_data_service *self, const char *ticker, int32_t dtype) {
    if (KIT_UNLIKELY(!ticker)) {
        raise_no_ticker();
        return nullptr;
    }
    ticker_slot *slot = cached_slot(self, ticker);
    if (KIT_LIKELY(slot != nullptr)) {
        PyObject *subscriptions = self->subscriptions;
        if (KIT_LIKELY(PyDict_Check(subscriptions) && slot->stamp == kit::dict_stamp(subscriptions) &&
                       slot->index < self->n_subscribed))
            return &self->subscription_buffer[slot->index];
        return look_up_cached(self, ticker, dtype, slot->key);
    }
    return find_or_subscribe_slow(self, ticker, dtype);
}

// The entry of a ticker whose cache slot still holds it, found without running any Python code; NULL when the
// ticker must be looked up (find_or_subscribe), no error set.
inline mds_subscription *cached_entry(market_data_service *self, const char *ticker) {
    if (KIT_UNLIKELY(!ticker)) return nullptr;
    const ticker_slot *slot = cached_slot(self, ticker);
    if (KIT_UNLIKELY(!slot)) return nullptr;
    PyObject *subscriptions = self->subscriptions;
    if (KIT_LIKELY(PyDict_Check(subscriptions) && slot->stamp == kit::dict_stamp(subscriptions) &&
                   slot->index < self->n_subscribed))
        return &self->subscription_buffer[slot->index];
    return nullptr;
}

KIT_NOINLINE void raise_unknown_dtype(int32_t dtype) {
    PyErr_Format(PyExc_ValueError, "Unknown md_data_type %d", static_cast<int>(dtype));
}

// What a routed record gives the service, read before anything runs Python code: a new ticker's log line can,
// and the record object may be constructed again meanwhile, which refills the record with other values (of
// another ticker, even). The entry keyed by the record's ticker takes the values that came with that ticker.
struct routed_values {
    const char *ticker;
    int32_t dtype;
    double timestamp;
    double price;
};

routed_values values_of(const md_variant *record) {
    return {record->meta.ticker, record->meta.dtype, record->meta.timestamp, c_md_get_price(record)};
}

// 0, or -1 with an error set.
int note_update(mds_subscription *entry, const routed_values &values) {
    entry->timestamp = values.timestamp;
    ++entry->n_updates;
    entry->market_price = values.price;
    switch (values.dtype) {
        case DTYPE_TRANSACTION: entry->has_transaction = 1; return 0;
        case DTYPE_ORDER: entry->has_order = 1; return 0;
        case DTYPE_TICK_LITE: entry->has_tick_lite = 1; return 0;
        case DTYPE_TICK: entry->has_tick = 1; return 0;
        case DTYPE_BAR: entry->has_bar = 1; return 0;
        default: raise_unknown_dtype(values.dtype); return -1;
    }
}

// 0, or -1 with an error set.
int update_subscription(market_data_service *self, const routed_values &values) {
    mds_subscription *entry = find_or_subscribe(self, values.ticker, values.dtype);
    return entry ? note_update(entry, values) : -1;
}

// Hands the record to the current manager, which is held for the call: a monitor may replace it.
int to_manager(market_data_service *self, const md_variant *record) {
    monitor_manager *manager = manager_of(self, "c_on_market_data");
    if (!manager) return -1;
    kit::ref hold = kit::ref::borrow(reinterpret_cast<PyObject *>(manager));
    manager->vtab->c_on_market_data(manager, const_cast<md_variant *>(record));
    return PyErr_Occurred() ? -1 : 0;
}

// The path of a record object that borrows its record, or of a ticker missing from its cache slot.
//
// `market_data` is the record object that `record` came from, NULL for a record handed over by C code (which
// keeps it valid for the call). A new ticker's log line runs Python code, which may construct that object
// again and so give it another record. The monitors get the record the object holds once the log line is done;
// a light view lets go of its tick when it is constructed again, so that tick is held while its record is used.
KIT_NOINLINE int route_with_lookup(market_data_service *self, const md_variant *record, PyObject *market_data) {
    kit::ref source = kit::ref::borrow(market_data ? record_class::view_source(market_data) : nullptr);
    if (KIT_UNLIKELY(record->meta.dtype == DTYPE_INTERNAL)) {
        PyErr_SetString(PyExc_TypeError, "Internal data must be passed in using on_internal_data method");
        return -1;
    }
    const routed_values values = values_of(record);
    if (update_subscription(self, values) < 0) return -1;
    self->timestamp = values.timestamp;
    if (market_data && !(record = record_class::record_of(market_data))) return -1;
    return to_manager(self, record);
}

// The path of nearly every record: an object that owns its record (or a record handed over by C code) whose ticker
// is found in its cache slot, which runs no Python code before the monitors, so neither the record nor a view's
// tick needs a second look.
int route_market_data(market_data_service *self, const md_variant *record, PyObject *market_data = nullptr) {
    if (KIT_LIKELY(!market_data || reinterpret_cast<const feedcore::market_data *>(market_data)->owner) &&
        KIT_LIKELY(record->meta.dtype != DTYPE_INTERNAL)) {
        const routed_values values = values_of(record);
        if (mds_subscription *entry = cached_entry(self, values.ticker); KIT_LIKELY(entry != nullptr)) {
            if (note_update(entry, values) < 0) return -1;
            self->timestamp = values.timestamp;
            return to_manager(self, record);
        }
    }
    return route_with_lookup(self, record, market_data);
}

// ---- table entries ----

void c_update_subscription(market_data_service *self, const md_variant *record) {
    update_subscription(self, values_of(record));
}

void c_on_internal_data(market_data_service *self, const md_variant *record) { to_manager(self, record); }

void c_on_market_data(market_data_service *self, const md_variant *record) { route_market_data(self, record); }

PyObject *py_on_internal_data(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_on_market_data(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_get_market_price(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_set_manager(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_add_monitor(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_pop_monitor(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *py_clear(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

int run_override(market_data_service *self, int dispatch, kit::name &name, PyCFunction own,
                 std::initializer_list<PyObject *> args, kit::ref *result = nullptr) {
    return feedhub::run_override(obj(self), MARKET_DATA_SERVICE_TYPE, dispatch, name, own, args, result);
}

// The record a record object wraps, or NULL with RuntimeError for one that wraps none.
const md_variant *record_of(PyObject *market_data) {
    return record_class::record_of(market_data);
}

void on_internal_data(market_data_service *self, PyObject *internal_data, int dispatch) {
    if (run_override(self, dispatch, ON_INTERNAL_DATA, as_cfunction(py_on_internal_data), {internal_data}) != 0)
        return;
    const md_variant *record = record_of(internal_data);
    if (record) to_manager(self, record);
}

void on_market_data(market_data_service *self, PyObject *market_data, int dispatch) {
    if (run_override(self, dispatch, ON_MARKET_DATA, as_cfunction(py_on_market_data), {market_data}) != 0) return;
    const md_variant *record = record_of(market_data);
    if (record) route_market_data(self, record, market_data);
}

double market_price_of(market_data_service *self, PyObject *ticker) {
    if (!PyUnicode_AsUTF8(ticker)) return -1.0;  // None passes the class check and fails here
    mds_subscription *entry = entry_of(self, ticker);
    if (!entry) return PyErr_Occurred() ? -1.0 : NAN;
    return entry->n_updates > 0 ? entry->market_price : NAN;
}

double get_market_price(market_data_service *self, PyObject *ticker, int dispatch) {
    kit::ref result;
    int found = run_override(self, dispatch, GET_MARKET_PRICE, as_cfunction(py_get_market_price), {ticker}, &result);
    if (found < 0) return -1.0;
    if (!found) return market_price_of(self, ticker);
    double value;
    return kit::as_double(result.get(), &value) < 0 ? -1.0 : value;
}

void add_monitor(market_data_service *self, PyObject *monitor, int dispatch) {
    if (run_override(self, dispatch, ADD_MONITOR, as_cfunction(py_add_monitor), {monitor}) != 0) return;
    monitor_manager *manager = manager_of(self, "add_monitor");
    if (!manager) return;
    kit::ref hold = kit::ref::borrow(reinterpret_cast<PyObject *>(manager));
    manager->vtab->add_monitor(manager, monitor, 1);
    if (PyErr_Occurred()) return;
    PyObject *id_name = MONITOR_ID.get();
    if (!id_name) return;
    kit::ref monitor_id = kit::ref::steal(PyObject_GetAttr(monitor, id_name));
    if (!monitor_id) return;
    if (!PyDict_Check(self->monitor)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return;
    }
    const int known = PyDict_Contains(self->monitor, monitor_id.get());
    if (known < 0) return;
    if (!known) {
        PyDict_SetItem(self->monitor, monitor_id.get(), monitor);
        return;
    }
    manager->vtab->pop_monitor(manager, monitor_id.get(), 1);
    if (PyErr_Occurred()) return;
    kit::ref text = kit::ref::steal(PyObject_Format(monitor_id.get(), nullptr));
    kit::ref message = text ? kit::ref::steal(PyUnicode_FromFormat("monitor_id %U already exists.", text.get()))
                            : kit::ref();
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
}

// The id of the last registered monitor whose `name` equals `monitor_name` (new reference); None (with the
// error line logged) when none does; NULL with an error set on failure.
PyObject *id_by_name(market_data_service *self, PyObject *monitor_name) {
    if (!PyDict_Check(self->monitor)) {
        raise_none_attribute("values");
        return nullptr;
    }
    PyObject *name_attr = NAME.get();
    PyObject *id_name = MONITOR_ID.get();
    if (!name_attr || !id_name) return nullptr;
    kit::ref monitors = kit::ref::steal(PyDict_Values(self->monitor));
    if (!monitors) return nullptr;
    kit::ref found;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(monitors.get()); ++i) {
        PyObject *monitor = PyList_GET_ITEM(monitors.get(), i);
        kit::ref name = kit::ref::steal(PyObject_GetAttr(monitor, name_attr));
        if (!name) return nullptr;
        const int equal = PyObject_RichCompareBool(name.get(), monitor_name, Py_EQ);
        if (equal < 0) return nullptr;
        if (!equal) continue;
        found = kit::ref::steal(PyObject_GetAttr(monitor, id_name));
        if (!found) return nullptr;
    }
    if (found) return found.release();
    kit::ref text = kit::ref::steal(PyUnicode_FromFormat("monitor_name %U not registered.", monitor_name));
    if (!text || log_line(NAME_ERROR, text.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

void pop_monitor(market_data_service *self, int dispatch, pop_options *opt) {
    PyObject *monitor = kit::given(opt, 0) ? opt->a0 : Py_None;
    PyObject *given_id = kit::given(opt, 1) ? opt->a1 : Py_None;
    PyObject *monitor_name = kit::given(opt, 2) ? opt->a2 : Py_None;
    if (run_override(self, dispatch, POP_MONITOR, as_cfunction(py_pop_monitor), {monitor, given_id, monitor_name}) != 0)
        return;
    kit::ref monitor_id = kit::ref::borrow(given_id);
    if (given_id == Py_None) {
        if (monitor_name == Py_None && monitor == Py_None) {
            kit::ref text = kit::ref::steal(PyUnicode_FromString("must assign a monitor, or monitor_id, or monitor_name to pop."));
            if (text) log_line(NAME_ERROR, text.get());
            return;
        }
        if (monitor_name == Py_None) {
            PyObject *id_name = MONITOR_ID.get();
            monitor_id = kit::ref::steal(id_name ? PyObject_GetAttr(monitor, id_name) : nullptr);
        } else {
            monitor_id = kit::ref::steal(id_by_name(self, monitor_name));
        }
        if (!monitor_id) return;
    }
    if (!PyDict_Check(self->monitor)) {
        raise_none_attribute("pop");
        return;
    }
    if (PyDict_DelItem(self->monitor, monitor_id.get()) < 0) return;
    monitor_manager *manager = manager_of(self, "pop_monitor");
    if (!manager) return;
    kit::ref hold = kit::ref::borrow(reinterpret_cast<PyObject *>(manager));
    manager->vtab->pop_monitor(manager, monitor_id.get(), 1);
}

void set_manager(market_data_service *self, PyObject *manager, int dispatch) {
    if (run_override(self, dispatch, SET_MANAGER, as_cfunction(py_set_manager), {manager}) != 0) return;
    if (!PyDict_Check(self->monitor)) {
        raise_none_attribute("items");
        return;
    }
    kit::ref snapshot = kit::ref::steal(PyDict_Items(self->monitor));
    if (!snapshot) return;
    const Py_ssize_t count = PyList_GET_SIZE(snapshot.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *monitor_id = PyTuple_GET_ITEM(PyList_GET_ITEM(snapshot.get(), i), 0);
        pop_options opt{2, Py_None, monitor_id, Py_None};
        self->vtab->pop_monitor(self, 1, &opt);
        if (PyErr_Occurred()) return;
    }
    Py_SETREF(self->monitor_manager, Py_NewRef(manager));
    for (Py_ssize_t i = 0; i < count; ++i) {
        self->vtab->add_monitor(self, PyTuple_GET_ITEM(PyList_GET_ITEM(snapshot.get(), i), 1), 1);
        if (PyErr_Occurred()) return;
    }
}

// Frees the ticker copies and the array; the table is empty afterwards.
void release_table(market_data_service *self) {
    for (size_t i = 0; i < self->n_subscribed; ++i) std::free(self->subscription_buffer[i].ticker);
    self->n_subscribed = 0;
    std::free(self->subscription_buffer);
    self->subscription_buffer = nullptr;
    self->subscription_capacity = 0;
    drop_ticker_cache(self);
}

void clear(market_data_service *self, int dispatch) {
    if (run_override(self, dispatch, CLEAR, as_cfunction(py_clear), {}) != 0) return;
    release_table(self);
    for (PyObject *dict : {self->subscriptions, self->monitor}) {
        if (!PyDict_Check(dict)) {
            raise_none_attribute("clear");
            return;
        }
        PyDict_Clear(dict);
    }
    monitor_manager *manager = manager_of(self, "clear");
    if (!manager) return;
    kit::ref hold = kit::ref::borrow(reinterpret_cast<PyObject *>(manager));
    manager->vtab->clear(manager, 1);
    if (PyErr_Occurred()) return;
    self->timestamp = NAN;
}

market_data_service_vtable VTABLE{c_subscription_buffer_extend,
                                  c_update_subscription,
                                  c_on_internal_data,
                                  c_on_market_data,
                                  on_internal_data,
                                  on_market_data,
                                  get_market_price,
                                  set_manager,
                                  add_monitor,
                                  pop_monitor,
                                  clear};

// ---- Python methods: calls from Python run the bodies directly ----

kit::signature ON_INTERNAL_SIG{"on_internal_data", kit::param{"internal_data", false, true}};
kit::signature ON_MD_SIG{"on_market_data", kit::param{"market_data", false, true}};
kit::signature CALL_SIG{"__call__", kit::param{"market_data", false, true}};
kit::signature PRICE_SIG{"get_market_price", kit::param{"ticker", false, true}};
kit::signature SET_MANAGER_SIG{"set_manager", kit::param{"manager", false, true}};
kit::signature ADD_SIG{"add_monitor", kit::param{"monitor", false, true}};
kit::signature POP_SIG{"pop_monitor", kit::param{"monitor"}, kit::param{"monitor_id"}, kit::param{"monitor_name"}};
kit::signature NEW_SIG{"__cinit__", kit::param{"profile"}};

PyObject *none_unless_error() {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_on_internal_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(ON_INTERNAL_SIG, args, nargs, kwnames, &arg) < 0 ||
        kit::check_arg_type(arg, INTERNAL_DATA_TYPE, "internal_data", false, false) < 0)
        return nullptr;
    on_internal_data(mds(self), arg, 0);
    return none_unless_error();
}

PyObject *py_on_market_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(ON_MD_SIG, args, nargs, kwnames, &arg) < 0 ||
        kit::check_arg_type(arg, record_class::MARKET_DATA_TYPE, "market_data", false, false) < 0)
        return nullptr;
    on_market_data(mds(self), arg, 0);
    return none_unless_error();
}

PyObject *py_get_market_price(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(PRICE_SIG, args, nargs, kwnames, &arg) < 0 ||
        kit::check_arg_type(arg, &PyUnicode_Type, "ticker", true, true) < 0)
        return nullptr;
    const double price = market_price_of(mds(self), arg);
    return price == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(price);
}

PyObject *py_set_manager(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(SET_MANAGER_SIG, args, nargs, kwnames, &arg) < 0 ||
        kit::check_arg_type(arg, MONITOR_MANAGER_TYPE, "manager", false, false) < 0)
        return nullptr;
    set_manager(mds(self), arg, 0);
    return none_unless_error();
}

PyObject *py_add_monitor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg;
    if (kit::parse(ADD_SIG, args, nargs, kwnames, &arg) < 0) return nullptr;
    add_monitor(mds(self), arg, 0);
    return none_unless_error();
}

PyObject *py_pop_monitor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *arg[3];
    if (kit::parse(POP_SIG, args, nargs, kwnames, arg) < 0) return nullptr;
    for (PyObject *&a : arg)
        if (!a) a = Py_None;
    if (kit::check_arg_type(arg[2], &PyUnicode_Type, "monitor_name", true, true) < 0) return nullptr;
    pop_options opt{3, arg[0], arg[1], arg[2]};
    pop_monitor(mds(self), 0, &opt);
    return none_unless_error();
}

PyObject *py_clear(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("clear", nargs, kwnames) < 0) return nullptr;
    clear(mds(self), 0);
    return none_unless_error();
}

// ---- slots ----

// Calling the service routes the record directly: an override of on_market_data is not consulted.
PyObject *mds_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *arg;
    if (KIT_LIKELY(PyVectorcall_NARGS(nargsf) == 1 && !kwnames)) {
        arg = args[0];
    } else if (kit::parse(CALL_SIG, args, PyVectorcall_NARGS(nargsf), kwnames, &arg) < 0) {
        return nullptr;
    }
    // A record class stays one: the class that passed last is not walked again. It is held, so that its
    // address cannot come back as another class.
    static PyObject *last_record_class;
    PyTypeObject *cls = Py_TYPE(arg);
    if (KIT_UNLIKELY(reinterpret_cast<PyObject *>(cls) != last_record_class)) {
        if (!PyType_IsSubtype(cls, record_class::MARKET_DATA_TYPE)) {
            kit::raise_arg_type("market_data", record_class::MARKET_DATA_TYPE->tp_name, arg);
            return nullptr;
        }
        Py_XSETREF(last_record_class, Py_NewRef(reinterpret_cast<PyObject *>(cls)));
    }
    const md_variant *record = record_of(arg);
    if (!record || route_market_data(mds(self), record, arg) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *mds_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    kit::parsed<1> arg;
    if (kit::parse(NEW_SIG, args, kwargs, arg) < 0) return nullptr;
    PyObject *profile = arg[0] ? arg[0] : Py_None;
    if (kit::check_arg_type(profile, tradehours::EXCHANGE_PROFILE_TYPE, "profile", true, false) < 0) return nullptr;
    kit::ref self = kit::ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    market_data_service *s = mds(self.get());
    s->vectorcall = mds_vectorcall;
    s->timestamp = NAN;
    // Every object field holds an object before anything can fail, so the destructor finds no NULL.
    s->subscriptions = Py_NewRef(Py_None);
    s->monitor = Py_NewRef(Py_None);
    s->monitor_manager = Py_NewRef(Py_None);
    s->profile = Py_NewRef(profile != Py_None ? profile : reinterpret_cast<PyObject *>(*tradehours::PROFILE));
    PyObject *manager = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(MONITOR_MANAGER_TYPE));
    if (!manager) return nullptr;
    Py_SETREF(s->monitor_manager, manager);
    PyObject *subscriptions = PyDict_New();
    if (!subscriptions || kit::watch_dict(subscriptions) < 0) {
        Py_XDECREF(subscriptions);
        return nullptr;
    }
    Py_SETREF(s->subscriptions, subscriptions);
    PyObject *monitors = PyDict_New();
    if (!monitors) return nullptr;
    Py_SETREF(s->monitor, monitors);
    s->vtab = &VTABLE;  // last: a service without its table was never complete, and its finalizer skips it
    return self.release();
}

int mds_traverse(PyObject *self, visitproc visit, void *arg) {
    market_data_service *s = mds(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->subscriptions);
    Py_VISIT(s->profile);
    Py_VISIT(s->monitor);
    Py_VISIT(s->monitor_manager);
    return 0;
}

// The collector leaves None in the four object fields.
int mds_clear(PyObject *self) {
    market_data_service *s = mds(self);
    Py_SETREF(s->subscriptions, Py_NewRef(Py_None));
    Py_SETREF(s->profile, Py_NewRef(Py_None));
    Py_SETREF(s->monitor, Py_NewRef(Py_None));
    Py_SETREF(s->monitor_manager, Py_NewRef(Py_None));
    return 0;
}

PyObject *DEALLOC_CONTEXT;  // the text the unraisable hook is given when clear fails in the destructor

// clear() through the table, so that a subclass's override runs; its failure goes to standard error and to
// the unraisable hook, and the destruction goes on. As a finalizer it runs while the object is still whole
// (before the collector breaks a cycle through it), and an object that the override or the hook kept alive
// (a traceback holds the override's frame) is not freed under them.
void mds_finalize(PyObject *self) {
    market_data_service *s = mds(self);
    if (!s->vtab) return;  // construction failed half-way: there is nothing to clear
    kit::saved_error pending;
    s->vtab->clear(s, 1);
    if (!PyErr_Occurred()) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_NewRef(exc));
    PyErr_PrintEx(0);
    PyErr_SetRaisedException(exc);
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_XINCREF(t);
    Py_XINCREF(v);
    Py_XINCREF(tb);
    PyErr_Restore(t, v, tb);
    PyErr_PrintEx(0);
    PyErr_Restore(t, v, tb);
#endif
    PyErr_WriteUnraisable(DEALLOC_CONTEXT);
}

void mds_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject *type = Py_TYPE(self);
    market_data_service *s = mds(self);
    PyObject_GC_UnTrack(self);
    release_table(s);
    Py_CLEAR(s->subscriptions);
    Py_CLEAR(s->profile);
    Py_CLEAR(s->monitor);
    Py_CLEAR(s->monitor_manager);
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t mds_length(PyObject *self) { return static_cast<Py_ssize_t>(mds(self)->n_subscribed); }

PyObject *mds_subscript(PyObject *self, PyObject *key) {
    PyObject *monitors = mds(self)->monitor;
    if (!PyDict_Check(monitors)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    PyObject *monitor = PyDict_GetItemWithError(monitors, key);
    if (monitor) return Py_NewRef(monitor);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

PyObject *mds_item(PyObject *self, Py_ssize_t index) {
    kit::ref key = kit::ref::steal(PyLong_FromSsize_t(index));
    return key ? mds_subscript(self, key.get()) : nullptr;
}

PyObject *get_market_price_map(PyObject *self, void *) {
    market_data_service *s = mds(self);
    kit::ref prices = kit::ref::steal(PyDict_New());
    if (!prices) return nullptr;
    for (size_t i = 0; i < s->n_subscribed; ++i) {
        const mds_subscription &entry = s->subscription_buffer[i];
        if (!entry.n_updates || !entry.ticker) continue;
        kit::ref ticker = kit::ref::steal(PyUnicode_FromString(entry.ticker));
        kit::ref price = kit::ref::steal(PyFloat_FromDouble(entry.market_price));
        if (!ticker || !price || PyDict_SetItem(prices.get(), ticker.get(), price.get()) < 0) return nullptr;
    }
    return prices.release();
}

// The service time as the profile's market time, or None before the first routed record.
PyObject *get_market_time(PyObject *self, void *) {
    market_data_service *s = mds(self);
    if (std::isnan(s->timestamp)) Py_RETURN_NONE;
    if (!PyObject_TypeCheck(s->profile, tradehours::EXCHANGE_PROFILE_TYPE)) {
        raise_none_attribute("c_unix_to_datetime");
        return nullptr;
    }
    auto *profile = reinterpret_cast<tradehours::exchange_profile *>(s->profile);
    kit::ref hold = kit::ref::borrow(s->profile);
    return profile->vtab->c_unix_to_datetime(profile, s->timestamp);
}

PyObject *get_market_date(PyObject *self, void *) {
    kit::ref when = kit::ref::steal(get_market_time(self, nullptr));
    if (!when || when.get() == Py_None) return when.release();
    PyObject *date = DATE.get();
    return date ? PyObject_CallMethodNoArgs(when.get(), date) : nullptr;
}

PyObject *get_subscriptions(PyObject *self, void *) { return Py_NewRef(mds(self)->subscriptions); }
PyObject *get_profile(PyObject *self, void *) { return Py_NewRef(mds(self)->profile); }
PyObject *get_timestamp(PyObject *self, void *) { return PyFloat_FromDouble(mds(self)->timestamp); }
PyObject *get_n_subscribed(PyObject *self, void *) { return PyLong_FromSize_t(mds(self)->n_subscribed); }
PyObject *get_monitor(PyObject *self, void *) { return Py_NewRef(mds(self)->monitor); }
PyObject *get_monitor_manager(PyObject *self, void *) { return Py_NewRef(mds(self)->monitor_manager); }

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef mds_methods[] = {
    {"on_internal_data", as_cfunction(py_on_internal_data), FASTCALL,
     "on_internal_data($self, internal_data)\n--\n\nRoutes an internal record to the monitors of its "
     "ticker's subscription."},
    {"on_market_data", as_cfunction(py_on_market_data), FASTCALL,
     "on_market_data($self, market_data)\n--\n\nUpdates the ticker's last price and the service's time and "
     "feeds the record to the monitors."},
    {"get_market_price", as_cfunction(py_get_market_price), FASTCALL,
     "get_market_price($self, ticker)\n--\n\nThe ticker's last price; NaN for a ticker not seen yet."},
    {"set_manager", as_cfunction(py_set_manager), FASTCALL,
     "set_manager($self, manager)\n--\n\nMoves every registered monitor to `manager`, which becomes the "
     "service's monitor manager."},
    {"add_monitor", as_cfunction(py_add_monitor), FASTCALL,
     "add_monitor($self, monitor)\n--\n\nRegisters a monitor under its monitor_id."},
    {"pop_monitor", as_cfunction(py_pop_monitor), FASTCALL,
     "pop_monitor($self, monitor=None, monitor_id=None, monitor_name=None)\n--\n\nUnregisters one monitor, "
     "found by its id, else by its name, else by the monitor itself."},
    {"clear", as_cfunction(py_clear), FASTCALL,
     "clear($self, /)\n--\n\nForgets every ticker, price and time and unregisters every monitor; the "
     "profile and the manager stay."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mds_getset[] = {
    {"market_price", get_market_price_map, nullptr,
     "Ticker to last price for every ticker that has had a price, in the order they were first seen (a new "
     "dict).", nullptr},
    {"market_time", get_market_time, nullptr,
     "The service's time as a datetime in its profile's time zone; None before the first record.", nullptr},
    {"market_date", get_market_date, nullptr, "The date of market_time; None before the first record.", nullptr},
    {"subscriptions", get_subscriptions, nullptr,
     "Ticker to subscription index: the service's own dict, not to be changed.", nullptr},
    {"profile", get_profile, nullptr, "The trading-hours profile the service converts its time with.", nullptr},
    {"timestamp", get_timestamp, nullptr,
     "Time of the last record routed, in unix seconds; NaN before the first.", nullptr},
    {"n_subscribed", get_n_subscribed, nullptr, "The number of tickers seen.", nullptr},
    {"monitor", get_monitor, nullptr, "Monitor id to monitor: the service's own dict.", nullptr},
    {"monitor_manager", get_monitor_manager, nullptr, "The monitor manager that feeds the monitors.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef mds_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(market_data_service, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char MDS_DOC[] =
    "MarketDataService(profile=None)\n--\n\n"
    "Keeps the last price and time of every ticker it has seen and hands every record to its monitor manager. "
    "Without a profile it takes the trading-hours PROFILE current at construction.";

PyType_Slot mds_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(mds_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(mds_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void *>(mds_finalize)},
    {Py_tp_traverse, reinterpret_cast<void *>(mds_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(mds_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_mp_length, reinterpret_cast<void *>(mds_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(mds_subscript)},
    {Py_sq_item, reinterpret_cast<void *>(mds_item)},
    {Py_tp_methods, mds_methods},
    {Py_tp_getset, mds_getset},
    {Py_tp_members, mds_members},
    {Py_tp_doc, const_cast<char *>(MDS_DOC)},
    {0, nullptr},
};

PyType_Spec mds_spec{TRAMSEL_MODULE_NAME ".MarketDataService", sizeof(market_data_service), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                     mds_slots};

}  // namespace

int ready_market_data_service(PyObject *module) {
    DEALLOC_CONTEXT = PyUnicode_InternFromString(TRAMSEL_MODULE_NAME ".MarketDataService.__dealloc__");
    if (!DEALLOC_CONTEXT) return -1;
    MARKET_DATA_SERVICE_TYPE = kit::ready_type(module, &mds_spec);
    if (!MARKET_DATA_SERVICE_TYPE || kit::set_vtable(MARKET_DATA_SERVICE_TYPE, &VTABLE) < 0) return -1;
    return kit::refuse_pickling(MARKET_DATA_SERVICE_TYPE);
}

}  // namespace feedhub
