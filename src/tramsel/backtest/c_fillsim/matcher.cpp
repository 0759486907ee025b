// Matcher state, order lifecycle, generator and fill rules.
#include "matcher.h"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "runtime/istr_map.h"
#include "sessiontime/session_time.h"

namespace {

void no_object(_object *) {}
int no_report(sm_state *, md_trade_report *) { return -1; }
void no_order(sm_state *, _object *) {}
int no_unbind(sm_state *) { return -1; }
void no_report_lost(sm_state *, const long_md_id *, const char *) {}

constexpr uint64_t RNG_MULTIPLIER = 0x2545F4914F6CDD1Dull;

// What an order may lack of its volume, relative to it, and count as filled: the rounding that fills of decimal
// volumes leave. Each fill adds at most half an ulp of the filled volume, and every decimal volume (the order's
// and each fill's) is off by at most half an ulp of its own, so n fills end within about (n + 1) / 2 ulps of the
// volume: 32 ulps cover some sixty fills, while a remainder a billionth of the volume is millions of ulps.
// (An infinite volume gives inf - inf, NaN, and never counts as filled by this.)
constexpr double FILL_TOLERANCE = 32 * DBL_EPSILON;

bool is_nan(double x) { return x != x; }

// ---- deferred release ----
//
// Watchers and the callbacks they run may launch and cancel orders, add and remove watchers, while the
// matcher walks its working list or its watchers. Nodes that leave a list while a walk is under way are
// therefore detached (skipped by every walk, still readable) and freed when the outermost walk ends.

void free_node(sm_state *state, sm_order_node *node) {
    if (state->walk_depth || state->notify_depth) {
        node->next_detached = state->detached_nodes;
        state->detached_nodes = node;
    } else {
        std::free(node);
    }
}

void free_watcher(sm_state *state, sm_watcher *w) {
    if (state->notify_depth) {
        w->next_detached = state->detached_watchers;
        state->detached_watchers = w;
    } else {
        std::free(w);
    }
}

void release_detached(sm_state *state) {
    if (state->walk_depth || state->notify_depth) return;
    for (sm_order_node *n = state->detached_nodes; n;) {
        sm_order_node *next = n->next_detached;
        std::free(n);
        n = next;
    }
    state->detached_nodes = nullptr;
    for (sm_watcher *w = state->detached_watchers; w;) {
        sm_watcher *next = w->next_detached;
        std::free(w);
        w = next;
    }
    state->detached_watchers = nullptr;
}

struct walk_guard {
    sm_state *state;
    uint32_t sm_state::*depth;
    walk_guard(sm_state *s, uint32_t sm_state::*d) : state(s), depth(d) { ++(state->*depth); }
    ~walk_guard() {
        --(state->*depth);
        release_detached(state);
    }
};

// A hash of an address for the open-addressing tables below.
uint64_t mix_address(const void *p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return x;
}

// ---- records of working orders, process-wide ----
//
// An instruction record may work in one matcher at a time: two nodes over one record fill it twice from one
// offer, and a record refilled while it works changes its id and ticker under the matcher. Every working
// node's record is therefore kept here, whichever matcher holds it. Open addressing with linear probing;
// used under the interpreter lock only.
struct record_set {
    const void **slots = nullptr;
    size_t mask = 0;  // capacity - 1; capacity is a power of two, 0 before the first insert
    size_t count = 0;

    size_t home(const void *p) const { return static_cast<size_t>(mix_address(p)) & mask; }
    // The slot of `p`, or of the empty slot where it would go.
    size_t find(const void *p) const {
        size_t i = home(p);
        while (slots[i] && slots[i] != p) i = (i + 1) & mask;
        return i;
    }
    bool contains(const void *p) const { return count && slots[find(p)] == p; }
    // 0; SM_ERR_IN_USE when `p` is in the set already; SM_ERR_MEMORY (nothing changed).
    int insert(const void *p) {
        if ((count + 1) * 2 > (slots ? mask + 1 : 0) && grow() < 0)
            return contains(p) ? SM_ERR_IN_USE : SM_ERR_MEMORY;
        const size_t i = find(p);
        if (slots[i]) return SM_ERR_IN_USE;
        slots[i] = p;
        ++count;
        return SM_OK;
    }
    void erase(const void *p) {
        if (!count) return;
        size_t i = find(p);
        if (!slots[i]) return;
        // Backward shift: later entries of the probe run move up, so that no lookup stops at the hole.
        for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
            const size_t k = home(slots[j]);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i] = nullptr;
        --count;
    }
    int grow() {
        const size_t capacity = slots ? (mask + 1) * 2 : 16;
        auto *fresh = static_cast<const void **>(std::calloc(capacity, sizeof(void *)));
        if (!fresh) return SM_ERR_MEMORY;
        const void **old = slots;
        const size_t old_capacity = slots ? mask + 1 : 0;
        slots = fresh;
        mask = capacity - 1;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i]) slots[find(old[i])] = old[i];
        std::free(old);
        return SM_OK;
    }
};
record_set WORKING_RECORDS;

}  // namespace

// ---- the last price of each ticker ----
//
// Kept by address: records carry interned tickers, whose texts are never freed or moved, so filing a record's
// price takes a multiply and, mostly, one slot, and never reads the text. One ticker may come interned at two
// addresses (shared memory's pool and the heap's): the first address filed of a text holds its price, `texts`
// finds that address from the text, and each other address filed later leads to it through `others`, so that
// every address of one text reads one price. Open addressing with linear probing, at most half full; `slots`
// and `texts` hold one entry per text and share their capacity.
struct sm_ticker_prices {
    struct slot {
        const char *ticker;  // NULL: an empty slot
        double price;
    };
    struct other {
        const char *ticker;  // NULL: an empty slot
        const char *first;   // the address of the same text in `slots`
    };
    slot *slots = nullptr;
    const char **texts = nullptr;  // the first address filed of each text, placed by the hash of the text
    size_t mask = 0;               // capacity - 1 of both; a power of two, 0 while they are NULL
    size_t count = 0;              // texts
    other *others = nullptr;
    size_t others_mask = 0, n_others = 0;
    bool untitled_known = false;  // records without a ticker
    double untitled_price = NAN;
    // Copies of the texts of tickers that the matcher was given before any record of them was filed, each followed
    // by its text: a copy's address stands for its text as a record's interned one would, so that a price set by
    // hand for the matcher's ticker is filed under it, and records' addresses of that text lead to it.
    struct name {
        name *next;
        char *text() { return reinterpret_cast<char *>(this + 1); }
    };
    name *names = nullptr;

