// TickDataLite and TickData: constructors, properties and text form of the light and full ticks, the key
// grammar by which TickData.parse fills the books, light views and copies, and the two from-header functions.
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "quote_module.h"

namespace quote {

namespace {

// The full tick repeats the light tick's payload at the same offsets, so the light readers serve both.
static_assert(offsetof(md_tick, bid_price) == offsetof(md_tick_lite, bid_price));
static_assert(offsetof(md_tick, ask_volume) == offsetof(md_tick_lite, ask_volume));
static_assert(offsetof(md_tick, total_trade_count) == offsetof(md_tick_lite, total_trade_count));
static_assert(offsetof(md_tick, total_bid_volume) == sizeof(md_tick_lite));
constexpr size_t LITE_PAYLOAD = sizeof(md_tick_lite) - sizeof(md_meta);
static_assert(LITE_PAYLOAD == 80);

market_data_vtable TICK_LITE_VTABLE;
tick_data_vtable TICK_DATA_VTABLE;
PyObject *BASE_COPY;  // MarketData.__copy__

kit::name NAME_PARSE{"parse"};
kit::name NAME_LITE{"lite"};
kit::name NAME_DICT{"__dict__"};
kit::name NAME_BID_PRICE_1{"bid_price_1"};
kit::name NAME_BID_VOLUME_1{"bid_volume_1"};
kit::name NAME_ASK_PRICE_1{"ask_price_1"};
kit::name NAME_ASK_VOLUME_1{"ask_volume_1"};

tick_lite *as_lite(PyObject *self) { return reinterpret_cast<tick_lite *>(self); }
tick_data *as_tick(PyObject *self) { return reinterpret_cast<tick_data *>(self); }


// ---- properties of both ticks ----

template <double md_tick_lite::*Field>
PyObject *get_lite_field(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble(record->tick_lite.*Field) : nullptr;
}

template <double md_tick::*Field>
PyObject *get_tick_field(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble(record->tick.*Field) : nullptr;
}

PyObject *get_trade_count(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyLong_FromUnsignedLongLong(record->tick_lite.total_trade_count) : nullptr;
}

PyObject *get_mid_price(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble((record->tick_lite.ask_price + record->tick_lite.bid_price) * 0.5) : nullptr;
}

PyObject *get_spread(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    return record ? PyFloat_FromDouble(record->tick_lite.ask_price - record->tick_lite.bid_price) : nullptr;
}

PyObject *tick_repr(PyObject *self) {
    return record_class::text_form(self, "market_time", "%Y-%m-%d %H:%M:%S",
                                   {{", bid=", "bid_price"}, {", ask=", "ask_price"}});
}

// The optional float argument `arg` as a double, `fallback` when absent. Returns 0, or -1 with an error set.
int optional_double(PyObject *arg, double fallback, double *out) {
    if (!arg) {
        *out = fallback;
        return 0;
    }
    return kit::as_double(arg, out);
}

// ---- TickDataLite ----

// Drops a light view's hold on its tick; the view then reads nothing through it.
void detach_view(tick_lite *self) {
    tick_data *tick = self->tick;
    if (!tick) return;
    self->tick = nullptr;
    --tick->views;
    Py_DECREF(tick);
}

kit::signature lite_sig{"__init__",
                        kit::param{"ticker", true, true},
                        kit::param{"timestamp", true, true},
                        kit::param{"last_price", true, true},
                        kit::param{"bid_price", true, true},
                        kit::param{"bid_volume", true, true},
                        kit::param{"ask_price", true, true},
                        kit::param{"ask_volume", true, true},
                        kit::param{"open_price", true},
                        kit::param{"prev_close", true},
                        kit::param{"total_traded_volume", true},
                        kit::param{"total_traded_notional", true},
                        kit::param{"total_trade_count", true}};

int lite_init(PyObject *self, PyObject **arg, PyObject *extra) {
    // timestamp, then the nine float fields in signature order, which is not their order in the record.
    double timestamp, last, bid, bid_volume, ask, ask_volume, open, prev_close, volume, notional;
    double *values[] = {&timestamp, &last,       &bid,        &bid_volume, &ask,
                        &ask_volume, &open, &prev_close, &volume,     &notional};
    const double fallback[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, NAN, NAN, 0.0, 0.0};
    for (size_t i = 0; i < 10; ++i)
        if (optional_double(arg[i + 1], fallback[i], values[i]) < 0) return -1;
    uint64_t count = 0;
    if (arg[11] && kit::as_integer(arg[11], &count, "uint64_t") < 0) return -1;
    md_variant *record = record_class::create(DTYPE_TICK_LITE, arg[0], timestamp);
    if (!record) return -1;
    md_tick_lite &t = record->tick_lite;
    t.bid_price = bid;
    t.bid_volume = bid_volume;
    t.ask_price = ask;
    t.ask_volume = ask_volume;
    t.last_price = last;
    t.open_price = open;
    t.prev_close = prev_close;
    t.total_traded_volume = volume;
    t.total_traded_notional = notional;
    t.total_trade_count = count;
    const int adopted = record_class::adopt(self, record, extra);
    // A view given a record of its own no longer needs the tick; let go of it only now that the view reads
    // that record, since dropping the tick can run Python code that reads the view.
    detach_view(as_lite(self));
    return adopted;
}

void lite_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    tick_data *tick = std::exchange(as_lite(self)->tick, nullptr);
    record_class::MARKET_DATA_TYPE->tp_dealloc(self);  // a view owns nothing, so the record is not touched
    if (tick) {
        --tick->views;
        Py_DECREF(tick);
    }
}

int lite_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_lite(self)->tick);
    return record_class::MARKET_DATA_TYPE->tp_traverse(self, visit, arg);
}

int lite_clear(PyObject *self) {
    tick_lite *lite = as_lite(self);
    if (lite->tick) lite->md.header = nullptr;  // the record goes with the tick
    detach_view(lite);
    return record_class::MARKET_DATA_TYPE->tp_clear(self);
}

