// The matcher core over records built in C++: generator, order lifecycle, every fill rule, the report and
// walks that callbacks change under their feet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "matcher_records.h"
#include "runtime_fixture.h"

namespace {

// As a limit, NaN makes an order a market order. NaN equals nothing, itself included, so the tests
// ask isnan where they expect one.
constexpr double NaN = NAN;
constexpr int32_t BUY = 10, SELL = 8, NEUTRAL = 9;  // side codes: long open, short open, neutral open

// One shared literal: orders and records from the helpers carry the same ticker pointer. Tests
// about comparing by text use other addresses on purpose.
constexpr const char *TICKER = "AAA";

// The id is the first eight bytes of the order's identifier. Price and volume are NaN for an event
// that came without a report.
struct event {
    uint32_t kind;
    int64_t id;
    double price, volume;
};

// One matcher with a recording watcher; every record it made is freed at the end.
struct Matcher : ::testing::Test {
    // Zeroed, because the first init frees the state before anything has set it up.
    sm_state s{};
    // The matcher works on these records but does not free them; the fixture holds them until the
    // end, whatever became of their orders.
    std::vector<void *> owned;
    std::vector<event> events;
    // Lets a test act in the middle of a notification, for example to cancel or launch while the
    // matcher walks its list.
    std::function<void(uint32_t, sm_order_node *)> on_event;

    void SetUp() override { init({}, 42); }
    void TearDown() override {
        // The state goes first because it may still refer to working records, which are freed only
        // after it.
        c_sm_free_state(&s);
        for (void *p : owned) c_ap_free(p);
    }
    void init(sm_options o, uint64_t seed) {
        // Dropping the former state first lets one test start over many times with other options.
        // The watcher has to be added again each time, and a hook set earlier is gone, so tests
        // set on_event after init.
        c_sm_free_state(&s);
        c_sm_init_state(&s, &o, seed);
        c_sm_add_watcher(&s, watch, this);
        events.clear();
        on_event = nullptr;
    }
    static void watch(sm_state *, uint32_t ev, sm_order_node *node, md_trade_report *r, void *self) {
        auto *t = static_cast<Matcher *>(self);
        int64_t id;
        std::memcpy(&id, node->order_id.data, 8);
        // The event is stored before the hook runs, so events caused inside the hook follow the
        // one that caused them.
        t->events.push_back({ev, id, r ? r->price : NaN, r ? r->volume : NaN});
        if (t->on_event) t->on_event(ev, node);
    }
    template <typename T>
    T *make(md_data_type dtype, double ts) {
        T *r = new_record<T>(dtype, TICKER, ts);
        owned.push_back(r);
        return r;
    }
    // Only builds the order. Tests that expect a refusal use this and call the matcher themselves,
    // because launch below expects success.
    md_trade_instruction *order(int64_t id, int32_t side, double volume, double limit, double ts = 0.0) {
        md_trade_instruction *o = new_order(TICKER, id, side, volume, limit, ts);
        owned.push_back(o);
        return o;
    }
    md_trade_instruction *launch(int64_t id, int32_t side, double volume, double limit, double ts = 0.0) {
        md_trade_instruction *o = order(id, side, volume, limit, ts);
        EXPECT_EQ(c_sm_launch(&s, o, nullptr), 0);
        return o;
    }
    md_variant *trade(md_data_type dtype, double price, double volume, int32_t side, double ts = 1.0) {
        auto *t = make<md_transaction>(dtype, ts);  // an order-flow record has the same leading fields
        t->price = price;
        t->volume = volume;
        t->side = side;
        return reinterpret_cast<md_variant *>(t);
    }
    md_variant *lite(double bid, double bid_volume, double ask, double ask_volume, double ts = 1.0) {
        auto *t = make<md_tick_lite>(DTYPE_TICK_LITE, ts);
        t->bid_price = bid;
        t->bid_volume = bid_volume;
        t->ask_price = ask;
        t->ask_volume = ask_volume;
        // The last price is the middle of the quotes: 10.9 and 11.1 give 11.0, which the matcher
        // then takes as its own.
        t->last_price = (bid + ask) / 2;
        return reinterpret_cast<md_variant *>(t);
    }
    // The notional is given apart from the prices because a market order is priced at notional
    // over volume: 1150 over 100 gives 11.5, whatever the high and low are.
    md_variant *bar(double high, double low, double volume, double notional, double ts = 1.0) {
        auto *b = make<md_bar>(DTYPE_BAR, ts);
        b->high_price = high;
        b->low_price = low;
        b->close_price = (high + low) / 2;
        b->volume = volume;
        b->notional = notional;
        return reinterpret_cast<md_variant *>(b);
    }
    md_orderbook *book(md_direction dir, std::initializer_list<std::pair<double, double>> levels) {
        // The header and its levels share one block, so the request has to be sized for the number
        // of levels.
        auto *b = static_cast<md_orderbook *>(c_ap_request(c_book_record_size(levels.size()), nullptr));
        owned.push_back(b);
        b->capacity = b->size = levels.size();
        b->direction = dir;
        size_t i = 0;
        for (auto [p, v] : levels) b->levels[i++] = {p, v, 1};
        return b;
    }
    // Either book may be null, which means that side offers nothing. The books are freed through
    // the fixture's list and not through the tick.
    md_variant *tick(md_orderbook *bids, md_orderbook *asks, double ts = 1.0) {
        auto *t = make<md_tick>(DTYPE_TICK, ts);
        t->bid_book = bids;
        t->ask_book = asks;
        t->last_price = 10.0;
        return reinterpret_cast<md_variant *>(t);
    }
    size_t fills() const {
        size_t n = 0;
        for (const event &e : events) n += e.kind == SM_EVENT_FILL;
        return n;
    }
    const event &last_fill() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == SM_EVENT_FILL) return *it;
        // Stands in when nothing filled: its NaN price and volume equal no expected number, so the
        // check fails instead of reading past the events.
        static event none{99, 0, NaN, NaN};
        return none;
    }
};

// ---- generator ----

TEST_F(Matcher, SeedFortyTwoGivesTheKnownFirstStep) {
    sm_state a{};
    // Null options are accepted and leave the defaults in force.
    c_sm_init_state(&a, nullptr, 42);
    EXPECT_EQ(c_sm_rng_next(&a), 0x089B8ABA0D623742ull);
    EXPECT_EQ(a.rng_state, 0xA95514AAAull);
    // Seeded again so that the uniform draw starts from the same state: it is the first output
    // scaled to the range from 0 to 1, about 0.0336.
    c_sm_init_state(&a, nullptr, 42);
    EXPECT_DOUBLE_EQ(c_sm_rng_uniform(&a), 0.03362338106433849);
}

TEST_F(Matcher, SeedZeroTakesTimeAndProcessSoTwoStatesInOneSecondAgree) {
    sm_state a{}, b{};
    for (int tries = 0; tries < 3; ++tries) {  // the two seeds may straddle a second boundary
        c_sm_init_state(&a, nullptr, 0);
        c_sm_init_state(&b, nullptr, 0);
        if (a.rng_state == b.rng_state) break;
    }
    EXPECT_EQ(a.rng_state, b.rng_state);
    // A seed of 0 asks for one made on the spot, and the generator must not simply start at zero.
    EXPECT_NE(a.rng_state, 0u);
}

// ---- identifiers ----

struct id_case {
    int32_t node_kind;
    const char *node_bytes;
    int32_t wanted_kind;
    const char *wanted_bytes;
    bool equal;
};

TEST_F(Matcher, IdentifiersCompareByTheWorkingNodesKind) {
    // Each row gives the working order's kind and bytes, then those asked for. The first column
    // alone decides how many bytes are compared.
    const id_case cases[] = {
        {4, "\x05", 3, "\x05", true},                              // 64-bit kinds: first 8 bytes
        {3, "\x05\0\0\0\0\0\0\0X", 4, "\x05\0\0\0\0\0\0\0Y", true},  // bytes past 8 ignored
        {1, "0123456789abcdef", 2, "0123456789abcdef", true},       // 128-bit kinds: 16 bytes
        {1, "0123456789abcdefX", 1, "0123456789abcdefY", true},
        {5, "abc", 6, "abc", true},                                 // string: up to the NUL
        {5, "abc", 5, "abd", false},
        {7, "0123456789abcdef", 7, "0123456789abcdeF", false},      // others: all 128 bytes
        {6, "ab", 5, "ab", true},                                   // the wanted kind is not compared
    };
    for (const id_case &c : cases) {
        // A row that does not match leaves its order working, so each row begins with an empty
        // matcher.
        init({}, 42);
        md_trade_instruction *o = order(0, BUY, 1, 10.0);
        long_md_id wanted{};
        // The identifier is cleared and written before launch. Bytes the row does not set stay
        // zero, which matters for the kind that compares all 128.
        o->order_id = {};
        o->order_id.id_type = c.node_kind;
        std::memcpy(o->order_id.data, c.node_bytes, std::strlen(c.node_bytes) + (c.node_bytes[0] ? 0 : 1));
        // These rows hold NULs, where strlen stops after one byte. Copying nine brings the
        // differing ninth byte along, which the comparison has to ignore.
        if (c.node_kind == 3) std::memcpy(o->order_id.data, c.node_bytes, 9);
        wanted.id_type = c.wanted_kind;
        std::memcpy(wanted.data, c.wanted_bytes, std::strlen(c.wanted_bytes) + (c.wanted_bytes[0] ? 0 : 1));
        if (c.node_kind == 3) std::memcpy(wanted.data, c.wanted_bytes, 9);
        ASSERT_EQ(c_sm_launch(&s, o, nullptr), 0);
        // Find and cancel must agree on what counts as the same identifier; -3 is the answer for
        // an order that is not working.
        EXPECT_EQ(c_sm_find_order(&s, &wanted) != nullptr, c.equal) << c.node_kind << " " << c.node_bytes;
        EXPECT_EQ(c_sm_cancel(&s, &wanted), c.equal ? 0 : -3);
    }
    EXPECT_EQ(c_sm_find_order(&s, nullptr), nullptr);
}