    sm_ticker_prices() = default;
    sm_ticker_prices(const sm_ticker_prices &) = delete;
    sm_ticker_prices &operator=(const sm_ticker_prices &) = delete;
    ~sm_ticker_prices() {
        std::free(slots);
        std::free(texts);
        std::free(others);
        while (name *n = names) {
            names = n->next;
            std::free(n);
        }
    }
};

namespace {

uint64_t text_hash(const char *ticker) { return c_istr_hash(ticker, std::strlen(ticker)); }

// The slot of the address `ticker` in `slots` (of `sm_ticker_prices::slot` or `other`), or NULL.
template <typename Slot>
Slot *find_address(Slot *slots, size_t mask, const char *ticker) {
    if (!slots) return nullptr;
    for (size_t i = mix_address(ticker) & mask;; i = (i + 1) & mask) {
        if (slots[i].ticker == ticker) return &slots[i];
        if (!slots[i].ticker) return nullptr;
    }
}

// The empty slot where the address `ticker`, not in `slots`, goes.
template <typename Slot>
Slot &free_slot(Slot *slots, size_t mask, const char *ticker) {
    size_t i = mix_address(ticker) & mask;
    while (slots[i].ticker) i = (i + 1) & mask;
    return slots[i];
}

size_t free_text(const char **texts, size_t mask, uint64_t hash) {
    size_t i = hash & mask;
    while (texts[i]) i = (i + 1) & mask;
    return i;
}

// The first address filed of the text of `ticker`, or NULL.
const char *find_text(const sm_ticker_prices &m, const char *ticker) {
    if (!m.texts) return nullptr;
    for (size_t i = text_hash(ticker) & m.mask;; i = (i + 1) & m.mask) {
        const char *text = m.texts[i];
        if (!text || std::strcmp(text, ticker) == 0) return text;
    }
}

// Doubles the slots of `slots` (of `capacity`, 0 before the first) and places its entries again; false when
// memory is exhausted (nothing changed).
template <typename Slot>
bool grow_addresses(Slot *&slots, size_t &mask, size_t capacity) {
    const size_t fresh_capacity = capacity ? capacity * 2 : 16;
    auto *fresh = static_cast<Slot *>(std::calloc(fresh_capacity, sizeof(Slot)));
    if (!fresh) return false;
    for (size_t i = 0; i < capacity; ++i)
        if (slots[i].ticker) free_slot(fresh, fresh_capacity - 1, slots[i].ticker) = slots[i];
    std::free(slots);
    slots = fresh;
    mask = fresh_capacity - 1;
    return true;
}

// Makes room for one more text; false when memory is exhausted (nothing changed).
bool make_room(sm_ticker_prices &m) {
    const size_t capacity = m.slots ? m.mask + 1 : 0;
    if ((m.count + 1) * 2 <= capacity) return true;
    const size_t fresh_capacity = capacity ? capacity * 2 : 16;
    auto *texts = static_cast<const char **>(std::calloc(fresh_capacity, sizeof(const char *)));
    if (!texts) return false;
    size_t mask = m.mask;
    if (!grow_addresses(m.slots, mask, capacity)) {
        std::free(texts);
        return false;
    }
    for (size_t i = 0; i < capacity; ++i)
        if (m.texts[i]) texts[free_text(texts, mask, text_hash(m.texts[i]))] = m.texts[i];
    std::free(m.texts);
    m.texts = texts;
    m.mask = mask;
    return true;
}

// Files the price of an address not in `slots`. false when memory is exhausted for a text not filed before,
// which then has no price.
[[gnu::noinline]] bool file_new_address(sm_ticker_prices &m, const char *ticker, double price) {
    const sm_ticker_prices::other *o = find_address(m.others, m.others_mask, ticker);
    const char *first = o ? o->first : find_text(m, ticker);
    if (first) {
        find_address(m.slots, m.mask, first)->price = price;
        // Without room, this address finds its text again the next time.
        if (!o && ((m.n_others + 1) * 2 <= (m.others ? m.others_mask + 1 : 0) ||
                   grow_addresses(m.others, m.others_mask, m.others ? m.others_mask + 1 : 0))) {
            free_slot(m.others, m.others_mask, ticker) = {ticker, first};
            ++m.n_others;
        }
        return true;
    }
    if (!make_room(m)) return false;
    free_slot(m.slots, m.mask, ticker) = {ticker, price};
    m.texts[free_text(m.texts, m.mask, text_hash(ticker))] = ticker;
    ++m.count;
    return true;
}

// Files the last price of `ticker` (an interned pointer, or NULL for records without one); false when memory is
// exhausted.
bool file_price(sm_ticker_prices &m, const char *ticker, double price) {
    if (!ticker) {
        m.untitled_known = true;
        m.untitled_price = price;
        return true;
    }
    if (sm_ticker_prices::slot *s = find_address(m.slots, m.mask, ticker)) {
        s->price = price;
        return true;
    }
    return file_new_address(m, ticker, price);
}

void prefetch_slot(const sm_ticker_prices &m, const char *ticker) {
    if (!m.slots) return;
    const sm_ticker_prices::slot *home = &m.slots[mix_address(ticker) & m.mask];
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*home));  // the compiler drops __builtin_prefetch here as dead code
#else
    __builtin_prefetch(home);
#endif
}