constexpr const char *MID_PRICE_DOC = "(bid_price + ask_price) / 2; NaN when either is NaN.";
constexpr const char *SPREAD_DOC = "ask_price - bid_price; NaN when either is NaN.";

// The properties of the light tick's ten fields, in the order both classes list them.
#define LITE_FIELDS                                                                                          \
    {"last_price", get_lite_field<&md_tick_lite::last_price>, nullptr, "Last traded price.", nullptr},       \
    {"bid_price", get_lite_field<&md_tick_lite::bid_price>, nullptr, "Best bid price, as stored.", nullptr}, \
    {"bid_volume", get_lite_field<&md_tick_lite::bid_volume>, nullptr, "Volume at the best bid, as stored.", \
     nullptr},                                                                                               \
    {"ask_price", get_lite_field<&md_tick_lite::ask_price>, nullptr, "Best ask price, as stored.", nullptr}, \
    {"ask_volume", get_lite_field<&md_tick_lite::ask_volume>, nullptr, "Volume at the best ask, as stored.", \
     nullptr},                                                                                               \
    {"open_price", get_lite_field<&md_tick_lite::open_price>, nullptr, "Open price; NaN when not given.",    \
     nullptr},                                                                                               \
    {"prev_close", get_lite_field<&md_tick_lite::prev_close>, nullptr, "Previous close; NaN when not given.",\
     nullptr},                                                                                               \
    {"total_traded_volume", get_lite_field<&md_tick_lite::total_traded_volume>, nullptr,                     \
     "Running traded volume.", nullptr},                                                                     \
    {"total_traded_notional", get_lite_field<&md_tick_lite::total_traded_notional>, nullptr,                 \
     "Running traded notional.", nullptr},                                                                   \
    {"total_trade_count", get_trade_count, nullptr, "Running number of trades.", nullptr}

PyGetSetDef lite_getset[] = {
    LITE_FIELDS,
    {"mid_price", get_mid_price, nullptr, MID_PRICE_DOC, nullptr},
    {"spread", get_spread, nullptr, SPREAD_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char LITE_DOC[] =
    "TickDataLite(str ticker, *, double timestamp, double last_price, double bid_price, double bid_volume, "
    "double ask_price, double ask_volume, double open_price=NAN, double prev_close=NAN, "
    "double total_traded_volume=0.0, double total_traded_notional=0.0, uint64_t total_trade_count=0, **kwargs)"
    "\n\n"
    "Every argument is keyword-only. An object made without the constructor has no record: its properties and "
    "the inherited accessors raise RuntimeError, and its text form is \"<TickDataLite>(Uninitialized)\". A light "
    "view made by TickData.lite(copy=False) keeps its tick alive.";

PyType_Slot lite_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(record_class::tp_new<&TICK_LITE_VTABLE>)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<lite_sig, lite_init>)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lite_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(lite_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(lite_clear)},
    {Py_tp_getset, lite_getset},
    {Py_tp_repr, reinterpret_cast<void *>(tick_repr)},
    {Py_tp_doc, const_cast<char *>(LITE_DOC)},
    {0, nullptr},
};

PyType_Spec lite_spec{"tramsel.base.c_feedcore.c_quote.TickDataLite", sizeof(tick_lite), 0,
                      record_class::CLASS_FLAGS | Py_TPFLAGS_HAVE_GC, lite_slots};

// ---- TickData: the key grammar of parse ----

kit::signature tick_sig{"__init__",
                        kit::param{"ticker", true, true},
                        kit::param{"timestamp", true, true},
                        kit::param{"last_price", true, true},
                        kit::param{"open_price", true},
                        kit::param{"prev_close", true},
                        kit::param{"total_traded_volume", true},
                        kit::param{"total_traded_notional", true},
                        kit::param{"total_trade_count", true},
                        kit::param{"total_bid_volume", true},
                        kit::param{"total_ask_volume", true},
                        kit::param{"weighted_bid_price", true},
                        kit::param{"weighted_ask_price", true}};

using namespace std::string_view_literals;

enum class level_field : uint8_t { price, volume, orders, other, unknown };
enum class book_side : uint8_t { bid, ask, none };

// What a keyword names, found from its text alone: a constructor parameter, one of the four top-of-book keys, and
// the level slot that parse writes. `unknown` leaves the level part to the full text rules when the pair is
// applied (keys with other than ASCII characters, and levels that need the general integer conversion or are 0,
// which raise there).
struct key_class {
    int8_t param = -1;  // index in tick_sig
    int8_t top = -1;    // 0 to 3: exactly "bid_price_1", "bid_volume_1", "ask_price_1", "ask_volume_1"
    book_side side = book_side::none;
    level_field field = level_field::other;
    size_t index = 0;  // the level minus 1
};

// A key of the form <side>_<field>_<level> with a level of digits only, taken apart.
struct level_key {
    std::string_view side;
    std::string_view field;
    std::string_view digits;
    size_t index;  // the level minus 1, when the split gives `shape::level`
};

enum class shape { plain, level, general };

// Splits an ASCII key at every "_": `level` for three parts whose last is all digits and names a level of 1 or
// more in up to 19 digits, `general` for three such parts that need the general conversion (longer digits,
// leading zeros included) or name level 0, `plain` for any other key. Raises nothing.
shape split_ascii(std::string_view key, level_key *out) {
    size_t cut[2], cuts = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '_') continue;
        if (cuts == 2) return shape::plain;
        cut[cuts++] = i;
    }
    if (cuts != 2) return shape::plain;
    const std::string_view digits = key.substr(cut[1] + 1);
    if (digits.empty()) return shape::plain;
    uint64_t level = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return shape::plain;
        level = level * 10 + static_cast<uint64_t>(c - '0');
    }
    out->side = key.substr(0, cut[0]);
    out->field = key.substr(cut[0] + 1, cut[1] - cut[0] - 1);
    out->digits = digits;
    // Up to 19 digits fit in 64 bits.
    if (digits.size() > 19 || level == 0) return shape::general;
    out->index = level - 1;
    return shape::level;
}