// ---- lifecycle ----

TEST_F(Matcher, LaunchStampsTheOrderAndRefusesAWorkingId) {
    // Moves the matcher's clock to 5.0 first, so the placement time below is seen to come from the
    // clock and not from the order's own time of 0.
    c_sm_on_market_data(&s, lite(9, 1, 11, 1, 5.0));
    md_trade_instruction *a = launch(1, BUY, 10, 9.5);
    EXPECT_EQ(a->order_state, SM_ORDER_PLACED);
    EXPECT_EQ(a->ts_placed, 5.0);
    md_trade_instruction *twin = order(1, SELL, 3, 12.0);
    // The identifier alone decides: another side, volume and limit do not help. The refused record
    // keeps its state of 0 and causes no event.
    EXPECT_EQ(c_sm_launch(&s, twin, nullptr), -2);
    EXPECT_EQ(twin->order_state, 0);
    EXPECT_EQ(s.n_working, 1u);
    EXPECT_EQ(c_sm_launch(nullptr, twin, nullptr), -1);
    EXPECT_EQ(c_sm_launch(&s, nullptr, nullptr), -1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, SM_EVENT_LAUNCH);
}

TEST_F(Matcher, ARecordWorksInOneMatcherAtATime) {
    sm_state other{};
    c_sm_init_state(&other, nullptr, 7);
    md_trade_instruction *a = launch(1, BUY, 10, 11.0);
    EXPECT_TRUE(c_sm_record_working(a));
    EXPECT_EQ(c_sm_launch(&other, a, nullptr), SM_ERR_IN_USE);  // another matcher: refused, nothing changes
    EXPECT_EQ(other.n_working, 0u);
    EXPECT_EQ(c_sm_launch(&s, a, nullptr), SM_ERR_DUPLICATE);  // its own matcher finds its id first

    // Every way out of the working list lets the record go: fill, cancel, end of day, reset, free.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 10, SELL));
    EXPECT_FALSE(c_sm_record_working(a));
    md_trade_instruction *b = launch(2, BUY, 10, 11.0);
    // The identifier is copied so that the cancel does not work from memory inside the record it
    // is retiring.
    long_md_id id = b->order_id;
    c_sm_cancel(&s, &id);
    EXPECT_FALSE(c_sm_record_working(b));
    md_trade_instruction *c = launch(3, BUY, 10, 11.0);
    c_sm_eod(&s);
    md_trade_instruction *d = launch(4, BUY, 10, 11.0);
    c_sm_reset(&s);
    // One check for two ways out: the end of day released the first record, the reset the second.
    EXPECT_FALSE(c_sm_record_working(c) || c_sm_record_working(d));
    // A released record can be launched in another matcher, and freeing that matcher releases it
    // in turn.
    EXPECT_EQ(c_sm_launch(&other, d, nullptr), 0);
    c_sm_free_state(&other);
    EXPECT_FALSE(c_sm_record_working(d));

    // Many records at once: the set grows and keeps each one until it leaves.
    std::vector<md_trade_instruction *> many;
    for (int64_t i = 0; i < 300; ++i) many.push_back(launch(100 + i, BUY, 1, 9.0));
    for (size_t i = 0; i < many.size(); i += 2) {
        long_md_id gone = many[i]->order_id;
        c_sm_cancel(&s, &gone);
    }
    // The even positions were cancelled, so 150 records must be found and 150 not. A set that lost
    // a record while growing or removing would fail at its index.
    for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(c_sm_record_working(many[i]), i % 2 == 1) << i;
}

TEST_F(Matcher, TheTickerStaysWhileOrdersOfAnotherTickerWork) {
    md_trade_instruction *a = launch(1, BUY, 10, 11.0);
    EXPECT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_ERR_OTHER_TICKER);
    EXPECT_EQ(s.ticker, nullptr);
    // "AA" is only the beginning of the order's ticker, so the comparison has to cover the whole
    // length.
    EXPECT_EQ(c_sm_set_ticker(&s, "AA", 2), SM_ERR_OTHER_TICKER);
    ASSERT_EQ(c_sm_set_ticker(&s, TICKER, 3), 0);
    EXPECT_EQ(c_sm_set_ticker(&s, nullptr, 0), 0);
    // An order whose ticker changes while it works is not filled.
    a->meta.ticker = "BBB";
    ASSERT_EQ(c_sm_set_ticker(&s, "BBB", 3), 0);
    a->meta.ticker = TICKER;
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    EXPECT_EQ(fills(), 0u);
    // With no order working there is nothing left to conflict, so the ticker may change again.
    c_sm_eod(&s);
    EXPECT_EQ(c_sm_set_ticker(&s, TICKER, 3), 0);
}

TEST_F(Matcher, CancelRetiresThenNotifiesAndKeepsAFilledState) {
    md_trade_instruction *a = launch(1, BUY, 10, 9.5);
    launch(2, BUY, 10, 9.5);
    bool retired_during_event = false;
    on_event = [&](uint32_t ev, sm_order_node *node) {
        // the order works no more while the watchers hear of its cancel: an end of day there cannot reach it
        if (ev == SM_EVENT_CANCEL)
            retired_during_event = s.n_working == 1 && !c_sm_record_working(a) && !c_sm_find_order(&s, &node->order_id);
    };
    long_md_id id = a->order_id;
    EXPECT_EQ(c_sm_cancel(&s, &id), 0);
    EXPECT_TRUE(retired_during_event);
    EXPECT_EQ(a->order_state, SM_ORDER_CANCELED);
    EXPECT_EQ(s.n_working, 1u);
    EXPECT_EQ(s.n_finished, 1u);
    // A cancelled order is finished, and finished orders are not searched, so the same identifier
    // is now unknown.
    EXPECT_EQ(c_sm_cancel(&s, &id), -3);
    EXPECT_EQ(c_sm_cancel(&s, nullptr), -1);

    md_trade_instruction *b = launch(3, BUY, 10, 9.5);
    b->order_state = SM_ORDER_FILLED;  // set outside the matcher: a cancel keeps it
    id = b->order_id;
    EXPECT_EQ(c_sm_cancel(&s, &id), 0);
    EXPECT_EQ(b->order_state, SM_ORDER_FILLED);
    // A cancel that keeps the filled state must not stamp a time of cancelling either.
    EXPECT_EQ(b->ts_canceled, 0.0);
}

TEST_F(Matcher, EndOfDayCancelsNewestFirstAndDoesNothingWhenEmpty) {
    c_sm_eod(&s);
    EXPECT_TRUE(events.empty());
    for (int64_t id = 1; id <= 3; ++id) launch(id, BUY, 1, 9.0);
    // Drops the three launch events, so the cancels are counted from index 0.
    events.clear();
    c_sm_eod(&s);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 3);
    EXPECT_EQ(events[2].id, 1);
    EXPECT_EQ(s.n_working, 0u);
    EXPECT_EQ(s.n_finished, 3u);
}

TEST_F(Matcher, ResetKeepsOptionsSeedAndWatchersAndReplaysTheDraws) {
    init({.fee_rate = 0.01, .hit_prob = 0.5}, 7);
    md_trade_instruction *a = launch(1, BUY, 10, 12.0);
    // The seed decides whether this attempt at a hit probability of 0.5 succeeds, which is why
    // either working state is accepted further down.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 11.0, 1, BUY, 3.0));
    // The next output marks how far the generator got. The same launch and trade after the reset
    // must lead to the same output, so the reset returned it to its seed.
    const uint64_t first = c_sm_rng_next(&s);
    events.clear();
    c_sm_reset(&s);
    EXPECT_TRUE(events.empty());  // no events for the dropped orders
    EXPECT_EQ(a->order_state == SM_ORDER_PLACED || a->order_state == SM_ORDER_PARTFILLED, true);
    // The three counts are joined by or, so the result is 0 only if each of them is.
    EXPECT_EQ((s.n_working | s.n_finished | s.last_transaction_count), 0u);
    EXPECT_EQ(s.timestamp, 0.0);
    EXPECT_TRUE(std::isnan(s.last_price));
    EXPECT_EQ(s.fee_rate, 0.01);
    EXPECT_EQ(s.hit_prob, 0.5);
    EXPECT_EQ(s.seed, 7u);
    launch(1, BUY, 10, 12.0);
    EXPECT_EQ(events.size(), 1u);  // the watcher is still there
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 11.0, 1, BUY, 3.0));
    EXPECT_EQ(c_sm_rng_next(&s), first);
}