// The address that stands for the text `ticker` in `m`: the first one filed, else a copy of the text, filed now
// without a price. NULL when memory is exhausted.
const char *address_of_text(sm_ticker_prices &m, const char *ticker) {
    if (const char *first = find_text(m, ticker)) return first;
    const size_t length = std::strlen(ticker);
    auto *name = static_cast<sm_ticker_prices::name *>(std::malloc(sizeof(sm_ticker_prices::name) + length + 1));
    if (!name) return nullptr;
    std::memcpy(name->text(), ticker, length + 1);
    if (!file_new_address(m, name->text(), NAN)) {
        std::free(name);
        return nullptr;
    }
    name->next = m.names;
    m.names = name;
    return name->text();
}

double price_of(const sm_ticker_prices &m, const char *ticker) {
    if (!ticker) return m.untitled_known ? m.untitled_price : NAN;
    const sm_ticker_prices::slot *s = find_address(m.slots, m.mask, ticker);
    if (!s) {
        const char *first = find_text(m, ticker);
        if (!first) return NAN;
        s = find_address(m.slots, m.mask, first);
    }
    return s->price;
}

// Whether a launched order may fill at once. Only those fills read the last price of each ticker, so only such a
// matcher keeps them (file_last_price), whatever its ticker: a matcher of one ticker may take every ticker later.
// The options are set when the matcher is made and stay.
bool fills_at_launch(const sm_state *state) {
    return state->instant_fill && state->lag_ts == 0.0 && state->lag_n_transaction == 0;
}

// The matcher's table of last prices, made on first use; NULL when memory is exhausted.
sm_ticker_prices *prices_table(sm_state *state) {
    if (!state->ticker_prices) state->ticker_prices = new (std::nothrow) sm_ticker_prices;
    return state->ticker_prices;
}

[[gnu::noinline]] bool store_last_price(sm_state *state) {
    sm_ticker_prices *m = prices_table(state);
    return m && file_price(*m, state->last_ticker, state->last_price);
}

// Files `last_price` under `last_ticker`, the ticker that set it, in a matcher that keeps the last price of each
// ticker; called before the price of another ticker takes its place and before the matcher's ticker changes. false
// when memory is exhausted.
inline bool file_last_price(sm_state *state) {
    return !(state->last_ticker_known && fills_at_launch(state)) || store_last_price(state);
}

// Drops the node's references: its order and its cached id.
void release_objects(sm_order_node *node) {
    if (_object *order = std::exchange(node->order_obj, nullptr)) SM_HOST.release(order);
    if (_object *id = std::exchange(node->id_obj, nullptr)) SM_HOST.release(id);
}

// Takes `node` out of the working list and out of the process-wide set: the order no longer works anywhere. Its
// references stay for the notifications that follow. Returns false when it had already left.
bool detach_node(sm_state *state, sm_order_node *node) {
    if (node->detached) return false;
    for (sm_order_node **link = &state->working_orders; *link; link = &(*link)->next) {
        if (*link != node) continue;
        *link = node->next;  // node->next stays, so a walk standing on this node can go on
        node->detached = 1;
        WORKING_RECORDS.erase(node->instruction);
        --state->n_working;
        ++state->n_finished;
        return true;
    }
    return false;
}

// detach_node, and the node's references go too.
bool unlink_node(sm_state *state, sm_order_node *node) {
    if (!detach_node(state, node)) return false;
    release_objects(node);
    return true;
}

// Holds an order object for the length of an operation whose callbacks may drop the node's own reference.
struct order_hold {
    _object *obj;
    explicit order_hold(_object *o) : obj(o) {
        if (obj) SM_HOST.retain(obj);
    }
    ~order_hold() {
        if (obj) SM_HOST.release(obj);
    }
};

bool ids_equal(const long_md_id &node_id, const long_md_id &wanted) {
    const char *a = reinterpret_cast<const char *>(node_id.data);
    const char *b = reinterpret_cast<const char *>(wanted.data);
    switch (node_id.id_type) {
        case 1:
        case 2: return std::memcmp(a, b, 16) == 0;
        case 3:
        case 4: return std::memcmp(a, b, 8) == 0;
        case 5: return std::strncmp(a, b, LONG_ID_SIZE + 1) == 0;
        default: return std::memcmp(a, b, LONG_ID_SIZE) == 0;
    }
}

// Takes the allocators and flags of the first record's header. Only a copy is kept: the record's owner may
// free it while the matcher goes on, and the header's hook list belongs to that record alone.
void adopt_template(sm_state *state, const void *record) {
    const allocator_protocol *h = c_ap_protocol_from_ptr(const_cast<void *>(record));
    state->template_copy = {};
    state->template_copy.shm = h->shm;
    state->template_copy.shm_ctx = h->shm_ctx;
    state->template_copy.heap = h->heap;
    state->template_copy.with_lock = h->with_lock;
    state->template_copy.with_shm = h->with_shm;
    state->template_copy.with_freelist = h->with_freelist;
    state->template_copy.magic = AP_MAGIC;
    state->template_protocol = &state->template_copy;
}

// Whether the order of `node` may fill from a record of `ticker` stamped `data_ts`. The record passed the
// matcher's own ticker check, so an order of the record's ticker is the matcher's too; one whose ticker was
// changed while it worked, or (in a matcher that takes every ticker) one of another ticker, is not tried.
bool eligible(const sm_order_node *node, double data_ts, const char *ticker) {
    if (node->detached) return false;
    const md_trade_instruction *o = node->instruction;
    const int32_t s = o->order_state;
    if (s != 4 && s != 5 && s != 6 && s != 8) return false;
    return !(o->meta.timestamp > data_ts) && c_sm_same_ticker(o->meta.ticker, ticker);
}

void cancel_node(sm_state *state, sm_order_node *node) {
    order_hold hold(node->order_obj);
    md_trade_instruction *o = node->instruction;
    if (o->order_state != SM_ORDER_FILLED) {
        o->order_state = SM_ORDER_CANCELED;
        o->ts_canceled = state->timestamp;
    }
    {
        walk_guard guard(state, &sm_state::walk_depth);  // the node stays readable through the callbacks
        // The order stops working before anyone hears of its cancel: what the callbacks do (an end of day, a
        // launch elsewhere, constructing the order again) meets an order that is done here.
        const bool left = detach_node(state, node);
        c_sm_notify(state, SM_EVENT_CANCEL, node, nullptr);
        if (left) {
            release_objects(node);
            free_node(state, node);
        }
    }
    if (state->binding && hold.obj) SM_HOST.publish_order(state, hold.obj);
}