// The level number `digits` (a str or, when NULL, the ASCII text `ascii`) as an index: minus 1, as a size.
// Level 0 raises "can't convert negative value to size_t"; levels beyond 64 bits raise OverflowError.
int level_index(PyObject *digits, const char *ascii, size_t *out) {
    kit::ref number =
        kit::ref::steal(digits ? PyLong_FromUnicodeObject(digits, 10) : PyLong_FromString(ascii, nullptr, 10));
    kit::ref one = number ? kit::ref::steal(PyLong_FromLong(1)) : kit::ref();
    kit::ref index = one ? kit::ref::steal(PyNumber_Subtract(number.get(), one.get())) : kit::ref();
    return index ? kit::as_integer(index.get(), out, "size_t") : -1;
}

// The same for a key with other than ASCII characters, by the str methods themselves (Unicode digits count as
// digits, and int() decides what they are worth). Returns 1 with `*out` filled, 0 for a key of another shape,
// -1 with an error. `keep` holds the parts that `*out` points into.
int split_unicode(PyObject *key, level_key *out, kit::ref *keep) {
    kit::ref sep = kit::ref::steal(PyUnicode_FromString("_"));
    kit::ref parts = sep ? kit::ref::steal(PyUnicode_Split(key, sep.get(), -1)) : kit::ref();
    if (!parts) return -1;
    if (PyList_GET_SIZE(parts.get()) != 3) return 0;
    PyObject *digits = PyList_GET_ITEM(parts.get(), 2);
    kit::ref isdigit = kit::ref::steal(PyObject_CallMethod(digits, "isdigit", nullptr));
    if (!isdigit) return -1;
    if (isdigit.get() != Py_True) return 0;
    if (level_index(digits, nullptr, &out->index) < 0) return -1;
    Py_ssize_t n0, n1;
    const char *side = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(parts.get(), 0), &n0);
    const char *field = side ? PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(parts.get(), 1), &n1) : nullptr;
    if (!field) return -1;
    out->side = std::string_view(side, static_cast<size_t>(n0));
    out->field = std::string_view(field, static_cast<size_t>(n1));
    *keep = std::move(parts);
    return 1;
}

level_field field_of(std::string_view name) {
    return name == "price"sv    ? level_field::price
           : name == "volume"sv ? level_field::volume
           : name == "orders"sv ? level_field::orders
                                : level_field::other;
}

void set_level(key_class *c, const level_key &k) {
    c->field = field_of(k.field);
    c->side = k.side == "bid"sv ? book_side::bid : k.side == "ask"sv ? book_side::ask : book_side::none;
    c->index = k.index;
}

// The text of a str whose characters are all ASCII.
std::string_view ascii_text(PyObject *key) {
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(key)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
}

// What the text of the str `key` names, without raising.
key_class classify(PyObject *key) {
    key_class c;
    c.param = static_cast<int8_t>(tick_sig.find(key));
    if (!PyUnicode_IS_ASCII(key)) {
        c.field = level_field::unknown;
        return c;
    }
    const std::string_view text = ascii_text(key);
    constexpr std::string_view tops[4] = {"bid_price_1"sv, "bid_volume_1"sv, "ask_price_1"sv, "ask_volume_1"sv};
    for (size_t j = 0; j < 4; ++j)
        if (text == tops[j]) c.top = static_cast<int8_t>(j);
    level_key k;
    switch (split_ascii(text, &k)) {
        case shape::plain: break;
        case shape::level: set_level(&c, k); break;
        case shape::general: c.field = level_field::unknown; break;
    }
    return c;
}

// The full text rules for the level part of a key that `classify` left unknown. Returns 0, or -1 with an error.
int classify_text(PyObject *key, key_class *c) {
    level_key k;
    if (PyUnicode_IS_ASCII(key)) {
        const shape split = split_ascii(ascii_text(key), &k);
        // The digits end the key's text, so they are a terminated string.
        if (split == shape::general && level_index(nullptr, k.digits.data(), &k.index) < 0) return -1;
        if (split == shape::plain) {
            c->field = level_field::other;
        } else {
            set_level(c, k);
        }
        return 0;
    }
    kit::ref keep;
    const int shaped = split_unicode(key, &k, &keep);
    if (shaped < 0) return -1;
    if (shaped) {
        set_level(c, k);
    } else {
        c->field = level_field::other;
    }
    return 0;
}

// Keys seen before, by object: what their text names. Constructor calls and parse see the same few dozen key
// objects over and over (keyword names are interned, and a dict of keywords is often built once and reused), so
// a key is taken apart once rather than at every call. Each entry holds a reference to its key, so that its
// address names that key for as long as the entry lasts; the table is small and fixed, and an entry is simply
// overwritten when another key needs its place. Entries are 16 bytes, so the table stays in the nearest cache.
struct cached_key {
    PyObject *key;
    int8_t param, top;
    book_side side;
    level_field field;
    uint32_t index;
};
static_assert(sizeof(cached_key) == 16);
constexpr size_t KEY_CACHE_BITS = 9, KEY_PROBES = 4;
constexpr Py_ssize_t KEY_CACHE_TEXT = 64;  // longest key kept, in characters
cached_key KEY_CACHE[(size_t{1} << KEY_CACHE_BITS) + KEY_PROBES - 1];  // probes run past the last home slot

size_t key_home(PyObject *key) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - KEY_CACHE_BITS));
}