TEST_F(Matcher, AMatcherWithATickerTakesOnlyOrdersAndRecordsOfThatTicker) {
    ASSERT_EQ(c_sm_set_ticker(&s, TICKER, 3), 0);
    md_trade_instruction *foreign = new_order("BBB", 2, BUY, 1, 11.0);
    owned.push_back(foreign);
    EXPECT_EQ(c_sm_launch(&s, foreign, nullptr), SM_ERR_OTHER_TICKER);
    EXPECT_EQ(foreign->order_state, 0);
    EXPECT_EQ(s.n_working, 0u);
    EXPECT_TRUE(events.empty());
    // A refused order leaves no trace: not even the template for later allocations is taken from
    // its record.
    EXPECT_EQ(s.template_protocol, nullptr);

    md_trade_instruction *a = launch(1, BUY, 10, 11.0);
    // Tickers are compared by pointer first, then by text: an equal text elsewhere is the same ticker.
    static const char same_text[] = "AAA";
    // Another text, a shorter beginning and a longer text: none may pass for AAA.
    for (const char *other : {"BBB", "AA", "AAAA"}) {
        md_variant *t = trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 2.0);
        t->meta.ticker = other;
        EXPECT_EQ(c_sm_on_market_data(&s, t), 0);
    }
    md_variant *nameless = trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 2.0);
    nameless->meta.ticker = nullptr;
    c_sm_on_market_data(&s, nameless);
    // Records of other tickers, or of none, are dropped before they touch the clock, the last
    // price or the transaction count.
    EXPECT_EQ(s.timestamp, 0.0);
    EXPECT_TRUE(std::isnan(s.last_price));
    EXPECT_EQ(s.last_transaction_count, 0u);
    EXPECT_EQ(fills(), 0u);
    md_variant *t = trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 2.0);
    t->meta.ticker = same_text;
    c_sm_on_market_data(&s, t);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 3.0));
    EXPECT_EQ(fills(), 2u);
    // One unit from each of the two accepted trades, the first of which has an equal ticker text
    // at another address.
    EXPECT_EQ(a->filled_volume, 2.0);

    c_sm_reset(&s);  // the ticker stays
    EXPECT_EQ(c_sm_launch(&s, foreign, nullptr), SM_ERR_OTHER_TICKER);
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA\0B", 5), 0);  // a NUL inside: no record can carry it
    EXPECT_EQ(c_sm_launch(&s, order(3, BUY, 1, 11.0), nullptr), SM_ERR_OTHER_TICKER);
    ASSERT_EQ(c_sm_set_ticker(&s, nullptr, 0), 0);  // no ticker: every one
    EXPECT_EQ(c_sm_launch(&s, foreign, nullptr), 0);
}

TEST_F(Matcher, AMatcherOfEveryTickerFillsEachOrderOnlyFromItsOwnTickersRecords) {
    md_trade_instruction *a = launch(1, BUY, 100, 11.0);
    md_trade_instruction *b = new_order("BBB", 2, BUY, 100, 11.0);
    owned.push_back(b);
    ASSERT_EQ(c_sm_launch(&s, b, nullptr), 0);
    md_orderbook *asks = book(DIRECTION_SHORT, {{10.0, 1}});
    // One record of each kind that can fill an order, since each kind has its own walk and each
    // walk must check the ticker.
    md_variant *records[] = {trade(DTYPE_TRANSACTION, 10.0, 1, SELL), lite(9.9, 1, 10.0, 1), tick(nullptr, asks),
                             bar(10.5, 9.5, 1, 10.0)};
    for (md_variant *r : records) c_sm_on_market_data(&s, r);  // one each, then the bar's whole remainder
    // The trade, light tick and tick give one unit each and the bar the remaining 97, which
    // completes the 100.
    EXPECT_EQ(a->order_state, SM_ORDER_FILLED);
    EXPECT_EQ(b->filled_volume, 0.0);
    EXPECT_EQ(fills(), 4u);
    for (const event &e : events) EXPECT_TRUE(e.kind != SM_EVENT_FILL || e.id == 1);
    md_variant *nameless = trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 2.0);
    nameless->meta.ticker = nullptr;
    c_sm_on_market_data(&s, nameless);
    EXPECT_EQ(b->filled_volume, 0.0);

    // The order's ticker is compared by text when the pointers differ (a ticker interned in another pool).
    static const char other_pool[] = "BBB";
    for (md_variant *r : records) {
        // The same records under the other name. The later time puts them after the trade at 2.0
        // that had no ticker.
        r->meta.ticker = other_pool;
        r->meta.timestamp = 3.0;
        c_sm_on_market_data(&s, r);
    }
    EXPECT_EQ(b->order_state, SM_ORDER_FILLED);
    // Four more fills, again one per record, now for the order that the first pass left alone.
    EXPECT_EQ(fills(), 8u);

    // An instant fill takes the last price only from a record of the order's own ticker.
    init({.instant_fill = true, .slippery_rate = 0.0}, 42);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    md_trade_instruction *c = new_order("BBB", 3, BUY, 1, NaN);
    owned.push_back(c);
    ASSERT_EQ(c_sm_launch(&s, c, nullptr), 0);
    EXPECT_EQ(fills(), 0u);
    launch(4, BUY, 1, NaN);
    ASSERT_EQ(fills(), 1u);
    EXPECT_EQ(last_fill().id, 4);
    EXPECT_EQ(last_fill().price, 10.0);
}

TEST_F(Matcher, AMatcherOfEveryTickerKeepsTheLastPriceOfEachTickerItSaw) {
    // No slippage, so that a fill shows the last price unchanged.
    init({.instant_fill = true, .slippery_rate = 0.0}, 42);
    // Sends a trade under any ticker. The helper labels it AAA, so the name is replaced before the
    // matcher sees it.
    auto priced = [&](const char *ticker, double price, double ts) {
        md_variant *r = trade(DTYPE_TRANSACTION, price, 1, SELL, ts);
        r->meta.ticker = ticker;
        c_sm_on_market_data(&s, r);
    };
    // A last price set before any record is no ticker's: an order without a limit waits for its ticker.
    s.last_price = 5.0;
    EXPECT_TRUE(std::isnan(c_sm_last_price_of(&s, "AAA")));
    md_trade_instruction *waits = launch(9, BUY, 1, NaN);
    EXPECT_EQ(fills(), 0u);
    // Taken back so that the first AAA price does not fill this order and upset the count.
    ASSERT_EQ(c_sm_cancel(&s, &waits->order_id), SM_OK);
    // A limit order fills at its limit whatever ticker came last.
    priced("BBB", 20.0, 1.0);
    launch(1, BUY, 5, 10.0);
    ASSERT_EQ(fills(), 1u);
    EXPECT_EQ(last_fill().price, 10.0);

    // Many tickers, a ticker at two addresses (interned in two pools) and records without a ticker.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("T" + std::to_string(i));
    // The strings of both lists stay where they are from here on, because the matcher is given
    // their addresses as tickers.
    std::vector<std::string> again = names;  // the same texts at other addresses
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            // The second round swaps the lists, so each ticker is seen at both of its addresses:
            // T1 comes from the second list first, then from the first.
            const std::vector<std::string> &pool = (i + round) % 2 ? again : names;
            priced(pool[i].c_str(), 100.0 * round + i, 2.0 + i);
        }
    md_variant *nameless = trade(DTYPE_TRANSACTION, 7.0, 1, SELL, 3.0);
    nameless->meta.ticker = nullptr;
    c_sm_on_market_data(&s, nameless);
    priced("AAA", 10.0, 4.0);
    for (int i = 0; i < 300; ++i) {
        // A third address with the same text can be found by text only, not by pointer.
        const std::string third = names[i];  // an address never filed
        // The second round's price has to replace the first's: for T5 that is 105, not 5,
        // whichever address is asked.
        EXPECT_EQ(c_sm_last_price_of(&s, names[i].c_str()), 100.0 + i) << i;
        EXPECT_EQ(c_sm_last_price_of(&s, again[i].c_str()), 100.0 + i) << i;
        EXPECT_EQ(c_sm_last_price_of(&s, third.c_str()), 100.0 + i) << i;
    }
    // Asking without a ticker gives the price of the record that had none.
    EXPECT_EQ(c_sm_last_price_of(&s, nullptr), 7.0);
    EXPECT_EQ(c_sm_last_price_of(&s, "BBB"), 20.0);
    EXPECT_TRUE(std::isnan(c_sm_last_price_of(&s, "CCC")));

    // An order without a limit fills at its own ticker's last price, whichever came last; one of a ticker not
    // seen waits.
    md_trade_instruction *t7 = new_order(again[7].c_str(), 2, BUY, 1, NaN);
    md_trade_instruction *ccc = new_order("CCC", 3, BUY, 1, NaN);
    owned.insert(owned.end(), {t7, ccc});
    ASSERT_EQ(c_sm_launch(&s, t7, nullptr), 0);
    // Asked through the second address of T7, whose latest price is 100 + 7, although AAA traded
    // last.
    EXPECT_EQ(last_fill().price, 107.0);
    ASSERT_EQ(c_sm_launch(&s, ccc, nullptr), 0);
    EXPECT_EQ(fills(), 2u);

    // Taking one ticker, then another, keeps the last price of each; a reset forgets them.
    ASSERT_EQ(c_sm_cancel(&s, &ccc->order_id), SM_OK);
    priced("BBB", 21.0, 5.0);
    // BBB's 21.0 is the latest price at this moment and would be lost if taking another ticker did
    // not keep it.
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    priced("AAA", 11.0, 6.0);
    ASSERT_EQ(c_sm_set_ticker(&s, "CCC", 3), SM_OK);
    priced("CCC", 31.0, 7.0);
    ASSERT_EQ(c_sm_set_ticker(&s, nullptr, 0), SM_OK);
    EXPECT_EQ(c_sm_last_price_of(&s, "BBB"), 21.0);
    EXPECT_EQ(c_sm_last_price_of(&s, "AAA"), 11.0);
    EXPECT_EQ(c_sm_last_price_of(&s, "CCC"), 31.0);
    c_sm_reset(&s);
    EXPECT_TRUE(std::isnan(c_sm_last_price_of(&s, "BBB")));
    EXPECT_TRUE(std::isnan(c_sm_last_price_of(&s, "AAA")));
}