void write_trade_id(sm_state *state, long_md_id *id) {
    const uint64_t a = c_sm_rng_next(state);
    const uint64_t b = c_sm_rng_next(state);
    id->id_type = 7;
    std::memcpy(id->data, &a, 8);
    std::memcpy(id->data + 8, &b, 8);
    id->data[7] = static_cast<uint8_t>(0x40 | (id->data[7] & 0x0F));
    id->data[8] = static_cast<uint8_t>(0x80 | (id->data[8] & 0x3F));
}

// Tries every eligible working order of a record of `ticker`, newest first: `offer.rule` says whether the
// record offers the order a fill and sets quantity and price. Until the first fill no code runs, so the rules
// read the record in place; that fill's callbacks may construct the record again or free its books, so
// `offer.keep()` first copies whatever the rules still read from the record. Most records fill nothing and
// copy nothing.
template <typename Offer>
void walk_orders(sm_state *state, double data_ts, const char *ticker, Offer &offer) {
    walk_guard guard(state, &sm_state::walk_depth);
    for (sm_order_node *node = state->working_orders; node;) {
        sm_order_node *next = node->next;
        if (eligible(node, data_ts, ticker)) {
            double quantity, price;
            if (offer.rule(node->instruction, quantity, price)) {
                offer.keep();
                c_sm_fill(state, node, quantity, price);
            }
        }
        node = next;
    }
}

// An offer whose rule reads a few values of the record, taken before the walk: there is nothing to keep.
template <typename Values, typename Rule>
struct value_offer {
    Values v;
    Rule rule_of;
    bool rule(const md_trade_instruction *o, double &q, double &p) const { return rule_of(v, o, q, p); }
    void keep() {}
};
template <typename Values, typename Rule>
value_offer<Values, Rule> offer_of(Values v, Rule rule) {
    return {v, rule};
}

}  // namespace

sm_host SM_HOST{no_object, no_object, no_report, no_order, no_unbind, no_report_lost};

void c_sm_init_state(sm_state *state, const sm_options *options, uint64_t seed) {
    std::memset(state, 0, sizeof *state);
    state->last_price = NAN;
    c_sm_set_options(state, options);
    state->seed = seed;
    c_sm_rng_seed(state);
}

void c_sm_set_options(sm_state *state, const sm_options *options) {
    const sm_options defaults;
    const sm_options &o = options ? *options : defaults;
    state->fee_rate = o.fee_rate;
    state->instant_fill = o.instant_fill;
    state->lag_ts = o.lag_ts;
    state->lag_n_transaction = o.lag_n_transaction;
    state->hit_prob = o.hit_prob;
    state->slippery_rate = o.slippery_rate;
    state->incremental_order_volume = o.incremental_order_volume;
}

namespace {
// Whether the record ticker `ticker` (NUL-terminated, or NULL) is `length` bytes of `text` (NULL: any ticker).
bool ticker_is(const char *ticker, const char *text, size_t length) {
    if (!text) return true;
    return ticker && std::strlen(ticker) == length && std::memcmp(ticker, text, length) == 0;
}

// The address that stands for the ticker `text` (`length` bytes and a NUL) among the matcher's last prices: the
// ticker of `last_price` when it is that one, else the table's address of it, which a matcher that fills at launch
// makes for a ticker not filed yet, so that a price set by hand is filed under it. NULL where the matcher knows no
// price of that ticker (any other matcher keeps only the latest record's; a text with a NUL inside is no record's
// ticker). false when memory is exhausted.
bool ticker_address(sm_state *state, const char *text, size_t length, const char *&address) {
    address = nullptr;
    if (state->last_ticker_known && ticker_is(state->last_ticker, text, length)) {
        address = state->last_ticker;
        return true;
    }
    if (!fills_at_launch(state) || std::strlen(text) != length) return true;
    sm_ticker_prices *m = prices_table(state);
    address = m ? address_of_text(*m, text) : nullptr;
    return address != nullptr;
}

// The matcher has just taken the one ticker that `address` stands for (ticker_address): `last_price` becomes that
// ticker's, NaN where it knows none, so that no order of the ticker fills at launch at a price that a record of
// another ticker set.
void take_ticker_price(sm_state *state, const char *address) {
    if (state->last_ticker_known && address == state->last_ticker) return;
    state->last_ticker = address;
    state->last_ticker_known = address != nullptr;
    state->last_price = address ? price_of(*state->ticker_prices, address) : NAN;
}
}  // namespace

int c_sm_set_ticker(sm_state *state, const char *text, size_t length) {
    // Working orders of the old ticker would be filled at the new ticker's prices.
    for (const sm_order_node *node = state->working_orders; node; node = node->next)
        if (!ticker_is(node->instruction->meta.ticker, text, length)) return SM_ERR_OTHER_TICKER;
    // The same ticker again changes nothing: its last price, one set by hand too, stays.
    if (text ? state->ticker && state->ticker_length == length && std::memcmp(state->ticker, text, length) == 0
             : !state->ticker)
        return SM_OK;
    // At every change, as the records it takes next may be of another ticker (a matcher of one ticker sees none of
    // the others', and it may take every ticker again).
    if (!file_last_price(state)) return SM_ERR_MEMORY;
    char *copy = nullptr;
    const char *address = nullptr;
    if (text) {
        copy = static_cast<char *>(std::malloc(length + 1));
        if (!copy) return SM_ERR_MEMORY;
        std::memcpy(copy, text, length);
        copy[length] = 0;
        if (!ticker_address(state, copy, length, address)) {
            std::free(copy);
            return SM_ERR_MEMORY;
        }
    }
    std::free(state->ticker);
    state->ticker = copy;
    state->ticker_length = length;
    state->ticker_seen = nullptr;
    if (copy) take_ticker_price(state, address);
    return SM_OK;
}