KIT_NOINLINE key_class class_miss(PyObject *key) {
    const key_class c = classify(key);
    // Only exact str keys (the text of a str never changes), short enough that keeping them alive costs nothing
    // worth counting, and levels that fit the entry; unknown keys go by the full rules every time.
    if (c.field == level_field::unknown || !PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) > KEY_CACHE_TEXT ||
        c.index > UINT32_MAX)
        return c;
    cached_key *probe = &KEY_CACHE[key_home(key)], *slot = probe;
    for (size_t i = 0; i < KEY_PROBES; ++i)
        if (!probe[i].key) {
            slot = &probe[i];
            break;
        }
    PyObject *old = std::exchange(slot->key, Py_NewRef(key));
    slot->param = c.param;
    slot->top = c.top;
    slot->side = c.side;
    slot->field = c.field;
    slot->index = static_cast<uint32_t>(c.index);
    Py_XDECREF(old);  // a str: freeing it runs no Python code
    return c;
}

// What the str `key` names, from the cache when it holds the key.
inline key_class class_of(PyObject *key) {
    const cached_key *probe = &KEY_CACHE[key_home(key)];
    for (size_t i = 0; i < KEY_PROBES; ++i)
        if (probe[i].key == key) return {probe[i].param, probe[i].top, probe[i].side, probe[i].field, probe[i].index};
    return class_miss(key);
}

// What one walk of parse carries from pair to pair.
struct parse_state {
    kit::ref instance_dict;  // self.__dict__, looked up on first need
};

int to_instance_dict(PyObject *self, parse_state &state, PyObject *key, PyObject *value) {
    if (!state.instance_dict) state.instance_dict = kit::ref::steal(PyObject_GetAttr(self, NAME_DICT.get()));
    return state.instance_dict ? PyObject_SetItem(state.instance_dict.get(), key, value) : -1;
}

// The level slot that `c` names in the record that `self` wraps at this moment, or NULL when there is none: no
// record, a side other than bid and ask, no book on that side (a record rebuilt from bytes without one
// counts as a book of depth 0), or a level beyond the capacity. `*book_out` gets the book.
md_book_entry *level_slot(PyObject *self, const key_class &c, md_orderbook **book_out) {
    md_variant *record = reinterpret_cast<market_data *>(self)->header;
    if (!record) return nullptr;
    md_orderbook *book = c.side == book_side::bid   ? record->tick.bid_book
                         : c.side == book_side::ask ? record->tick.ask_book
                                                    : nullptr;
    if (!book || c.index >= book->capacity) return nullptr;
    *book_out = book;
    return &book->levels[c.index];
}

// Applies one pair whose str key names `c`: a key <side>_<field>_<level> that names a level slot of a book writes
// that slot; any other key goes to the instance dictionary. Returns 0, or -1 with an error set.
int parse_pair(PyObject *self, parse_state &state, PyObject *key, PyObject *value, key_class c) {
    if (c.field == level_field::unknown && classify_text(key, &c) < 0) return -1;
    md_orderbook *book = nullptr;
    md_book_entry *level = c.field == level_field::other ? nullptr : level_slot(self, c, &book);
    if (!level) return to_instance_dict(self, state, key, value);
    // Converting anything but a float or an int runs Python code, which may give this object another record.
    const bool runs_code = !PyLong_CheckExact(value) && (c.field == level_field::orders || !PyFloat_CheckExact(value));
    double number = 0.0;
    uint64_t count = 0;
    if (c.field == level_field::orders) {
        kit::ref whole = kit::ref::steal(PyNumber_Long(value));
        if (!whole || kit::as_integer(whole.get(), &count, "uint64_t") < 0) return -1;
    } else if (kit::as_double(value, &number) < 0) {
        return -1;
    }
    if (runs_code && !(level = level_slot(self, c, &book))) return to_instance_dict(self, state, key, value);
    switch (c.field) {
        case level_field::price: level->price = number; break;
        case level_field::volume: level->volume = number; break;
        default: level->n_orders = count; break;
    }
    if (c.index >= book->size) book->size = c.index + 1;
    if (level->n_orders == 0) level->n_orders = 1;
    // Cleared at once, so that a walk that fails later does not leave a written book flagged sorted.
    book->sorted = 0;
    return 0;
}

// Puts both books in order, the bid book first.
void sort_books(md_tick *tick) {
    const struct {
        md_orderbook *book;
        const char *name;
    } sides[] = {{tick->bid_book, "bid"}, {tick->ask_book, "ask"}};
    for (const auto &side : sides) {
        const int rc = c_book_sort(side.book);
        if (rc != 0) {
            PyErr_Format(PyExc_RuntimeError, "OrderBook.%s sorting failed with error code %d.", side.name, rc);
            return;
        }
    }
}

// Applies the pairs that `walk` hands over (it calls its argument on each key, value and key class in order and
// stops at the first -1), then sorts both books. Failures leave an error set.
template <typename Walk>
void parse_pairs(PyObject *self, Walk walk) {
    if (!record_class::record_of(self)) return;
    parse_state state;
    auto apply = [self, &state](PyObject *key, PyObject *value, const key_class &c) {
        return parse_pair(self, state, key, value, c);
    };
    if (walk(apply) < 0) return;
    if (md_variant *record = record_class::record_of(self)) sort_books(&record->tick);
}

void parse_dict(PyObject *self, PyObject *kwargs) {
    parse_pairs(self, [kwargs](auto &&apply) {
        const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str", Py_TYPE(key)->tp_name);
                return -1;
            }
            // Converting a value runs Python code, which may change the dict: hold the pair.
            kit::ref held_key = kit::ref::borrow(key), held_value = kit::ref::borrow(value);
            if (apply(key, value, class_of(key)) < 0) return -1;
            if (PyDict_GET_SIZE(kwargs) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
        }
        return 0;
    });
}