TEST_F(Matcher, TakingATickerTakesThatTickersLastPriceOrNone) {
    auto priced = [&](const char *ticker, double price, double ts) {
        md_variant *r = trade(DTYPE_TRANSACTION, price, 1, SELL, ts);
        r->meta.ticker = ticker;
        c_sm_on_market_data(&s, r);
    };
    // Builds and launches a market order for any ticker, expecting it to be accepted whether or
    // not it fills at once.
    auto market_buy = [&](const char *ticker, int64_t id) {
        md_trade_instruction *o = new_order(ticker, id, BUY, 1, NaN);
        owned.push_back(o);
        EXPECT_EQ(c_sm_launch(&s, o, nullptr), SM_OK);
        return o;
    };
    init({.instant_fill = true, .slippery_rate = 0.0}, 42);
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    priced("AAA", 10.0, 1.0);
    ASSERT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_OK);
    EXPECT_TRUE(std::isnan(s.last_price));
    md_trade_instruction *waits = market_buy("BBB", 1);  // not at AAA's price
    EXPECT_EQ(fills(), 0u);
    // Left working, this order would fill at the next BBB price and spoil the later counts.
    ASSERT_EQ(c_sm_cancel(&s, &waits->order_id), SM_OK);
    priced("BBB", 200.0, 2.0);
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    // AAA's price from before the change returns, not the 200.0 that came last.
    EXPECT_EQ(s.last_price, 10.0);
    market_buy("AAA", 2);
    EXPECT_EQ(last_fill().price, 10.0);
    // A price set by hand is the matcher's ticker's, and comes back with it.
    ASSERT_EQ(c_sm_set_last_price(&s, 5.0), SM_OK);
    ASSERT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_OK);
    EXPECT_EQ(s.last_price, 200.0);
    ASSERT_EQ(c_sm_set_ticker(&s, "CCC", 3), SM_OK);
    ASSERT_EQ(c_sm_set_last_price(&s, 30.0), SM_OK);  // a ticker no record has shown yet
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    EXPECT_EQ(s.last_price, 5.0);
    ASSERT_EQ(c_sm_set_ticker(&s, nullptr, 0), SM_OK);  // every ticker: the last price stays
    EXPECT_EQ(s.last_price, 5.0);
    // CCC has had no record so far; its price was set by hand and is found although the matcher
    // moved on to AAA.
    EXPECT_EQ(c_sm_last_price_of(&s, "CCC"), 30.0);
    priced("CCC", 31.0, 3.0);  // the record's address of CCC finds the price filed by hand
    priced("AAA", 11.0, 4.0);
    // The AAA trade came after CCC's, so 31.0 must have been kept for CCC when the latest price
    // changed.
    EXPECT_EQ(c_sm_last_price_of(&s, "CCC"), 31.0);
    // After a reset, a price set by hand is again the ticker's.
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    c_sm_reset(&s);
    ASSERT_EQ(c_sm_set_last_price(&s, 6.0), SM_OK);
    ASSERT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_OK);
    EXPECT_TRUE(std::isnan(s.last_price));
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    EXPECT_EQ(s.last_price, 6.0);

    // Without memory to name a ticker, neither the change nor the price by hand happens.
    c_sm_reset(&s);
    {
        rt_test::calloc_faults plan;
        plan.fail_at_least = 0;
        rt_test::ScopedCallocFaults armed(plan);
        EXPECT_EQ(c_sm_set_last_price(&s, 7.0), SM_ERR_MEMORY);
        EXPECT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_ERR_MEMORY);
    }
    // Neither call did half its work: the price is still missing and the matcher still belongs to
    // AAA.
    EXPECT_TRUE(std::isnan(s.last_price));
    EXPECT_STREQ(s.ticker, "AAA");

    // A matcher that fills nothing at launch keeps only the latest record's price.
    init({}, 42);
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    priced("AAA", 10.0, 1.0);
    // Taking the ticker it already has keeps the price, while a different one clears it.
    ASSERT_EQ(c_sm_set_ticker(&s, "AAA", 3), SM_OK);
    EXPECT_EQ(s.last_price, 10.0);
    ASSERT_EQ(c_sm_set_ticker(&s, "BBB", 3), SM_OK);
    EXPECT_TRUE(std::isnan(s.last_price));
    // Prices per ticker serve only orders that fill at launch, so without that option no table is
    // made.
    EXPECT_EQ(s.ticker_prices, nullptr);
}

TEST_F(Matcher, APriceWithoutMemoryToFileItLeavesItsTickerWaitingAndATickerChangeRefused) {
    init({.instant_fill = true, .slippery_rate = 0.0}, 42);
    // All names exist before the first address is taken, because a growing vector would move the
    // short strings.
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("T" + std::to_string(i));
    // The records are built ahead of time, since making them also needs the memory that is refused
    // later.
    std::vector<md_variant *> records;
    for (int i = 0; i < 10; ++i) {
        records.push_back(trade(DTYPE_TRANSACTION, 100.0 + i, 1, SELL, 1.0 + i));
        records.back()->meta.ticker = names[i].c_str();
    }
    for (int i = 0; i < 9; ++i) c_sm_on_market_data(&s, records[i]);  // T0 to T7 filed, a table full to its half
    ASSERT_EQ(c_sm_last_price_of(&s, "T7"), 107.0);
    rt_test::calloc_faults plan;
    plan.fail_at_least = 0;
    {
        rt_test::ScopedCallocFaults armed(plan);
        c_sm_on_market_data(&s, records[9]);  // T8's price finds no room
        EXPECT_EQ(c_sm_set_ticker(&s, "T9", 2), SM_ERR_MEMORY);  // nor T9's
    }
    ASSERT_GT(plan.failures, 0u);
    EXPECT_EQ(s.ticker, nullptr);
    // The price that could not be filed is given up. T8 then has none, which is better than
    // answering with T9's.
    EXPECT_TRUE(std::isnan(c_sm_last_price_of(&s, "T8")));
    // T9 is the latest ticker, so its price needs no table, and the refused ticker change did not
    // disturb it.
    EXPECT_EQ(c_sm_last_price_of(&s, "T9"), 109.0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c_sm_last_price_of(&s, names[i].c_str()), 100.0 + i) << i;
    md_trade_instruction *t8 = new_order("T8", 1, BUY, 1, NaN);
    owned.push_back(t8);
    ASSERT_EQ(c_sm_launch(&s, t8, nullptr), SM_OK);
    // The market order for T8 waits; filling at 109.0 would be another ticker's price.
    EXPECT_EQ(fills(), 0u);
    // With memory again, the change files T9's price.
    ASSERT_EQ(c_sm_cancel(&s, &t8->order_id), SM_OK);
    ASSERT_EQ(c_sm_set_ticker(&s, "T9", 2), SM_OK);
    ASSERT_EQ(c_sm_set_ticker(&s, nullptr, 0), SM_OK);
    // A record of T0 becomes the latest, so the next answer for T9 has to come from the table and
    // not from the last price.
    c_sm_on_market_data(&s, records[0]);
    EXPECT_EQ(c_sm_last_price_of(&s, "T9"), 109.0);
}

// ---- instant fill ----

TEST_F(Matcher, InstantFillTakesTheLastPriceUnderTheLimitClamp) {
    init({.instant_fill = true}, 42);
    c_sm_on_market_data(&s, lite(10.9, 1, 11.1, 1));
    ASSERT_EQ(s.last_price, 11.0);
    // The limit lies below the last price of 11.0, and yet the order fills at launch, at its
    // limit.
    launch(1, BUY, 5, 10.0);
    EXPECT_EQ(fills(), 1u);
    EXPECT_EQ(last_fill().price, 10.0);  // 11.0 slipped up, then clamped to the limit
    EXPECT_EQ(last_fill().volume, 5.0);

    // The same price and order as above; the lag of -1.0 alone keeps the order from filling at
    // launch.
    init({.instant_fill = true, .lag_ts = -1.0}, 42);
    c_sm_on_market_data(&s, lite(10.9, 1, 11.1, 1));
    launch(2, BUY, 5, 10.0);
    EXPECT_EQ(fills(), 0u);

    init({.instant_fill = true}, 42);
    launch(3, BUY, 5, NaN);  // market order before any market data
    EXPECT_EQ(fills(), 0u);
}

// ---- fill rules ----

struct rule_case {
    const char *name;
    int32_t side;
    double limit;
    bool fills;
    double price;  // before slippage
};

TEST_F(Matcher, TransactionRulesAreStrictForLimits) {
    // All rows meet one trade: a buy of 5 at 10.0. Limit orders need a price strictly better than
    // their limit; market orders fill only from a trade on their own side.
    const rule_case cases[] = {
        {"buy limit at the price", BUY, 10.0, false, 0},  {"buy limit above", BUY, 10.5, true, 10.0},
        {"sell limit at the price", SELL, 10.0, false, 0}, {"sell limit below", SELL, 9.5, true, 10.0},
        {"buy market on a buy", BUY, NaN, true, 10.0},     {"sell market on a buy", SELL, NaN, false, 0},
        {"neutral with a limit", NEUTRAL, 11.0, false, 0}, {"neutral market", NEUTRAL, NaN, false, 0},
    };
    for (const rule_case &c : cases) {
        init({.slippery_rate = 0.0}, 42);
        launch(1, c.side, 3, c.limit);
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, BUY));
        EXPECT_EQ(fills(), c.fills ? 1u : 0u) << c.name;
        // The price is compared only when a fill is due; otherwise there is no fill to read.
        if (c.fills) {
            EXPECT_EQ(last_fill().price, c.price) << c.name;
        }
    }
}