int c_sm_set_last_price(sm_state *state, double price) {
    // In a matcher of one ticker every price is that ticker's. One given by hand after a reset, before any record,
    // needs the ticker's address, to be filed under it at the next change and come back with the ticker.
    if (state->ticker && !state->last_ticker_known) {
        const char *address;
        if (!ticker_address(state, state->ticker, state->ticker_length, address)) return SM_ERR_MEMORY;
        state->last_ticker = address;
        state->last_ticker_known = address != nullptr;
    }
    state->last_price = price;
    return SM_OK;
}

bool c_sm_takes_ticker_text(sm_state *state, const char *ticker) {
    // Record tickers hold no NUL, so a ticker with one inside matches none of them.
    if (!ticker || std::strlen(ticker) != state->ticker_length || std::strcmp(ticker, state->ticker) != 0)
        return false;
    state->ticker_seen = ticker;  // interned texts are never freed or moved
    return true;
}

double c_sm_last_price_of(const sm_state *state, const char *ticker) {
    if (state->last_ticker_known && c_sm_same_ticker(ticker, state->last_ticker)) return state->last_price;
    return state->ticker_prices ? price_of(*state->ticker_prices, ticker) : NAN;
}

// ---- generator ----

void c_sm_rng_seed(sm_state *state) {
    if (state->seed) {
        state->rng_state = state->seed;
        return;
    }
    const uint64_t t = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(getpid()));
    const uint64_t m = ((p << 16) ^ p) << 16;
    state->rng_state = (t ^ m) ? (t ^ m) : RNG_MULTIPLIER;
}

uint64_t c_sm_rng_next(sm_state *state) {
    uint64_t x = state->rng_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state->rng_state = x;
    return x * RNG_MULTIPLIER;
}

double c_sm_rng_uniform(sm_state *state) { return static_cast<double>(c_sm_rng_next(state) >> 11) * 0x1.0p-53; }

// ---- orders and watchers ----

sm_order_node *c_sm_find_order(sm_state *state, const long_md_id *order_id) {
    if (!state || !order_id) return nullptr;
    for (sm_order_node *node = state->working_orders; node; node = node->next)
        if (ids_equal(node->order_id, *order_id)) return node;
    return nullptr;
}

void c_sm_notify(sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report) {
    if (!state) return;
    walk_guard guard(state, &sm_state::notify_depth);
    for (sm_watcher *w = state->watchers; w;) {
        sm_watcher *next = w->next;
        if (w->fn) w->fn(state, event, node, report, w->user_data);
        w = next;
    }
}

void *c_sm_add_watcher(sm_state *state, sm_watcher_fn fn, void *user_data) {
    if (!state) return nullptr;
    auto *w = static_cast<sm_watcher *>(std::calloc(1, sizeof(sm_watcher)));
    if (!w) return nullptr;
    w->fn = fn;
    w->user_data = user_data;
    w->handle = w;
    sm_watcher **link = &state->watchers;
    while (*link) link = &(*link)->next;
    *link = w;
    return w->handle;
}

void c_sm_remove_watcher(sm_state *state, void *handle) {
    if (!state) return;
    for (sm_watcher **link = &state->watchers; *link; link = &(*link)->next) {
        sm_watcher *w = *link;
        if (w->handle != handle) continue;
        *link = w->next;  // w->next stays for a notification standing on w
        w->fn = nullptr;
        free_watcher(state, w);
        return;
    }
}

bool c_sm_record_working(const md_trade_instruction *record) { return WORKING_RECORDS.contains(record); }

int c_sm_launch(sm_state *state, md_trade_instruction *record, _object *order) {
    return c_sm_launch_with_id(state, record, order, nullptr);
}

int c_sm_launch_with_id(sm_state *state, md_trade_instruction *record, _object *order, _object *id, bool id_checked) {
    if (!state || !record) return SM_ERR_ARGUMENT;
    if (!c_sm_takes_ticker(state, record->meta.ticker)) return SM_ERR_OTHER_TICKER;
    if (!id_checked && c_sm_find_order(state, &record->order_id)) return SM_ERR_DUPLICATE;
    const int held = WORKING_RECORDS.insert(record);
    if (held == SM_ERR_IN_USE) return SM_ERR_IN_USE;
    if (!state->template_protocol) adopt_template(state, record);
    record->order_state = SM_ORDER_PLACED;
    record->ts_placed = state->timestamp;
    if (held != SM_OK) return SM_ERR_MEMORY;
    auto *node = static_cast<sm_order_node *>(std::calloc(1, sizeof(sm_order_node)));
    if (!node) {
        WORKING_RECORDS.erase(record);
        return SM_ERR_MEMORY;
    }
    ++state->launches;
    std::memcpy(&node->order_id, &record->order_id, sizeof(long_md_id));
    node->instruction = record;
    node->order_obj = order;
    if (order) SM_HOST.retain(order);
    node->id_obj = id;
    if (id) SM_HOST.retain(id);
    node->transaction_count_at_placement = state->last_transaction_count;
    node->next = state->working_orders;
    state->working_orders = node;
    ++state->n_working;

    order_hold hold(order);  // callbacks may cancel the new order; its record must outlive this call
    walk_guard guard(state, &sm_state::walk_depth);
    c_sm_notify(state, SM_EVENT_LAUNCH, node, nullptr);
    if (state->binding && order) SM_HOST.publish_order(state, order);

    // The record is read again only while the order still works here (its owner cannot refill it meanwhile).
    if (node->detached || !c_sm_takes_ticker(state, record->meta.ticker)) return SM_OK;
    // At the last price of the order's own ticker (which a limit order does not need: it fills at its limit). With
    // neither, c_sm_fill finds no price and makes no attempt.
    if (!fills_at_launch(state)) return SM_OK;
    const double limit = record->limit_price;
    const double last = c_sm_last_price_of(state, record->meta.ticker);
    double price;
    if (is_nan(limit)) {
        price = last;
    } else {
        price = c_sm_side_sign(record->side) > 0 ? std::fmax(limit, last) : std::fmin(limit, last);
    }
    c_sm_fill(state, node, NAN, price);
    return SM_OK;
}