PyObject *py_parse(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *py_lite(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

void parse(tick_data *self, PyObject *kwargs, int dispatch) {
    PyObject *me = reinterpret_cast<PyObject *>(self);
    if (dispatch) {
        kit::ref method = kit::ref::steal(kit::find_override(me, TICK_DATA_TYPE, NAME_PARSE.get(), kit::as_cfunction(py_parse)));
        if (method) {
            kit::ref done = kit::ref::steal(PyObject_CallOneArg(method.get(), kwargs));
            return;
        }
        if (PyErr_Occurred()) return;
    }
    parse_dict(me, kwargs);
}

// ---- TickData: lite, copy ----

PyObject *lite(tick_data *self, int dispatch, lite_options *opt) {
    PyObject *me = reinterpret_cast<PyObject *>(self);
    const int copy = kit::given(opt, 0) ? opt->a0 : 1;
    if (dispatch) {
        kit::ref method = kit::ref::steal(kit::find_override(me, TICK_DATA_TYPE, NAME_LITE.get(), kit::as_cfunction(py_lite)));
        if (method) {
            PyObject *result = PyObject_CallOneArg(method.get(), copy ? Py_True : Py_False);
            if (!result || result == Py_None || PyObject_TypeCheck(result, TICK_LITE_TYPE)) return result;
            PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(result)->tp_name,
                         "TickDataLite");
            Py_DECREF(result);
            return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    md_variant *record = record_class::record_of(me);
    if (!record) return nullptr;
    // A view of a lent tick is a light copy (record_class's lending rule).
    if (!copy && !record_class::tick_lent(me)) {
        PyObject *view = record_class::wrap(TICK_LITE_TYPE, record, 0);
        if (!view) return nullptr;
        // Making the view can run Python code, which may give a tick that borrows its record another one: the
        // view reads the record the tick holds now, which it keeps alive through the tick when the tick owns it.
        as_lite(view)->md.header = self->md.header;
        as_lite(view)->tick = reinterpret_cast<tick_data *>(Py_NewRef(me));
        ++self->views;
        return view;
    }
    const char *ticker = record->meta.ticker;
    md_variant *light = record_class::c_init_buffer(DTYPE_TICK_LITE, ticker ? ticker : "", record->meta.timestamp);
    if (PyErr_Occurred()) {
        c_ap_free(light);
        return nullptr;
    }
    std::memcpy(&light->tick_lite.bid_price, &record->tick_lite.bid_price, LITE_PAYLOAD);
    light->meta.ticker = ticker;  // the same interned text (or none) as the tick's
    PyObject *made = record_class::wrap(TICK_LITE_TYPE, light, 1);
    if (!made) c_ap_free(light);
    return made;
}

kit::signature parse_sig{"parse", kit::param{"kwargs", false, true}};
kit::signature lite_call_sig{"lite", kit::param{"copy", false, false}};

PyObject *py_parse(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *kwargs;
    if (kit::parse(parse_sig, args, nargs, kwnames, &kwargs) < 0) return nullptr;
    if (kit::check_arg_type(kwargs, &PyDict_Type, "kwargs", true, true) < 0) return nullptr;
    if (kwargs == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return nullptr;
    }
    parse(as_tick(self), kwargs, 0);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *py_lite(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *copy;
    if (kit::parse(lite_call_sig, args, nargs, kwnames, &copy) < 0) return nullptr;
    const int flag = copy ? PyObject_IsTrue(copy) : 1;
    if (flag < 0) return nullptr;
    lite_options opt{1, flag};
    return lite(as_tick(self), 0, &opt);
}

// MarketData.__copy__ copies the record and, for a tick, both books whole, so the copy's books are its own.
PyObject *py_copy(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (kit::no_arguments("__copy__", nargs, kwnames) < 0) return nullptr;
    return PyObject_Vectorcall(BASE_COPY, &self, 1, nullptr);
}

// ---- TickData: constructor ----

// The keywords of a constructor call that the signature does not name: a dict (the generic call, which hands
// it to parse), or, when the class itself is called, the call's own keywords, walked where they are so that no
// dict is built for them.
struct extra_keywords {
    PyObject *dict = nullptr;
    PyObject *kwnames = nullptr;  // the call's keyword names, the signature's among them
    PyObject *const *values = nullptr;
    Py_ssize_t count = 0;  // how many of them the signature does not name

    PyObject *top[4] = {};  // the call's own keywords: the values of the four top-of-book keys, borrowed

    bool any() const { return dict ? PyDict_GET_SIZE(dict) > 0 : count > 0; }

    // Calls apply(key, value, class) on each pair of the call's own keywords in order; stops at the first -1 and
    // returns it.
    template <typename Apply>
    int each(Apply apply) const {
        const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const key_class c = class_of(key);
            if (c.param < 0 && apply(key, values[k], c) < 0) return -1;
        }
        return 0;
    }

    // The values of the top-of-book keywords, borrowed, NULL where absent. Returns 0, or -1 with an error set.
    int top_of_book(PyObject *out[4]) const {
        kit::name *names[4] = {&NAME_BID_PRICE_1, &NAME_BID_VOLUME_1, &NAME_ASK_PRICE_1, &NAME_ASK_VOLUME_1};
        for (size_t j = 0; j < 4; ++j) {
            out[j] = dict ? PyDict_GetItemWithError(dict, names[j]->get()) : top[j];
            if (!out[j] && PyErr_Occurred()) return -1;
        }
        return 0;
    }
};

// ---- TickData: the books of a constructor call ----
//
// A tick that owns its record owns its books too (each through its OrderBook object). Called again, the
// constructor refills the record in place (see record_class::adopt), and the books with it: a borrowing wrapper
// (the service's, from_ptr's) and a C reader hold the books' addresses as well as the record's, and nothing tells
// whether one does. A book is therefore never given up by a constructor call, and it keeps its block: the
// configured depth is taken as far as the block holds it. A deeper depth configured since the book was made
// would need a new block, so the book keeps the depth of its block then, as a record keeps its size; keys for
// levels beyond it go to the instance dictionary, as for any level beyond a book's capacity. For the same reason a
// record without a book on a side (rebuilt from bytes without one) keeps none there, a book of depth 0: the book
// objects of a wrapper that borrows the record read none, and a book given to the record in place would be one
// that they do not see while the record's other readers do.

struct side_of_tick {
    PyObject *tick_data::*object;
    md_orderbook *md_tick::*book;
    md_direction direction;
};
constexpr side_of_tick SIDES[2] = {{&tick_data::bid, &md_tick::bid_book, DIRECTION_LONG},
                                   {&tick_data::ask, &md_tick::ask_book, DIRECTION_SHORT}};

// Whether a constructor call keeps the book of one side, which `*book` names then (NULL: the side stays without one;
// else the book is refilled): the object must own its record (a tick) and, through the side's OrderBook, the book
// that record points to, or the record must point to none there.
bool keeps_side(tick_data *tick, const side_of_tick &side, md_orderbook **book) {
    md_variant *held = tick->md.owner ? tick->md.header : nullptr;
    *book = nullptr;
    if (!held || held->meta.dtype != DTYPE_TICK) return false;
    *book = held->tick.*side.book;
    if (!*book) return true;
    PyObject *object = tick->*side.object;
    if (!Py_IS_TYPE(object, ORDER_BOOK_TYPE)) return false;
    const order_book *owner = reinterpret_cast<order_book *>(object);
    return owner->owner && owner->header == *book;
}

// Empties a kept book as a new side of `direction` starts: no levels, flagged sorted, the configured depth as
// far as its block holds it. The book's iteration position stays: a loop over the book whose body constructs
// the tick again goes on over the new levels from where it was, and ends, instead of starting over at every
// refill.
void refill_side(PyObject *object, md_orderbook *book, md_direction direction) {
    order_book *owner = reinterpret_cast<order_book *>(object);
    const uint64_t slots = owner->slots;  // what the block holds, whatever its capacity word says
    std::memset(static_cast<void *>(book), 0, c_book_record_size(slots));
    const uint64_t depth = *record_class::MD_CFG_BOOK_SIZE;
    book->capacity = depth < slots ? depth : slots;
    book->direction = direction;
    book->sorted = 1;
}

int tick_fill(PyObject *self, PyObject **arg, const extra_keywords &extra) {
    tick_data *tick = as_tick(self);
    double timestamp, last, open, prev_close, volume, notional, bid_total, ask_total, bid_weighted, ask_weighted;
    uint64_t count = 0;
    struct {
        double *out;
        double fallback;
    } floats[] = {{&timestamp, 0.0}, {&last, 0.0},      {&open, NAN},      {&prev_close, NAN},
                  {&volume, 0.0},    {&notional, 0.0}};
    for (size_t i = 0; i < 6; ++i)
        if (optional_double(arg[i + 1], floats[i].fallback, floats[i].out) < 0) return -1;
    if (arg[7] && kit::as_integer(arg[7], &count, "uint64_t") < 0) return -1;
    if (optional_double(arg[8], 0.0, &bid_total) < 0 || optional_double(arg[9], 0.0, &ask_total) < 0 ||
        optional_double(arg[10], NAN, &bid_weighted) < 0 || optional_double(arg[11], NAN, &ask_weighted) < 0)
        return -1;
    md_variant *record = record_class::create(DTYPE_TICK, arg[0], timestamp);
    if (!record) return -1;
    md_tick &t = record->tick;
    t.last_price = last;
    PyObject *top[4];
    double *top_fields[4] = {&t.bid_price, &t.bid_volume, &t.ask_price, &t.ask_volume};
    int failed = extra.top_of_book(top);
    // Held when they come from a dict: converting one runs Python code, which may empty the dict of the others.
    kit::ref held[4];
    for (size_t j = 0; j < 4 && extra.dict && !failed; ++j) held[j] = kit::ref::borrow(top[j]);
    for (size_t j = 0; j < 4 && !failed; ++j) failed = optional_double(top[j], NAN, top_fields[j]);
    if (failed) {
        c_ap_free(record);
        return -1;
    }
    t.open_price = open;
    t.prev_close = prev_close;
    t.total_traded_volume = volume;
    t.total_traded_notional = notional;
    t.total_trade_count = count;
    t.total_bid_volume = bid_total;
    t.total_ask_volume = ask_total;
    t.weighted_bid_price = bid_weighted;
    t.weighted_ask_price = ask_weighted;
    // A side whose book the object cannot keep gets a new one. Allocating runs Python code, which can only
    // make a side keepable (a nested constructor call gives it an owned book), never the reverse.
    kit::ref fresh[2];
    for (size_t i = 0; i < 2; ++i) {
        md_orderbook *kept;
        if (keeps_side(tick, SIDES[i], &kept)) continue;
        fresh[i] = kit::ref::steal(reinterpret_cast<PyObject *>(new_side(SIDES[i].direction)));
        if (!fresh[i]) {
            c_ap_free(record);
            return -1;
        }
    }
    // From here until the record is adopted nothing runs Python code.
    if (md_variant *held = tick->md.owner ? tick->md.header : nullptr; held && held->meta.dtype != DTYPE_TICK)
        return record_class::adopt(self, record, nullptr);  // refused there
    kit::ref dropped[2];  // sides given up, released once the object is whole again
    for (size_t i = 0; i < 2; ++i) {
        md_orderbook *book;
        if (keeps_side(tick, SIDES[i], &book)) {
            if (book) refill_side(tick->*SIDES[i].object, book, SIDES[i].direction);
        } else {
            if (KIT_UNLIKELY(!fresh[i])) {  // not reached (see above); a side is never given up unasked
                c_ap_free(record);
                PyErr_SetString(PyExc_RuntimeError, "TickData.__init__: a book changed hands while it was built");
                return -1;
            }
            book = reinterpret_cast<order_book *>(fresh[i].get())->header;
            dropped[i] = kit::ref::steal(std::exchange(tick->*SIDES[i].object, fresh[i].release()));
        }
        record->tick.*SIDES[i].book = book;
    }
    // A side given up leaves the tick, and may outlive this call in someone else's hands.
    int untied = 0;
    for (const kit::ref &side : dropped)
        if (side && record_class::untie_book(side.get(), self) < 0) untied = -1;
    if (record_class::adopt(self, record, nullptr) < 0) return -1;
    if (KIT_UNLIKELY(untied < 0)) {
        PyErr_NoMemory();
        return -1;
    }
    if (!extra.any()) return 0;
    if (extra.dict) {
        reinterpret_cast<tick_data_vtable *>(tick->md.vtab)->parse(tick, extra.dict, 1);
    } else {
        parse_pairs(self, [&extra](auto &&apply) { return extra.each(apply); });  // the class itself: no override
    }
    return PyErr_Occurred() ? -1 : 0;
}

int tick_init(PyObject *self, PyObject **arg, PyObject *extra) { return tick_fill(self, arg, extra_keywords{extra}); }

PyObject *tick_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);

// Calling TickData itself: the generic call's allocation, parse and constructor, without a dict for the keywords
// beyond the signature (the level keys, typically dozens). Once __new__ or __init__ of the class has been
// replaced from Python, the generic call runs them instead.
PyObject *tick_construct(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    const bool replaced = cls->tp_init != record_class::init<tick_sig, tick_init> || cls->tp_new != tick_new;
    if (KIT_UNLIKELY(replaced))
        return record_class::detail::generic_call(type, args, nargsf, kwnames);
    PyObject *no_args = record_class::detail::empty_args();
    kit::ref self = kit::ref::steal(no_args ? cls->tp_new(cls, no_args, nullptr) : nullptr);
    if (!self) return nullptr;
    PyObject *arg[std::size(tick_sig.params)];
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    extra_keywords extra{nullptr, kwnames, args + nargs};
    // One look-up per keyword sorts it: a parameter, a key for parse, and whether it is one of the top of book.
    auto find = [&extra](PyObject *key, PyObject *value) -> Py_ssize_t {
        const key_class c = class_of(key);
        if (c.param >= 0) return c.param;
        ++extra.count;
        if (c.top >= 0) extra.top[c.top] = value;
        return -1;
    };
    if (kit::parse_with(tick_sig, args, nargs, kwnames, arg, find) < 0) return nullptr;
    return tick_fill(self.get(), arg, extra) < 0 ? nullptr : self.release();
}

// ---- TickData: object ----

PyObject *tick_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = record_class::tp_new<&TICK_DATA_VTABLE>(type, args, kwargs);
    if (self) {
        as_tick(self)->bid = Py_NewRef(Py_None);
        as_tick(self)->ask = Py_NewRef(Py_None);
    }
    return self;
}

// Unties a side's object from `tick` as the tick goes or lets go of it (record_class's lending rule). Runs no Python
// code; a copy that cannot be made is reported as unraisable, and any pending error stays.
inline void untie_side(PyObject *tick, PyObject *side) {
    if (KIT_UNLIKELY(record_class::untie_book(side, tick) < 0)) record_class::report_lost_copy(side, false);
}

// Drops a tick's reference to a side's object, as Py_CLEAR does, untying it first. A book that its OrderBook owns
// goes with it.
inline void drop_side(PyObject *tick, PyObject *&slot) {
    untie_side(tick, slot);
    Py_CLEAR(slot);
}

void tick_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    drop_side(self, as_tick(self)->bid);
    drop_side(self, as_tick(self)->ask);
    record_class::MARKET_DATA_TYPE->tp_dealloc(self);
}