TEST_F(Matcher, OrderFlowRulesAreInclusiveAndNeedTheOption) {
    // Unlike trades, order flow fills a limit order at exactly its limit, whichever side the flow
    // is on. A market order needs flow from the opposite side.
    const struct {
        const char *name;
        int32_t side;
        double limit;
        int32_t flow_side;
        bool fills;
    } cases[] = {
        {"buy limit at a buy order's price", BUY, 10.0, BUY, true}, {"buy limit below", BUY, 9.9, SELL, false},
        {"sell limit at the price", SELL, 10.0, BUY, true},         {"buy market on a sell", BUY, NaN, SELL, true},
        {"buy market on a buy", BUY, NaN, BUY, false},               {"sell market on a buy", SELL, NaN, BUY, true},
        {"neutral", NEUTRAL, 10.0, SELL, false},
    };
    for (const auto &c : cases) {
        // Order flow counts as volume only with this option; a case after the loop repeats a
        // fitting order without it.
        init({.slippery_rate = 0.0, .incremental_order_volume = true}, 42);
        launch(1, c.side, 3, c.limit);
        c_sm_on_market_data(&s, trade(DTYPE_ORDER, 10.0, 5, c.flow_side));
        EXPECT_EQ(fills(), c.fills ? 1u : 0u) << c.name;
    }
    init({.slippery_rate = 0.0}, 42);
    launch(1, BUY, 3, 11.0);
    c_sm_on_market_data(&s, trade(DTYPE_ORDER, 10.0, 5, SELL));
    EXPECT_EQ(fills(), 0u);
    // Even when it may not fill anything, the order-flow record still moves the last price.
    EXPECT_EQ(s.last_price, 10.0);
}

TEST_F(Matcher, LightTickRulesAreInclusiveAndNeedVolume) {
    const struct {
        const char *name;
        int32_t side;
        double limit;
        double ask_volume;
        bool fills;
        double price;
    } cases[] = {
        {"buy at the ask", BUY, 10.2, 4, true, 10.2},  {"buy below the ask", BUY, 10.1, 4, false, 0},
        {"buy market", BUY, NaN, 4, true, 10.2},       {"empty ask", BUY, 11.0, 0, false, 0},
        {"sell at the bid", SELL, 10.0, 4, true, 10.0}, {"sell above the bid", SELL, 10.1, 4, false, 0},
        {"neutral market", NEUTRAL, NaN, 4, false, 0},
    };
    for (const auto &c : cases) {
        init({.slippery_rate = 0.0}, 42);
        launch(1, c.side, 10, c.limit);
        // The bid is fixed at 10.0 for 2; the ask is 10.2 with the row's volume, so that an empty
        // ask can be tried.
        c_sm_on_market_data(&s, lite(10.0, 2, 10.2, c.ask_volume));
        EXPECT_EQ(fills(), c.fills ? 1u : 0u) << c.name;
        if (c.fills) {
            EXPECT_EQ(last_fill().price, c.price) << c.name;
            // The order wants 10 but gets what the touched side shows: the ask's volume for a buy,
            // the bid's 2 for a sell.
            EXPECT_EQ(last_fill().volume, c.side == BUY ? c.ask_volume : 2) << c.name;
        }
    }
}

TEST_F(Matcher, BookWalkGivesOneVolumeWeightedFillWithinTheLimit) {
    init({.slippery_rate = 0.05}, 42);
    launch(1, BUY, 10, 10.5);
    // The limit of 10.5 admits two levels, 3 at 10.0 and 4 at 10.5, for 72 in all over 7. The
    // level at 11.0 is out of reach.
    md_orderbook *asks = book(DIRECTION_SHORT, {{10.0, 3}, {10.5, 4}, {11.0, 5}});
    c_sm_on_market_data(&s, tick(nullptr, asks));
    ASSERT_EQ(fills(), 1u);
    EXPECT_EQ(last_fill().volume, 7.0);
    EXPECT_EQ(last_fill().price, 10.5);  // 72 / 7 = 10.2857..., slipped up by 5%, clamped

    // The same walk without slippage shows the plain average, which the clamp hid above.
    init({.slippery_rate = 0.0}, 42);
    launch(1, BUY, 10, 10.5);
    c_sm_on_market_data(&s, tick(nullptr, asks));
    EXPECT_DOUBLE_EQ(last_fill().price, 72.0 / 7.0);

    const struct {
        const char *name;
        int32_t side;
        double limit;
        double volume;
        bool fills;
        double quantity;
    } cases[] = {
        {"best ask beyond the limit", BUY, 9.9, 5, false, 0},
        {"market order stops at its quantity", BUY, NaN, 5, true, 5},
        {"sell walks the bids", SELL, 9.0, 20, true, 6},
        {"neutral market walks the bids", NEUTRAL, NaN, 2, true, 2},
        {"neutral with a limit", NEUTRAL, 9.0, 2, false, 0},
    };
    // A sell with limit 9.0 takes 2 and 4 from the first two levels and stops before 8.5, so it
    // gets 6 of its 20.
    md_orderbook *bids = book(DIRECTION_LONG, {{9.5, 2}, {9.0, 4}, {8.5, 10}});
    for (const auto &c : cases) {
        init({.slippery_rate = 0.0}, 42);
        launch(1, c.side, c.volume, c.limit);
        c_sm_on_market_data(&s, tick(bids, asks));
        EXPECT_EQ(fills(), c.fills ? 1u : 0u) << c.name;
        if (c.fills) {
            EXPECT_EQ(last_fill().volume, c.quantity) << c.name;
        }
    }
    init({}, 42);
    launch(1, SELL, 1, NaN);
    c_sm_on_market_data(&s, tick(nullptr, asks));  // no bid book: nothing offered
    EXPECT_EQ(fills(), 0u);
}

TEST_F(Matcher, AWalkFillsFromTheRecordAsItWasGivenWhateverTheCallbacksDoToIt) {
    md_orderbook *asks = book(DIRECTION_SHORT, {{10.0, 3}, {10.5, 4}});
    md_variant *t = tick(nullptr, asks);
    md_variant *tx = trade(DTYPE_TRANSACTION, 10.0, 5, SELL);
    // The tick comes first because its run ruins the book; the trade's run does not use it.
    for (md_variant *given : {t, tx}) {
        init({.slippery_rate = 0.0}, 42);
        // Three orders of 100 are never completed by 7 or 5, so each is offered the record once,
        // two of them after a callback has spoiled it.
        for (int64_t id = 1; id <= 3; ++id) launch(id, BUY, 100, 11.0);
        // Set after init, which clears the hook.
        on_event = [&](uint32_t ev, sm_order_node *) {
            if (ev != SM_EVENT_FILL) return;
            // what a callback that constructs the record again, or frees its books, leaves behind
            if (given == t) {
                asks->levels[0] = {1.0, 100, 1};
                asks->size = asks->capacity = 0;
                t->tick.ask_book = nullptr;
            } else {
                tx->transaction.price = 1.0;
                tx->transaction.volume = 100;
            }
        };
        c_sm_on_market_data(&s, given);
        ASSERT_EQ(fills(), 3u);
        for (const event &e : events) {
            if (e.kind != SM_EVENT_FILL) continue;
            // The tick offers 3 + 4 at an average of 72 / 7 and the trade 5 at 10.0. The second
            // and third fills must equal the first.
            EXPECT_EQ(e.volume, given == t ? 7.0 : 5.0);
            EXPECT_DOUBLE_EQ(e.price, given == t ? 72.0 / 7.0 : 10.0);
        }
    }
}

TEST_F(Matcher, BarRulesTakeTheWholeRemainder) {
    // The bar runs from 10 to 12. A buy needs a limit above the low and pays no more than the
    // high; a sell needs one below the high and gets no less than the low.
    const rule_case cases[] = {
        {"buy limit inside", BUY, 11, true, 11},    {"buy limit above the high", BUY, 13, true, 12},
        {"buy limit at the low", BUY, 10, false, 0}, {"sell limit at the low", SELL, 10, true, 10},
        {"sell limit below the low", SELL, 9, true, 10}, {"sell limit at the high", SELL, 12, false, 0},
        {"buy market", BUY, NaN, true, 11.5},       {"neutral", NEUTRAL, 11, false, 0},
    };
    for (const rule_case &c : cases) {
        init({.slippery_rate = 0.0}, 42);
        launch(1, c.side, 7, c.limit);
        // The volume of 100 exceeds the order's 7. A market order is priced at 1150 / 100 = 11.5,
        // the bar's average.
        c_sm_on_market_data(&s, bar(12, 10, 100, 1150));
        EXPECT_EQ(fills(), c.fills ? 1u : 0u) << c.name;
        if (c.fills) {
            EXPECT_EQ(last_fill().price, c.price) << c.name;
            EXPECT_EQ(last_fill().volume, 7.0) << c.name;
        }
    }
    init({}, 42);
    md_trade_instruction *o = launch(1, SELL, 7, NaN);
    c_sm_on_market_data(&s, bar(12, 10, 0, 0));  // no volume: nothing to price the market order at
    EXPECT_EQ(fills(), 0u);
    EXPECT_EQ(o->order_state, SM_ORDER_PLACED);
}

