// The simulated matcher's core: its state, working orders, watchers, generator and fill rules, in plain C++
// over records in place. Python reaches it only through the host operations the module installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/records.h"

struct _object;  // a Python object; the core only hands it to the host operations
struct sm_state;
struct sm_engine_binding;
struct sm_ticker_prices;

// Events a watcher hears.
enum sm_event : uint32_t {
    SM_EVENT_FILL = 0,
    SM_EVENT_CANCEL = 1,
    SM_EVENT_LAUNCH = 2,
};

// Order states the matcher reads and sets on instruction records.
inline constexpr int32_t SM_ORDER_PLACED = 5;
inline constexpr int32_t SM_ORDER_PARTFILLED = 6;
inline constexpr int32_t SM_ORDER_FILLED = 7;
inline constexpr int32_t SM_ORDER_CANCELED = 9;

// Result codes of the operations.
inline constexpr int SM_OK = 0;
inline constexpr int SM_ERR_ARGUMENT = -1;
inline constexpr int SM_ERR_DUPLICATE = -2;
inline constexpr int SM_ERR_NOT_WORKING = -3;
inline constexpr int SM_ERR_OTHER_TICKER = -4;
inline constexpr int SM_ERR_IN_USE = -5;  // the record is working already, in this matcher or another
inline constexpr int SM_ERR_MEMORY = -6;

struct sm_order_node {
    long_md_id order_id;
    md_trade_instruction *instruction;  // borrowed from order_obj
    _object *order_obj;                 // owned; NULL for an order launched from C alone
    uint64_t transaction_count_at_placement;
    sm_order_node *next;  // next older node; kept on a node that left the list while a walk was under way
    // Bookkeeping of walks that must survive callbacks which launch and cancel: a node that leaves the
    // list during a walk is only detached, then freed when the outermost walk ends.
    uint8_t detached;
    uint8_t padding[7];
    sm_order_node *next_detached;
    // The host's value of `order_id` (owned; NULL until the host asks): the id never changes while the node
    // lives, so its conversion is made once, not at every event.
    _object *id_obj;
};
static_assert(offsetof(sm_order_node, order_id) == 0 && offsetof(sm_order_node, instruction) == 136);
static_assert(offsetof(sm_order_node, order_obj) == 144 && offsetof(sm_order_node, next) == 160);

using sm_watcher_fn = void (*)(sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report,
                               void *user_data);

struct sm_watcher {
    sm_watcher_fn fn;
    void *user_data;
    void *handle;  // the node's own address
    sm_watcher *next;
    sm_watcher *next_detached;  // as for order nodes: removal during a notification is deferred
};

struct sm_state {
    allocator_protocol *template_protocol;  // NULL until the first record; then &template_copy
    double timestamp;
    double last_price;
    uint64_t last_transaction_count;
    uint64_t seed;
    uint64_t rng_state;
    double fee_rate;
    uint8_t instant_fill;
    double lag_ts;
    uint64_t lag_n_transaction;
    double hit_prob;
    double slippery_rate;
    uint8_t incremental_order_volume;
    sm_order_node *working_orders;
    uint64_t n_working;
    uint64_t n_finished;
    sm_watcher *watchers;
    sm_engine_binding *binding;
    md_trade_report report;
    // What the matcher keeps of the first record's allocator header (its allocators and flags), so that
    // payloads are still allocated the same way after that record is gone.
    allocator_protocol template_copy;
    uint32_t walk_depth;    // working-list walks under way
    uint32_t notify_depth;  // watcher-list walks under way
    sm_order_node *detached_nodes;
    sm_watcher *detached_watchers;
    // The matcher's own ticker (an owned copy; NULL: it takes every ticker). Records carry interned ticker
    // pointers, so the last pointer that matched is kept and compared first.
    char *ticker;
    size_t ticker_length;
    const char *ticker_seen;
    uint64_t resets;  // counts resets, so that a fill can tell that a callback reset the matcher under it
    // The ticker whose price `last_price` is (valid while `last_ticker_known`): that of the record that set it, or
    // the matcher's own ticker, which it took with that ticker's price or was given by hand (an address that
    // stands for the text in `ticker_prices`). A matcher without a ticker takes several, and an order fills only
    // at a price of its own ticker.
    const char *last_ticker;
    uint8_t last_ticker_known;
    // Counts launches, so that a launch which ran Python code can tell that the code launched orders meanwhile
    // (one of them may have been this very order, finished since).
    uint64_t launches;
    // The last price of each ticker the matcher saw, as it was when a record of another ticker followed or the
    // matcher's ticker changed (owned; NULL until then, and after a reset): `last_ticker`'s own is `last_price`.
    // Kept only by a matcher whose orders may fill at launch, whatever its ticker, so that once it takes every
    // ticker an order without a limit fills at its own ticker's price.
    sm_ticker_prices *ticker_prices;
};