int tick_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_tick(self)->bid);
    Py_VISIT(as_tick(self)->ask);
    return record_class::MARKET_DATA_TYPE->tp_traverse(self, visit, arg);
}

int tick_clear(PyObject *self) {
    untie_side(self, as_tick(self)->bid);
    untie_side(self, as_tick(self)->ask);
    Py_SETREF(as_tick(self)->bid, Py_NewRef(Py_None));
    Py_SETREF(as_tick(self)->ask, Py_NewRef(Py_None));
    return record_class::MARKET_DATA_TYPE->tp_clear(self);
}

// Level 0 of one book, read through the record's pointer whatever the book's size or order. A tick without that
// book, or with a book of depth 0, has no level 0: NaN.
template <md_orderbook *md_tick::*Book, double md_book_entry::*Field>
PyObject *get_best(PyObject *self, void *) {
    md_variant *record = record_class::record_of(self);
    if (!record) return nullptr;
    const md_orderbook *book = record->tick.*Book;
    return PyFloat_FromDouble(book && book->capacity > 0 ? book->levels[0].*Field : NAN);
}

template <PyObject *tick_data::*Side>
PyObject *get_side(PyObject *self, void *) {
    return Py_NewRef(as_tick(self)->*Side);
}

PyGetSetDef tick_getset[] = {
    {"best_bid_price", get_best<&md_tick::bid_book, &md_book_entry::price>, nullptr,
     "Price of the bid book's first level; NaN when the book has none.", nullptr},
    {"best_ask_price", get_best<&md_tick::ask_book, &md_book_entry::price>, nullptr,
     "Price of the ask book's first level; NaN when the book has none.", nullptr},
    {"best_bid_volume", get_best<&md_tick::bid_book, &md_book_entry::volume>, nullptr,
     "Volume of the bid book's first level; NaN when the book has none.", nullptr},
    {"best_ask_volume", get_best<&md_tick::ask_book, &md_book_entry::volume>, nullptr,
     "Volume of the ask book's first level; NaN when the book has none.", nullptr},
    LITE_FIELDS,
    {"total_bid_volume", get_tick_field<&md_tick::total_bid_volume>, nullptr, "Total bid volume, as given.", nullptr},
    {"total_ask_volume", get_tick_field<&md_tick::total_ask_volume>, nullptr, "Total ask volume, as given.", nullptr},
    {"weighted_bid_price", get_tick_field<&md_tick::weighted_bid_price>, nullptr,
     "Weighted bid price, as given; NaN when not given.", nullptr},
    {"weighted_ask_price", get_tick_field<&md_tick::weighted_ask_price>, nullptr,
     "Weighted ask price, as given; NaN when not given.", nullptr},
    {"mid_price", get_mid_price, nullptr, MID_PRICE_DOC, nullptr},
    {"spread", get_spread, nullptr, SPREAD_DOC, nullptr},
    {"bid", get_side<&tick_data::bid>, nullptr,
     "The bid book (an OrderBook, best price first); None on an object made without the constructor.", nullptr},
    {"ask", get_side<&tick_data::ask>, nullptr,
     "The ask book (an OrderBook, best price first); None on an object made without the constructor.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tick_methods[] = {
    {"__copy__", kit::as_cfunction(py_copy), METH_FASTCALL | METH_KEYWORDS, "TickData.__copy__(self)"},
    {"parse", kit::as_cfunction(py_parse), METH_FASTCALL | METH_KEYWORDS, "TickData.parse(self, dict kwargs) -> void"},
    {"lite", kit::as_cfunction(py_lite), METH_FASTCALL | METH_KEYWORDS, "TickData.lite(self, bool copy=True) -> TickDataLite"},
    {nullptr, nullptr, 0, nullptr},
};

const char TICK_DOC[] =
    "TickData(str ticker, *, double timestamp, double last_price, double open_price=NAN, double prev_close=NAN, "
    "double total_traded_volume=0.0, double total_traded_notional=0.0, uint64_t total_trade_count=0, "
    "double total_bid_volume=0.0, double total_ask_volume=0.0, double weighted_bid_price=NAN, "
    "double weighted_ask_price=NAN, **kwargs)"
    "\n\n"
    "Every argument is keyword-only. An object made without the constructor has no record: its properties, "
    "parse, lite and the inherited accessors raise RuntimeError (bid and ask are None), and its text form is "
    "\"<TickData>(Uninitialized)\". A tick whose record holds no book (rebuilt from bytes without one) treats "
    "that side as a book of depth 0: best_* read NaN, parse sends its keys to the instance dictionary, and the "
    "constructor called again keeps the side without a book. An "
    "owning tick owns its books too: they are freed with its OrderBook objects.";

PyType_Slot tick_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(tick_new)},
    {Py_tp_init, reinterpret_cast<void *>(record_class::init<tick_sig, tick_init>)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tick_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(tick_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(tick_clear)},
    {Py_tp_getset, tick_getset},
    {Py_tp_methods, tick_methods},
    {Py_tp_repr, reinterpret_cast<void *>(tick_repr)},
    {Py_tp_doc, const_cast<char *>(TICK_DOC)},
    {0, nullptr},
};