TEST_F(Matcher, NoOrderFillsAtANaNPrice) {
    // Records with nothing to price a market order at: no attempt (no draw), no fill, and the order works on.
    const struct {
        const char *name;
        std::function<md_variant *(int32_t side)> record;
    } cases[] = {
        {"trade priced NaN", [&](int32_t side) { return trade(DTYPE_TRANSACTION, NaN, 5, side); }},
        {"order flow priced NaN", [&](int32_t side) { return trade(DTYPE_ORDER, NaN, 5, side == BUY ? SELL : BUY); }},
        {"light tick quoted NaN", [&](int32_t) { return lite(NaN, 5, NaN, 5); }},
        {"tick whose best level is NaN",
         [&](int32_t) { return tick(book(DIRECTION_LONG, {{NaN, 5}}), book(DIRECTION_SHORT, {{NaN, 5}})); }},
        {"bar without volume", [&](int32_t) { return bar(12, 10, 0, 0); }},
        {"bar with a NaN volume", [&](int32_t) { return bar(12, 10, NaN, 1150); }},
        {"bar with a NaN notional", [&](int32_t) { return bar(12, 10, 100, NaN); }},
    };
    for (const auto &c : cases)
        for (int32_t side : {BUY, SELL}) {
            // At a probability of 0.5 any attempt would draw, so an unchanged generator proves
            // that no attempt was made.
            init({.hit_prob = 0.5, .incremental_order_volume = true}, 42);
            md_trade_instruction *o = launch(1, side, 7, NaN);
            const uint64_t drawn = s.rng_state;
            c_sm_on_market_data(&s, c.record(side));
            EXPECT_EQ(fills(), 0u) << c.name << ", side " << side;
            EXPECT_EQ(s.rng_state, drawn) << c.name << ", side " << side;
            EXPECT_EQ(o->order_state, SM_ORDER_PLACED) << c.name << ", side " << side;
        }
    // Nor at a price that slippage makes NaN: an infinite one unslipped (inf x 0), or a NaN rate, limit or none.
    const struct {
        const char *name;
        double slippery_rate, price, limit;
    } slipped[] = {{"infinite price", 0.0, INFINITY, NaN}, {"NaN rate", NaN, 10.0, NaN}, {"NaN rate", NaN, 10.0, 11.0}};
    for (const auto &c : slipped) {
        // Here the record's price is valid for the rule or at least passes it, and only the
        // slipped price turns into NaN. That has to be noticed before the draw, not after it.
        init({.hit_prob = 0.5, .slippery_rate = c.slippery_rate}, 42);
        md_trade_instruction *o = launch(1, BUY, 7, c.limit);
        const uint64_t drawn = s.rng_state;
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, c.price, 5, BUY));
        EXPECT_EQ(fills(), 0u) << c.name;
        EXPECT_EQ(s.rng_state, drawn) << c.name;
        EXPECT_EQ(o->order_state, SM_ORDER_PLACED) << c.name;
    }
}

TEST_F(Matcher, ABookWalkStopsAtTheFirstLevelWithoutAPriceOrVolume) {
    // Two quoted levels, then the NaN padding that a frame of ten level columns gives a thin name.
    md_orderbook *padded = book(DIRECTION_SHORT, {{10.0, 100}, {10.1, 200}, {NaN, NaN}, {NaN, NaN}});
    md_orderbook *no_volume = book(DIRECTION_SHORT, {{10.0, 100}, {10.1, NaN}, {10.2, 300}});
    // The third level has a price and a volume, yet it must not be reached: the walk ends at the
    // first bad level and does not skip it.
    md_orderbook *no_price = book(DIRECTION_SHORT, {{10.0, 100}, {NaN, 200}, {10.2, 300}});
    const struct {
        const char *name;
        md_orderbook *asks;
        double limit, quantity, price;
    } cases[] = {
        {"market order on a padded book", padded, NaN, 300, (1000.0 + 2020.0) / 300},
        {"limit order on a padded book", padded, 11.0, 300, (1000.0 + 2020.0) / 300},
        {"market order, a level without volume", no_volume, NaN, 100, 10.0},
        {"limit order, a level without volume", no_volume, 11.0, 100, 10.0},
        {"market order, a level without price", no_price, NaN, 100, 10.0},
    };
    for (const auto &c : cases) {
        init({.slippery_rate = 0.0}, 42);
        // 500 is more than the usable levels of any row offer, so the fill shows exactly where the
        // walk stopped.
        md_trade_instruction *o = launch(1, BUY, 500, c.limit);
        c_sm_on_market_data(&s, tick(nullptr, c.asks));
        ASSERT_EQ(fills(), 1u) << c.name;
        // The padded book gives 100 + 200 at 3020 / 300, about 10.07; the other two give only the
        // first level's 100 at 10.0.
        EXPECT_EQ(last_fill().volume, c.quantity) << c.name;
        EXPECT_DOUBLE_EQ(last_fill().price, c.price) << c.name;
        EXPECT_EQ(o->order_state, SM_ORDER_PARTFILLED) << c.name;
    }
}

TEST_F(Matcher, EveryOrderIsOfferedTheWholeVolume) {
    launch(1, BUY, 10, 11.0);
    launch(2, BUY, 10, 11.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, SELL));
    ASSERT_EQ(fills(), 2u);
    // Events 0 and 1 are the launches. The trade of 5 fills 5 for each order, 10 in all, because
    // one order's fill does not reduce what the next is offered.
    EXPECT_EQ(events[2].volume, 5.0);
    EXPECT_EQ(events[3].volume, 5.0);
    EXPECT_EQ(events[2].id, 2);  // newest first
}

TEST_F(Matcher, OrdersStampedAfterTheDataWaitAndOnlyWorkingStatesFill) {
    // The order is stamped 5.0 and the data 4.0, so it has to wait. It also stays out of the
    // counts in the loop below, which uses the same data time.
    launch(1, BUY, 1, 11.0, 5.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, SELL, 4.0));
    EXPECT_EQ(fills(), 0u);
    md_trade_instruction *b = launch(2, BUY, 1, 11.0, 0.0);
    for (int32_t state : {0, 3, 9, 4, 8}) {
        events.clear();
        b->order_state = state;
        // Offers 0.1 of a volume of 1, so two fills do not complete the order and its state can be
        // set again for each round.
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 0.1, SELL, 4.0));
        EXPECT_EQ(fills(), state == 4 || state == 8 ? 1u : 0u) << state;
    }
}

// ---- gates ----

TEST_F(Matcher, HitProbabilityDrawsOncePerAttemptThatPassedTheLag) {
    init({.hit_prob = 0.0}, 42);
    launch(1, BUY, 10, 11.0);
    launch(2, BUY, 10, 11.0);
    // A second generator with the same seed is advanced by hand, so the number of draws can be
    // read from equal states.
    sm_state probe{};
    c_sm_init_state(&probe, nullptr, 42);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, SELL));
    EXPECT_EQ(fills(), 0u);
    // One draw for each of the two orders. Nothing filled, so no outputs went into a trade id.
    c_sm_rng_next(&probe);
    c_sm_rng_next(&probe);
    EXPECT_EQ(s.rng_state, probe.rng_state);

    // At a probability of 1.0 the outcome is certain and no draw is made for it.
    init({.hit_prob = 1.0}, 42);
    launch(1, BUY, 10, 11.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, SELL));
    c_sm_init_state(&probe, nullptr, 42);
    c_sm_rng_next(&probe);  // the trade id's two outputs, nothing else
    c_sm_rng_next(&probe);
    EXPECT_EQ(s.rng_state, probe.rng_state);
}

TEST_F(Matcher, TransactionLagCountsFromPlacement) {
    init({.lag_n_transaction = 2}, 42);
    // Five trades before the launch must not count. Their price of 20.0 plays no part, as no order
    // is working yet.
    for (int i = 0; i < 5; ++i) c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 20.0, 1, SELL));
    launch(1, BUY, 10, 11.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    EXPECT_EQ(fills(), 0u);  // 6th transaction: one since placement
    // The count stood at 5 at placement and is 7 now, which makes the two that the lag asks for.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    EXPECT_EQ(fills(), 1u);  // 7th

    init({.lag_ts = 2.0}, 42);
    // Placed at 1.0 with a lag of 2.0: at 2.5 only 1.5 has passed, while at 3.0 exactly 2.0 has,
    // and that is enough.
    launch(1, BUY, 10, 11.0, 1.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 2.5));
    EXPECT_EQ(fills(), 0u);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL, 3.0));
    EXPECT_EQ(fills(), 1u);
}

// ---- one fill ----