// The matcher's options, as the constructor of its Python class takes them.
struct sm_options {
    double fee_rate = 0.0;
    bool instant_fill = false;
    double lag_ts = 0.0;
    uint64_t lag_n_transaction = 0;
    double hit_prob = 1.0;
    double slippery_rate = 1e-4;
    bool incremental_order_volume = false;
};

// What the core needs of its host (the Python module, or a test): holding and releasing order objects, and
// the engine publications, called only while the state is bound. The module installs its own at start-up;
// the defaults hold nothing and publish nothing.
struct sm_host {
    void (*retain)(_object *obj);
    void (*release)(_object *obj);
    int (*publish_report)(sm_state *state, md_trade_report *report);
    void (*publish_order)(sm_state *state, _object *order);
    int (*unbind)(sm_state *state);
    // A bound matcher could not publish the report of a fill on the order `order_id` of `ticker`: a callback
    // reset the matcher during the fill, which cleared the report.
    void (*report_lost)(sm_state *state, const long_md_id *order_id, const char *ticker);
};
extern sm_host SM_HOST;

// Zeroes `state`, sets its options and seed, `last_price` NaN, and seeds the generator.
void c_sm_init_state(sm_state *state, const sm_options *options, uint64_t seed);
void c_sm_set_options(sm_state *state, const sm_options *options);
// Gives the matcher its ticker (`length` bytes of `text`, copied; NULL: every ticker). 0; -4 when an order of
// another ticker is working (a matcher fills only its own ticker's orders); -6 when memory is exhausted. The
// ticker is unchanged on failure. Taking one ticker, the matcher takes that ticker's last price as `last_price`
// (NaN when it knows none); taking every ticker keeps `last_price`.
int c_sm_set_ticker(sm_state *state, const char *text, size_t length);
// Sets `last_price` by hand: in a matcher of one ticker it is that ticker's price, in one of every ticker the latest
// record's ticker's. 0; -6 when memory is exhausted (nothing changed).
int c_sm_set_last_price(sm_state *state, double price);
// Whether a record of `ticker` (an interned pointer, or NULL) belongs to the matcher: the pointer that matched
// last is compared here, the text out of line.
bool c_sm_takes_ticker_text(sm_state *state, const char *ticker);
inline bool c_sm_takes_ticker(sm_state *state, const char *ticker) {
    return !state->ticker || (ticker && ticker == state->ticker_seen) || c_sm_takes_ticker_text(state, ticker);
}
// Whether an order of `order_ticker` may fill from a record of `record_ticker` (interned pointers, or NULL): an
// order fills only from its own ticker's records. Records interned in another pool (shared memory's, the heap's)
// carry the same text at another address, so the text decides when the pointers differ.
inline bool c_sm_same_ticker(const char *order_ticker, const char *record_ticker) {
    return order_ticker == record_ticker ||
           (order_ticker && record_ticker && std::strcmp(order_ticker, record_ticker) == 0);
}

// The last price of `ticker` (an interned pointer, or NULL): `last_price` when it is `ticker`'s, else the last one
// filed for `ticker`, NaN for a ticker not seen. A `last_price` set by hand in a matcher of every ticker before any
// record is no ticker's.
double c_sm_last_price_of(const sm_state *state, const char *ticker);

sm_order_node *c_sm_find_order(sm_state *state, const long_md_id *order_id);
void c_sm_notify(sm_state *state, uint32_t event, sm_order_node *node, md_trade_report *report);
void *c_sm_add_watcher(sm_state *state, sm_watcher_fn fn, void *user_data);
void c_sm_remove_watcher(sm_state *state, void *handle);

int c_sm_launch(sm_state *state, md_trade_instruction *record, _object *order);
// c_sm_launch with the host's value of the order's id when the caller has made it already (`id`, or NULL):
// the new node takes a reference to it before any watcher hears of the order. `id_checked`: the caller found
// no working order with the record's id, and no launch has happened since (`launches` unchanged), so no
// working order can have it now.
int c_sm_launch_with_id(sm_state *state, md_trade_instruction *record, _object *order, _object *id,
                        bool id_checked = false);
// Whether `record` is the record of a working order of any matcher in this process (a record works in one
// matcher at a time, and its owner must not refill it meanwhile).
bool c_sm_record_working(const md_trade_instruction *record);
int c_sm_cancel(sm_state *state, const long_md_id *order_id);
void c_sm_eod(sm_state *state);
void c_sm_reset(sm_state *state);
void c_sm_free_state(sm_state *state);

void c_sm_rng_seed(sm_state *state);
uint64_t c_sm_rng_next(sm_state *state);
double c_sm_rng_uniform(sm_state *state);

int c_sm_on_market_data(sm_state *state, const md_variant *record);
void c_sm_fill(sm_state *state, sm_order_node *node, double quantity, double price);
void c_sm_match_book(sm_state *state, const md_tick *tick);

// The side sign of a side code: sell -1, neutral 0, buy +1, none 0.
inline int c_sm_side_sign(int32_t side) {
    static constexpr int SIGN[4] = {-1, 0, 1, 0};
    return SIGN[side & 3];
}