PyType_Spec tick_spec{"tramsel.base.c_feedcore.c_quote.TickData", sizeof(tick_data), 0,
                      record_class::CLASS_FLAGS | Py_TPFLAGS_HAVE_GC, tick_slots};

}  // namespace

PyObject *tick_lite_from_header(md_variant *record, int owner) {
    return record_class::wrap(TICK_LITE_TYPE, record, owner);
}

PyObject *tick_from_header(md_variant *record, int owner) {
    kit::ref self = kit::ref::steal(record_class::wrap(TICK_DATA_TYPE, record, 0));
    if (!self) return nullptr;
    auto *bid = book_over(record->tick.bid_book, 0);
    if (!bid) return nullptr;
    Py_SETREF(as_tick(self.get())->bid, reinterpret_cast<PyObject *>(bid));
    auto *ask = book_over(record->tick.ask_book, 0);
    if (!ask) return nullptr;
    Py_SETREF(as_tick(self.get())->ask, reinterpret_cast<PyObject *>(ask));
    // Last, so that a failure above leaves the record and its books to the caller. An owning wrapper owns the
    // books too: every record handed over with ownership comes with books of its own (decoded or copied).
    if (owner) {
        as_tick(self.get())->md.owner = 1;
        bid->owner = bid->header != nullptr;
        ask->owner = ask->header != nullptr;
    } else {
        // Books that borrow the record's are tied to the tick: a lender of the tick lends them with it.
        record_class::tie_book(reinterpret_cast<PyObject *>(bid), self.get());
        record_class::tie_book(reinterpret_cast<PyObject *>(ask), self.get());
    }
    return self.release();
}