int c_sm_cancel(sm_state *state, const long_md_id *order_id) {
    if (!state || !order_id) return SM_ERR_ARGUMENT;
    sm_order_node *node = c_sm_find_order(state, order_id);
    if (!node) return SM_ERR_NOT_WORKING;
    cancel_node(state, node);
    return SM_OK;
}

void c_sm_eod(sm_state *state) {
    if (!state) return;
    walk_guard guard(state, &sm_state::walk_depth);
    for (sm_order_node *node = state->working_orders; node;) {
        sm_order_node *next = node->next;
        if (!node->detached) cancel_node(state, node);
        node = next;
    }
}

namespace {
// Takes every working node out of the list at once (no events, no Python code): the nodes are detached and
// their records let go. Returns the chain, which release_nodes then releases.
sm_order_node *take_all_nodes(sm_state *state) {
    sm_order_node *first = state->working_orders;
    for (sm_order_node *node = first; node; node = node->next) {
        node->detached = 1;
        WORKING_RECORDS.erase(node->instruction);
    }
    state->working_orders = nullptr;
    state->n_working = 0;
    return first;
}

// Drops the references of a chain that take_all_nodes returned and frees its nodes. Dropping an order's last
// reference runs its finalizer, which may launch, cancel or end the day on this matcher: the chain is no longer
// in the list, so none of that reaches it, and a walk still standing on one of its nodes keeps it readable.
void release_nodes(sm_state *state, sm_order_node *first) {
    for (sm_order_node *node = first; node;) {
        sm_order_node *next = node->next;
        release_objects(node);
        free_node(state, node);
        node = next;
    }
}
}  // namespace

void c_sm_reset(sm_state *state) {
    if (!state) return;
    sm_order_node *dropped = take_all_nodes(state);
    sm_state kept;
    std::memcpy(&kept, state, sizeof kept);
    std::memset(state, 0, sizeof *state);
    state->template_protocol = kept.template_protocol ? &state->template_copy : nullptr;
    state->template_copy = kept.template_copy;
    state->watchers = kept.watchers;
    state->binding = kept.binding;
    state->seed = kept.seed;
    state->fee_rate = kept.fee_rate;
    state->instant_fill = kept.instant_fill;
    state->lag_ts = kept.lag_ts;
    state->lag_n_transaction = kept.lag_n_transaction;
    state->hit_prob = kept.hit_prob;
    state->slippery_rate = kept.slippery_rate;
    state->incremental_order_volume = kept.incremental_order_volume;
    state->walk_depth = kept.walk_depth;
    state->notify_depth = kept.notify_depth;
    state->detached_nodes = kept.detached_nodes;
    state->detached_watchers = kept.detached_watchers;
    state->ticker = kept.ticker;
    state->ticker_length = kept.ticker_length;
    state->ticker_seen = kept.ticker_seen;
    state->resets = kept.resets + 1;
    state->launches = kept.launches;
    state->last_price = NAN;
    delete kept.ticker_prices;  // forgotten with the last price
    c_sm_rng_seed(state);
    // Last: the orders' finalizers find the matcher reset, and what they launch stays.
    release_nodes(state, dropped);
}

void c_sm_free_state(sm_state *state) {
    if (!state) return;
    // Unbound first: the orders' finalizers below may drive the engine, which must not reach a state being freed.
    if (state->binding) SM_HOST.unbind(state);
    release_nodes(state, take_all_nodes(state));
    state->n_finished = 0;
    for (sm_watcher *w = state->watchers; w;) {
        sm_watcher *next = w->next;
        w->fn = nullptr;
        free_watcher(state, w);
        w = next;
    }
    state->watchers = nullptr;
    release_detached(state);
    std::free(std::exchange(state->ticker, nullptr));
    state->ticker_length = 0;
    state->ticker_seen = nullptr;
    delete std::exchange(state->ticker_prices, nullptr);
}

// ---- fills ----