TEST_F(Matcher, PartialThenCompleteFillRetiresBeforeTheWatchers) {
    init({.fee_rate = 0.001, .slippery_rate = 0.0}, 42);
    md_trade_instruction *o = launch(1, SELL, 10, 9.0);
    // The notional is price times volume times multiplier: 10 x 4 x 2 = 80, and the fee rate of
    // 0.001 makes 0.08 of it.
    o->multiplier = 2.0;
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 4, BUY, 7.0));
    EXPECT_EQ(o->order_state, SM_ORDER_PARTFILLED);
    EXPECT_EQ(s.n_working, 1u);
    EXPECT_EQ(o->filled_volume, 4.0);
    EXPECT_DOUBLE_EQ(o->filled_notional, 80.0);
    EXPECT_DOUBLE_EQ(o->fee, 0.08);

    bool retired = false;
    on_event = [&](uint32_t ev, sm_order_node *) {
        // When the watcher hears of the completing fill, the order must have left the working list
        // already, so a watcher that cancels everything cannot reach it.
        retired = ev == SM_EVENT_FILL && s.n_working == 0 && s.n_finished == 1 && !c_sm_record_working(o);
    };
    // Offers 9, of which the order takes the remaining 6.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 9, BUY, 8.0));
    EXPECT_TRUE(retired);
    EXPECT_EQ(o->order_state, SM_ORDER_FILLED);
    EXPECT_EQ(o->ts_filled, 8.0);
    EXPECT_EQ(s.n_working, 0u);
    EXPECT_EQ(s.n_finished, 1u);
    EXPECT_EQ(s.working_orders, nullptr);

    // The state holds the last fill's report, so these values are the second fill's alone: 6 at
    // 10.0 with multiplier 2 is 120.
    const md_trade_report &r = s.report;
    EXPECT_EQ(r.meta.dtype, DTYPE_REPORT);
    EXPECT_STREQ(r.meta.ticker, "AAA");
    EXPECT_EQ(r.meta.timestamp, 8.0);
    EXPECT_EQ(r.meta.session_datetime.unix_ts, 8.0);
    EXPECT_EQ(r.meta.session_datetime.date_flag, 1);
    EXPECT_EQ(r.price, 10.0);
    EXPECT_EQ(r.volume, 6.0);
    EXPECT_EQ(r.side, SELL);
    EXPECT_DOUBLE_EQ(r.notional, 120.0);
    EXPECT_DOUBLE_EQ(r.fee, 0.12);
    EXPECT_EQ(std::memcmp(&r.order_id, &o->order_id, sizeof(long_md_id)), 0);
}

TEST_F(Matcher, AFillThatTakesAllThatRemainsLeavesTheOrderFilledExactly) {
    // first + (volume - first) is not volume for these in floating point: above it, then below it.
    const double pairs[][2] = {{893.871, 322.768}, {507.7, 64.4}};
    for (const auto &[volume, first] : pairs) {
        SCOPED_TRACE(volume);
        // Checks that the chosen numbers really round away from the volume; otherwise the test
        // would prove nothing.
        ASSERT_NE(first + (volume - first), volume);
        init({.slippery_rate = 0.0}, 42);
        md_trade_instruction *o = launch(1, BUY, volume, 11.0);
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, first, SELL));
        // Offers far more than remains, so the order takes the rest, and its filled volume must
        // equal the ordered one to the last bit.
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1000, SELL, 2.0));
        EXPECT_EQ(o->filled_volume, volume);
        EXPECT_EQ(o->order_state, SM_ORDER_FILLED);
        EXPECT_EQ(s.n_working, 0u);
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1000, SELL, 3.0));
        // The third trade finds no order. A sum just below the volume would have left one working
        // for a tiny remainder.
        EXPECT_EQ(fills(), 2u);

        // One tick whose levels together cover the order: the walk offers exactly the remaining.
        init({.slippery_rate = 0.0}, 42);
        o = launch(1, BUY, volume, 11.0);
        // The second level covers what the first leaves, and the quantity gathered over both must
        // again equal the volume exactly.
        c_sm_on_market_data(&s, tick(nullptr, book(DIRECTION_SHORT, {{10.0, first}, {10.5, 1000}})));
        EXPECT_EQ(o->filled_volume, volume);
        EXPECT_EQ(o->order_state, SM_ORDER_FILLED);
        EXPECT_EQ(last_fill().volume, volume);
    }
}

TEST_F(Matcher, FillsShortOfTheVolumeByRoundingAloneLeaveTheOrderFilledExactly) {
    // 0.6 + 0.3 is 0.8999999999999999: the second fill is less than the remaining 0.30000000000000004.
    ASSERT_LT(0.6 + 0.3, 0.9);
    init({.slippery_rate = 0.0, .incremental_order_volume = true}, 42);
    md_orderbook *asks = book(DIRECTION_SHORT, {{10.0, 0.3}});
    // The second fill is tried from each kind of record that offers its own volume. A bar is left
    // out because it gives the whole remainder.
    md_variant *seconds[] = {trade(DTYPE_TRANSACTION, 10.0, 0.3, SELL, 2.0), trade(DTYPE_ORDER, 10.0, 0.3, SELL, 2.0),
                             lite(9.9, 1, 10.0, 0.3, 2.0), tick(nullptr, asks, 2.0)};
    for (md_variant *second : seconds) {
        SCOPED_TRACE(second->meta.dtype);
        events.clear();
        // Identifier 1 can be used again in each round because the order before it is finished.
        md_trade_instruction *o = launch(1, BUY, 0.9, 11.0);
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 0.6, SELL));
        c_sm_on_market_data(&s, second);
        EXPECT_EQ(o->filled_volume, 0.9);
        EXPECT_EQ(o->order_state, SM_ORDER_FILLED);
        EXPECT_EQ(s.n_working, 0u);
        EXPECT_EQ(last_fill().volume, 0.3);  // the report keeps what the record offered
        c_sm_on_market_data(&s, second);
        EXPECT_EQ(fills(), 2u);
    }
    // A remainder a billionth of the volume is no rounding: the order works on for it.
    md_trade_instruction *o = launch(2, BUY, 0.9, 11.0);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 0.6, SELL, 3.0));
    // Leaves about 0.9e-9 of 0.9 open. That is far more than rounding produces, so the order must
    // not be called filled.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 0.3 - 0.9e-9, SELL, 3.0));
    EXPECT_EQ(o->order_state, SM_ORDER_PARTFILLED);
    EXPECT_EQ(s.n_working, 1u);
}

namespace {
// A watcher that runs `during` inside each fill's notification and then records what its report says.
struct report_reader {
    std::function<void()> during;
    std::vector<std::pair<int64_t, double>> seen;  // order id and volume of each fill's report, read afterwards
    static void watch(sm_state *, uint32_t ev, sm_order_node *, md_trade_report *r, void *self) {
        auto *t = static_cast<report_reader *>(self);
        if (ev != SM_EVENT_FILL) return;
        // The action is taken out before it runs, so fills that it causes itself do not run it
        // again.
        if (auto during = std::exchange(t->during, nullptr)) during();
        int64_t id;
        // Read only after the nested fills. If all fills shared one report, the inner one would
        // have overwritten these values by now.
        std::memcpy(&id, r->order_id.data, 8);
        t->seen.push_back({id, r->volume});
    }
};
}  // namespace

TEST_F(Matcher, EachFillsWatchersReadThatFillsReportWhateverFillsTheyRun) {
    launch(1, BUY, 100, 11.0);
    launch(2, SELL, 100, 10.5);
    report_reader reader;
    c_sm_add_watcher(&s, report_reader::watch, &reader);
    // The bid of 10.6 reaches the sell's limit of 10.5 and fills 3; the ask of 99.0 is far above
    // the buy's limit.
    md_variant *nested = lite(10.6, 3, 99.0, 1, 2.0);  // fills the sell only
    reader.during = [&] { c_sm_on_market_data(&s, nested); };
    // The ask of 10.2 is within the buy's limit, for 4, while the bid of 10.0 is too low for the
    // sell.
    c_sm_on_market_data(&s, lite(10.0, 1, 10.2, 4));  // fills the buy only
    // The nested fill is read to its end first, so order 2 with 3 comes before order 1 with 4.
    const std::vector<std::pair<int64_t, double>> expected{{2, 3.0}, {1, 4.0}};
    EXPECT_EQ(reader.seen, expected);
}

TEST_F(Matcher, TradeIdIsARandomVersionFourUuid) {
    init({}, 42);
    sm_state probe{};
    c_sm_init_state(&probe, nullptr, 42);
    // A volume of 100 outlasts twenty trades of 1, so one order yields twenty ids.
    launch(1, BUY, 100, 11.0);
    for (int i = 0; i < 20; ++i) {
        c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
        const long_md_id &id = s.report.trade_id;
        EXPECT_EQ(id.id_type, 7);
        EXPECT_EQ(id.data[7] >> 4, 0x4);
        EXPECT_EQ(id.data[8] >> 6, 0x2);
        // Each id takes two outputs in turn, and the probe follows step by step. No other draw may
        // come between fills, or the two would part.
        uint64_t a = c_sm_rng_next(&probe), b = c_sm_rng_next(&probe), got_a, got_b;
        std::memcpy(&got_a, id.data, 8);
        std::memcpy(&got_b, id.data + 8, 8);
        // Only six bits are fixed: the version in the top four of the first half, which is byte 7,
        // and the variant in the top two of byte 8. The rest is the raw output.
        EXPECT_EQ(got_a, (a & 0x0FFFFFFFFFFFFFFFull) | 0x4000000000000000ull);
        EXPECT_EQ(got_b, (b & ~0xC0ull) | 0x80ull);
        for (size_t k = 16; k < sizeof id.data; ++k) ASSERT_EQ(id.data[k], 0);
    }
}