int ready_tick_lite(PyObject *module) {
    if (record_class::intern_names({&NAME_PARSE, &NAME_LITE, &NAME_DICT, &NAME_BID_PRICE_1, &NAME_BID_VOLUME_1,
                                    &NAME_ASK_PRICE_1, &NAME_ASK_VOLUME_1}) < 0)
        return -1;
    TICK_LITE_VTABLE = *record_class::MARKET_DATA_VTABLE;
    TICK_LITE_TYPE = record_class::ready(module, &lite_spec, &TICK_LITE_VTABLE);
    if (!TICK_LITE_TYPE) return -1;
    record_class::set_constructor<lite_sig, lite_init>(TICK_LITE_TYPE);
    return 0;
}

int ready_tick_data(PyObject *module) {
    BASE_COPY = PyDict_GetItemString(record_class::MARKET_DATA_TYPE->tp_dict, "__copy__");
    if (!BASE_COPY) {
        PyErr_SetString(PyExc_RuntimeError, "MarketData has no __copy__");
        return -1;
    }
    Py_INCREF(BASE_COPY);
    if (tick_sig.intern() < 0) return -1;  // parse classifies keys against it, constructor or not
    TICK_DATA_VTABLE = {*record_class::MARKET_DATA_VTABLE, parse, lite};
    TICK_DATA_TYPE = record_class::ready(module, &tick_spec, &TICK_DATA_VTABLE);
    if (!TICK_DATA_TYPE) return -1;
    TICK_DATA_TYPE->tp_vectorcall = tick_construct;  // not inherited: subclasses take the generic call
    return 0;
}

}  // namespace quote