void c_sm_fill(sm_state *state, sm_order_node *node, double quantity, double price) {
    if (!state || !node || !node->instruction || node->detached) return;
    md_trade_instruction *o = node->instruction;

    if (state->lag_ts > 0 || state->lag_n_transaction != 0) {
        if (state->lag_ts > 0 && state->lag_ts > state->timestamp - o->meta.timestamp) return;
        if (state->lag_n_transaction != 0 &&
            state->last_transaction_count - node->transaction_count_at_placement < state->lag_n_transaction)
            return;
    }

    const int sign = c_sm_side_sign(o->side);
    const double limit = o->limit_price;
    const bool has_limit = !is_nan(limit);
    if (is_nan(price)) {
        if (has_limit) price = limit;
    } else {
        if (sign > 0) {
            price += price * state->slippery_rate;
        } else if (sign < 0) {
            price -= price * state->slippery_rate;
        }
        if (has_limit) {
            if (sign > 0 && price > limit) price = limit;
            if (sign < 0 && price < limit) price = limit;
        }
    }
    // No price to fill at (an order without a limit on a bar without volume or a side quoted NaN): no attempt, so
    // no draw either; the price does not depend on the draw. A fill at NaN would carry a NaN notional and fee into
    // every sum of them.
    if (is_nan(price)) return;
    if (!(state->hit_prob >= 1.0)) {
        const double u = c_sm_rng_uniform(state);
        if (!(state->hit_prob > u)) return;
    }

    const double remaining = o->volume - o->filled_volume;
    const double qty = is_nan(quantity) ? remaining : (quantity < remaining ? quantity : remaining);
    if (qty <= 0) return;

    // This fill's own report: the callbacks may fill again, which rewrites the state's, and what they are given
    // and what is published must be this fill's.
    md_trade_report given;
    md_trade_report *r = &given;
    std::memset(r, 0, sizeof *r);
    r->meta.dtype = DTYPE_REPORT;
    r->meta.ticker = o->meta.ticker;
    r->meta.timestamp = state->timestamp;
    if (c_session_datetime_from_unix(state->timestamp, &r->meta.session_datetime) != 0)
        std::memset(&r->meta.session_datetime, 0, sizeof r->meta.session_datetime);
    r->meta.session_datetime.date_flag = 1;
    r->price = price;
    r->volume = qty;
    r->side = o->side;
    r->multiplier = o->multiplier;
    r->notional = qty * price * o->multiplier;
    r->fee = r->notional * state->fee_rate;
    std::memcpy(&r->order_id, &o->order_id, sizeof(long_md_id));
    write_trade_id(state, &r->trade_id);

    // A fill that takes all that remains leaves the order filled exactly: filled + (volume - filled) is not
    // always volume in floating point, and an order a hair short of its volume would work on for dust. So does
    // a fill after which what remains is rounding alone (fills of 0.6 and 0.3 add up to 0.8999999999999999, 1e-16
    // short of an order of 0.9): the report keeps the volume the record offered, and the order is filled.
    const double filled = o->filled_volume + qty;
    o->filled_volume = qty >= remaining || filled >= o->volume - o->volume * FILL_TOLERANCE ? o->volume : filled;
    o->filled_notional += std::fabs(r->notional);
    o->fee += r->fee;
    state->report = given;
    if (o->filled_volume == o->volume) {
        o->order_state = SM_ORDER_FILLED;
        o->ts_filled = state->timestamp;
    } else if (o->filled_volume > 0) {
        o->order_state = SM_ORDER_PARTFILLED;
    }

    order_hold hold(node->order_obj);  // the callbacks below may drop the node's own reference
    walk_guard guard(state, &sm_state::walk_depth);
    const uint64_t resets = state->resets;
    const char *ticker = o->meta.ticker;  // interned: lives as long as the process
    // Published as it was made: the watchers are given a report they may write to. (Bound by a callback, the
    // matcher publishes what they left.)
    const bool bound = state->binding != nullptr;
    md_trade_report kept;
    if (bound) kept = given;
    // A fill that completes the order ends its working before the callbacks hear of it, as a cancel does.
    const bool completed = o->order_state == SM_ORDER_FILLED && detach_node(state, node);
    c_sm_notify(state, SM_EVENT_FILL, node, &given);
    if (state->binding) {
        if (state->resets == resets) {
            SM_HOST.publish_report(state, bound ? &kept : &given);
        } else {
            SM_HOST.report_lost(state, &node->order_id, ticker);  // the node stays readable until the walk ends
        }
        if (hold.obj) SM_HOST.publish_order(state, hold.obj);
    }
    if (completed) {
        release_objects(node);
        free_node(state, node);
    } else if (!node->detached && o->order_state == SM_ORDER_FILLED && unlink_node(state, node)) {
        // (a node that left during the callbacks no longer holds its record, which may have been refilled)
        free_node(state, node);
    }
}

namespace {

// One side of a tick as the book walk reads it: the book's levels in place until the first fill, then a copy of
// them, since the callbacks of a fill may construct the tick again, which frees or refills its books.
struct book_side {
    static constexpr uint64_t INLINE_LEVELS = 32;
    const md_book_entry *levels = nullptr;
    uint64_t size = 0;
    bool present = false;
    md_book_entry *owned = nullptr;  // a copy too large for the inline levels
    md_book_entry inline_levels[INLINE_LEVELS];

    explicit book_side(const md_orderbook *book) : present(book != nullptr) {
        if (!book) return;
        levels = book->levels;
        size = book->size < book->capacity ? book->size : book->capacity;
    }
    book_side(const book_side &) = delete;
    book_side &operator=(const book_side &) = delete;
    ~book_side() { std::free(owned); }
    // false when memory is exhausted: the side then offers nothing more.
    bool keep() {
        md_book_entry *copy = inline_levels;
        if (size > INLINE_LEVELS) {
            copy = owned = static_cast<md_book_entry *>(std::malloc(size * sizeof(md_book_entry)));
            if (!copy) {
                present = false;
                size = 0;
                levels = nullptr;
                return false;
            }
        }
        if (size) std::memcpy(copy, levels, size * sizeof(md_book_entry));
        levels = copy;
        return true;
    }
};

struct book_offer {
    book_side ask, bid;
    bool kept = false;

    explicit book_offer(const md_tick *tick) : ask(tick->ask_book), bid(tick->bid_book) {}
    void keep() {
        if (kept) return;
        kept = true;
        // A side that cannot be copied (no memory) offers nothing to the orders after this one.
        ask.keep();
        bid.keep();
    }
    bool rule(const md_trade_instruction *o, double &q, double &p) const {
        const int sign = c_sm_side_sign(o->side);
        const double limit = o->limit_price;
        const bool has_limit = !is_nan(limit);
        const book_side &book = sign > 0 ? ask : bid;
        if (!book.present) return false;
        if (has_limit && sign == 0) return false;
        auto passes = [&](double level_price) {
            if (!has_limit) return true;
            return sign > 0 ? limit >= level_price : level_price >= limit;
        };
        const uint64_t size = book.size;
        if (has_limit && (size == 0 || !passes(book.levels[0].price))) return false;
        const double remaining = o->volume - o->filled_volume;
        double sum = 0, total = 0;
        for (uint64_t i = 0; i < size && sum < remaining; ++i) {
            const md_book_entry &level = book.levels[i];
            // A level without a price or volume ends the quoted book: a frame of ten level columns pads a thin one
            // with NaN.
            if (!passes(level.price) || is_nan(level.price) || is_nan(level.volume)) break;
            if (remaining - sum <= level.volume) {
                // The rest of the order: offered as the remaining itself, which the takes may not add up to.
                total += (remaining - sum) * level.price;
                sum = remaining;
                break;
            }
            sum += level.volume;
            total += level.volume * level.price;
        }
        if (!(sum > 0)) return false;
        q = sum;
        p = total / sum;
        return true;
    }
};

}  // namespace