TEST_F(Matcher, ReportSessionBlockIsZeroWhenTheTimeCannotBeConverted) {
    // A market order, so that the trade's price and side alone decide and the missing time is the
    // only oddity.
    launch(1, BUY, 1, NaN);
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, BUY, NaN));
    ASSERT_EQ(fills(), 1u);  // a NaN time stops neither the order nor the fill
    // memcmp takes in each byte of the block, so nothing may remain from an earlier or partial
    // conversion.
    session_datetime_t zero{};
    zero.date_flag = 1;
    EXPECT_EQ(std::memcmp(&s.report.meta.session_datetime, &zero, sizeof zero), 0);
}

TEST_F(Matcher, InternalRecordMovesTheClockAndPriceOnly) {
    launch(1, BUY, 1, NaN);
    auto *r = make<md_internal>(DTYPE_INTERNAL, 9.0);
    EXPECT_EQ(c_sm_on_market_data(&s, reinterpret_cast<md_variant *>(r)), 0);
    EXPECT_EQ(s.timestamp, 9.0);
    // The last price becomes 0.0 and no longer NaN, yet the waiting market order must not fill at
    // it.
    EXPECT_EQ(s.last_price, 0.0);
    EXPECT_EQ(fills(), 0u);
    EXPECT_EQ(c_sm_on_market_data(&s, nullptr), -1);
    EXPECT_EQ(c_sm_on_market_data(nullptr, reinterpret_cast<md_variant *>(r)), -1);
}

TEST_F(Matcher, TemplateOutlivesTheFirstRecord) {
    // Not made through the fixture's helper, which would free it a second time at the end.
    auto *first = new_record<md_tick_lite>(DTYPE_TICK_LITE, TICKER, 1.0);
    c_sm_on_market_data(&s, reinterpret_cast<md_variant *>(first));
    c_ap_free(first);
    ASSERT_NE(s.template_protocol, nullptr);
    // The first record is gone, so this works only if the matcher kept its own copy of the
    // allocator's description and not a pointer into the record.
    void *payload = c_ap_request(64, s.template_protocol);
    EXPECT_NE(payload, nullptr);
    c_ap_free(payload);
}

// ---- callbacks that change the lists under the walks ----

TEST_F(Matcher, CallbacksMayCancelOtherOrdersDuringAFillWalk) {
    md_trade_instruction *older = launch(1, BUY, 10, 11.0);
    launch(2, BUY, 10, 11.0);
    on_event = [&](uint32_t ev, sm_order_node *node) {
        int64_t id;
        std::memcpy(&id, node->order_id.data, 8);
        if (ev == SM_EVENT_FILL && id == 2) {
            long_md_id other = older->order_id;
            c_sm_cancel(&s, &other);  // the walk's saved successor leaves the list
            // This order would fit the trade as well, but it enters at the head, behind the walk,
            // and waits for the next record.
            launch(3, SELL, 1, 1.0);  // and a new order comes in at the head
        }
    };
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    // Only order 2 fills: order 1 was cancelled before its turn, and order 3 was not there when
    // the walk began.
    EXPECT_EQ(fills(), 1u);
    EXPECT_EQ(older->order_state, SM_ORDER_CANCELED);
    EXPECT_EQ(s.n_working, 2u);
}

TEST_F(Matcher, CallbacksMayLaunchDuringEndOfDayAndCancelTheOrderBeingFilled) {
    for (int64_t id = 1; id <= 3; ++id) launch(id, BUY, 10, 11.0);
    int64_t next_id = 100;
    on_event = [&](uint32_t ev, sm_order_node *) {
        // Each cancel launches one order until three are made, so the walk would have no end if it
        // took in the newcomers without this bound.
        if (ev == SM_EVENT_CANCEL && next_id < 103) launch(next_id++, BUY, 1, 11.0);
    };
    c_sm_eod(&s);
    EXPECT_EQ(s.n_working, 3u);  // the three launched during the walk stay
    on_event = [&](uint32_t ev, sm_order_node *node) {
        if (ev == SM_EVENT_FILL) {
            long_md_id id = node->order_id;
            c_sm_cancel(&s, &id);
        }
    };
    // The three orders have volume 1 and are offered 5, so each is complete and retired before its
    // event. The cancel in the hook then finds nothing working, and the walk must carry on
    // undisturbed.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 5, SELL));
    EXPECT_EQ(s.n_working, 0u);
}

TEST_F(Matcher, WatchersMayRemoveThemselvesAndOthersDuringANotification) {
    // Static because the two watchers capture nothing and have to reach it. It is set to 0 in each
    // run, as a static keeps its value when the test repeats.
    static int calls;
    calls = 0;
    struct ctx {
        sm_state *s;
        void *other;
    };
    auto count = [](sm_state *, uint32_t, sm_order_node *, md_trade_report *, void *) { ++calls; };
    auto remover = [](sm_state *st, uint32_t, sm_order_node *, md_trade_report *, void *u) {
        auto *c = static_cast<ctx *>(u);
        c_sm_remove_watcher(st, c->other);
        ++calls;
    };
    ctx c{&s, nullptr};
    c_sm_add_watcher(&s, remover, &c);
    // The handle exists only after the second watcher is added, so it is filled in afterwards; the
    // first watcher reads it through the address it already has.
    c.other = c_sm_add_watcher(&s, count, nullptr);
    launch(1, BUY, 1, 9.0);
    EXPECT_EQ(calls, 1);  // the removed successor is not called
    launch(2, BUY, 1, 9.0);
    // Only the remaining watcher adds to the count for the second launch.
    EXPECT_EQ(calls, 2);
}

// ---- host publications while bound ----

struct host_log {
    std::vector<std::string> calls;
};
// Global because the host functions below receive no user pointer and, as plain functions, cannot
// capture the test's log.
host_log *LOG;

TEST_F(Matcher, BoundStatePublishesOrdersAndReportsInOrder) {
    host_log log;
    LOG = &log;
    // The table of host functions is shared by the whole program, so it is saved here and put back
    // before the test ends.
    sm_host saved = SM_HOST;
    // The order object is only an address without a real object behind it, so taking and releasing
    // it must do nothing.
    SM_HOST.retain = [](_object *) {};
    SM_HOST.release = [](_object *) {};
    SM_HOST.publish_report = [](sm_state *, md_trade_report *) {
        LOG->calls.push_back("report");
        return 0;
    };
    SM_HOST.publish_order = [](sm_state *st, _object *) {
        // Writes the number of working orders next to each publication, which shows whether the
        // list had already changed when it went out.
        LOG->calls.push_back("order:" + std::to_string(st->n_working));
    };
    SM_HOST.unbind = [](sm_state *st) {
        st->binding = nullptr;
        LOG->calls.push_back("unbind");
        return 0;
    };
    s.binding = reinterpret_cast<sm_engine_binding *>(&log);  // only its presence is read here
    auto *fake_order = reinterpret_cast<_object *>(&log);
    md_trade_instruction *a = order(1, BUY, 2, 11.0);
    ASSERT_EQ(c_sm_launch(&s, a, fake_order), 0);
    // Fills 1 of 2, so the order works on: the report goes out first, then the order with one
    // still working.
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    md_trade_instruction *b = order(2, BUY, 2, 11.0);
    ASSERT_EQ(c_sm_launch(&s, b, fake_order), 0);
    long_md_id id = b->order_id;
    c_sm_cancel(&s, &id);
    // The state is freed while the test's functions are still in place, because this is what calls
    // unbind. With the binding cleared there, TearDown does not call the host again.
    c_sm_free_state(&s);
    SM_HOST = saved;
    // In turn: the first launch, its fill with report and order, the second launch with two
    // working, the cancel after which one is left, and the release.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"order:1", "report", "order:1", "order:2", "order:1", "unbind"}));
}

TEST_F(Matcher, AReportClearedByAResetDuringItsFillIsNotPublishedButReported) {
    host_log log;
    LOG = &log;
    sm_host saved = SM_HOST;
    SM_HOST.publish_report = [](sm_state *, md_trade_report *) {
        LOG->calls.push_back("report");
        return 0;
    };
    // The orders are launched without a host object, so this must not be called; an entry from it
    // would show in the log.
    SM_HOST.publish_order = [](sm_state *, _object *) { LOG->calls.push_back("order"); };
    SM_HOST.report_lost = [](sm_state *, const long_md_id *order_id, const char *) {
        int64_t id;
        std::memcpy(&id, order_id->data, 8);
        LOG->calls.push_back("lost:" + std::to_string(id));
    };
    s.binding = reinterpret_cast<sm_engine_binding *>(&log);  // only its presence is read here
    md_trade_instruction *a = launch(1, BUY, 5, 11.0);
    launch(2, BUY, 5, 11.0);
    on_event = [&](uint32_t ev, sm_order_node *node) {
        int64_t id;
        std::memcpy(&id, node->order_id.data, 8);
        // The reset comes while the fill of order 1 is still being announced, before its report
        // would be published.
        if (ev == SM_EVENT_FILL && id == 1) c_sm_reset(&s);
    };
    c_sm_on_market_data(&s, trade(DTYPE_TRANSACTION, 10.0, 1, SELL));
    // The binding is removed by hand before the host functions return, so the release in TearDown
    // does not hand them an address that is no binding.
    s.binding = nullptr;
    SM_HOST = saved;
    // newest first: order 2 fills and publishes, order 1's fill resets the matcher and loses its report
    EXPECT_EQ(log.calls, (std::vector<std::string>{"report", "lost:1"}));
    // The fill itself stands in the order's record; the reset cleared only what the matcher held,
    // its report included.
    EXPECT_EQ(a->filled_volume, 1.0);
    EXPECT_EQ(s.n_working, 0u);
    EXPECT_EQ(s.report.meta.dtype, 0);
}

}  // namespace