void c_sm_match_book(sm_state *state, const md_tick *tick) {
    if (!state || !tick || !state->working_orders) return;
    book_offer offer(tick);
    walk_orders(state, tick->meta.timestamp, tick->meta.ticker, offer);
}

int c_sm_on_market_data(sm_state *state, const md_variant *record) {
    if (!state || !record) return SM_ERR_ARGUMENT;
    const char *ticker = record->meta.ticker;
    if (state->ticker) {
        if (!c_sm_takes_ticker(state, ticker)) return SM_OK;  // another ticker's data: ignored
    } else if (ticker != state->last_ticker && file_last_price(state) && state->ticker_prices) {
        // (The same text at another address files the same price again, harmlessly.) This record's price goes into
        // the table when a record of another ticker follows: its slot is fetched meanwhile, as records of many
        // tickers come in an order that the cache cannot foresee.
        prefetch_slot(*state->ticker_prices, ticker);
    }
    if (!state->template_protocol) adopt_template(state, record);
    const double ts = record->meta.timestamp;
    state->timestamp = ts;
    state->last_ticker = ticker;
    state->last_ticker_known = 1;
    const int32_t dtype = record->meta.dtype;
    switch (dtype) {
        case DTYPE_TRANSACTION:
        case DTYPE_ORDER:
        case DTYPE_REPORT:
        case DTYPE_INSTRUCTION: state->last_price = record->transaction.price; break;
        case DTYPE_TICK_LITE:
        case DTYPE_TICK:
        case DTYPE_BAR: state->last_price = record->tick_lite.last_price; break;
        default: state->last_price = 0.0; break;
    }
    static_assert(offsetof(md_bar, close_price) == offsetof(md_tick_lite, last_price));
    static_assert(offsetof(md_trade_instruction, limit_price) == offsetof(md_transaction, price));
    static_assert(offsetof(md_trade_report, price) == offsetof(md_transaction, price));

    // The rules of the flat records read a few values, taken before the walk: the fills' callbacks may
    // construct the record again.
    struct trade_values {
        double price, volume;
        int sign;
    };
    switch (dtype) {
        case DTYPE_TRANSACTION: {
            ++state->last_transaction_count;
            const md_transaction &t = record->transaction;
            auto offer = offer_of(trade_values{t.price, t.volume, c_sm_side_sign(t.side)},
                                  [](const trade_values &t, const md_trade_instruction *o, double &q, double &p) {
                                      const int sign = c_sm_side_sign(o->side);
                                      const double limit = o->limit_price;
                                      bool fills;
                                      if (is_nan(limit)) {
                                          fills = sign * t.sign > 0;
                                      } else {
                                          fills = (sign > 0 && limit > t.price) || (sign < 0 && t.price > limit);
                                      }
                                      q = t.volume;
                                      p = t.price;
                                      return fills;
                                  });
            walk_orders(state, ts, ticker, offer);
            break;
        }
        case DTYPE_ORDER: {
            if (!state->incremental_order_volume) break;
            const md_order &f = record->order;
            if (!(f.volume > 0)) break;
            auto offer = offer_of(trade_values{f.price, f.volume, c_sm_side_sign(f.side)},
                                  [](const trade_values &f, const md_trade_instruction *o, double &q, double &p) {
                                      const int sign = c_sm_side_sign(o->side);
                                      const double limit = o->limit_price;
                                      bool fills;
                                      if (is_nan(limit)) {
                                          fills = (sign > 0 && f.sign < 0) || (sign < 0 && f.sign > 0);
                                      } else {
                                          fills = (sign > 0 && limit >= f.price) || (sign < 0 && f.price >= limit);
                                      }
                                      q = f.volume;
                                      p = f.price;
                                      return fills;
                                  });
            walk_orders(state, ts, ticker, offer);
            break;
        }
        case DTYPE_TICK_LITE: {
            struct quote_values {
                double bid_price, bid_volume, ask_price, ask_volume;
            };
            const md_tick_lite &t = record->tick_lite;
            auto offer = offer_of(quote_values{t.bid_price, t.bid_volume, t.ask_price, t.ask_volume},
                                  [](const quote_values &t, const md_trade_instruction *o, double &q, double &p) {
                                      const int sign = c_sm_side_sign(o->side);
                                      const double limit = o->limit_price;
                                      const bool market = is_nan(limit);
                                      if (sign > 0) {
                                          q = t.ask_volume;
                                          p = t.ask_price;
                                          return (market || limit >= t.ask_price) && t.ask_volume > 0;
                                      }
                                      if (sign < 0) {
                                          q = t.bid_volume;
                                          p = t.bid_price;
                                          return (market || t.bid_price >= limit) && t.bid_volume > 0;
                                      }
                                      return false;
                                  });
            walk_orders(state, ts, ticker, offer);
            break;
        }
        case DTYPE_TICK: c_sm_match_book(state, &record->tick); break;
        case DTYPE_BAR: {
            struct bar_values {
                double high_price, low_price, volume, notional;
            };
            const md_bar &b = record->bar;
            auto offer = offer_of(bar_values{b.high_price, b.low_price, b.volume, b.notional},
                                  [](const bar_values &b, const md_trade_instruction *o, double &q, double &p) {
                                      const int sign = c_sm_side_sign(o->side);
                                      const double limit = o->limit_price;
                                      q = NAN;
                                      if (sign == 0) return false;
                                      if (is_nan(limit)) {
                                          p = b.volume > 0 ? b.notional / b.volume : NAN;
                                          return true;
                                      }
                                      if (sign > 0) {
                                          if (limit > b.high_price) {
                                              p = b.high_price;
                                              return true;
                                          }
                                          p = limit;
                                          return b.low_price < limit;
                                      }
                                      if (limit < b.low_price) {
                                          p = b.low_price;
                                          return true;
                                      }
                                      p = limit;
                                      return limit < b.high_price;
                                  });
            walk_orders(state, ts, ticker, offer);
            break;
        }
        default: break;
    }
    return SM_OK;
}
