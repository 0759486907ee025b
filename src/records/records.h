// Flat market data records (header, every payload kind, order-book sides), their type table and byte format.
//
// Every layout here is a binary format shared between modules and processes (records live in shared-memory
// pages and are copied raw), so each one is frozen by static_asserts on its size and every field offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/allocator_protocol.h"

// ---------------------------------------------------------------------------------------------------------
// Type codes

enum md_data_type : int32_t {
    DTYPE_UNKNOWN = 0,
    DTYPE_INTERNAL = 1,
    DTYPE_MARKET_DATA = 10,
    DTYPE_TRANSACTION = 20,
    DTYPE_ORDER = 30,
    DTYPE_TICK_LITE = 31,
    DTYPE_TICK = 32,
    DTYPE_BAR = 40,
    DTYPE_REPORT = 50,
    DTYPE_INSTRUCTION = 51,
};
static_assert(sizeof(md_data_type) == 4);

inline constexpr size_t DTYPE_MIN_SIZE = 80;
inline constexpr size_t DTYPE_MAX_SIZE = 392;

// Side of an order book, and the direction bits (0 and 1) of a record's side code.
enum md_direction : int32_t {
    DIRECTION_SHORT = 0,    // ask side; prices ascend in book order
    DIRECTION_NEUTRAL = 1,  // no side (an OrderBook without a record)
    DIRECTION_LONG = 2,     // bid side; prices descend in book order
};
static_assert(sizeof(md_direction) == 4);

// ---------------------------------------------------------------------------------------------------------
// Identifiers embedded in trade records

inline constexpr size_t ID_SIZE = 16;
inline constexpr size_t LONG_ID_SIZE = 128;

struct md_id {
    int32_t id_type;
    uint8_t data[ID_SIZE + 1];  // the extra byte is always 0
    uint8_t padding[3];
};
static_assert(sizeof(md_id) == 24);
static_assert(offsetof(md_id, id_type) == 0 && offsetof(md_id, data) == 4 && offsetof(md_id, padding) == 21);

struct long_md_id {
    int32_t id_type;
    uint8_t data[LONG_ID_SIZE + 1];
    uint8_t padding[3];
};
static_assert(sizeof(long_md_id) == 136);
static_assert(offsetof(long_md_id, id_type) == 0 && offsetof(long_md_id, data) == 4);
static_assert(offsetof(long_md_id, padding) == 133);

// ---------------------------------------------------------------------------------------------------------
// Header

// The record's timestamp broken down by the trading-hours profile in force when the record was made.
struct session_datetime_t {
    double elapsed_seconds;
    int32_t nanosecond;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t session_phase;
    uint16_t year;  // year, month, day and date_flag are handed on together as the session date
    uint8_t month;
    uint8_t day;
    uint16_t date_flag;
    uint8_t padding0[2];
    double unix_ts;
    double seconds_of_day;
    int32_t ordinal;
    uint8_t padding1[4];
};
static_assert(sizeof(session_datetime_t) == 48);
static_assert(offsetof(session_datetime_t, elapsed_seconds) == 0);
static_assert(offsetof(session_datetime_t, nanosecond) == 8);
static_assert(offsetof(session_datetime_t, hour) == 12);
static_assert(offsetof(session_datetime_t, minute) == 13);
static_assert(offsetof(session_datetime_t, second) == 14);
static_assert(offsetof(session_datetime_t, session_phase) == 15);
static_assert(offsetof(session_datetime_t, year) == 16);
static_assert(offsetof(session_datetime_t, month) == 18);
static_assert(offsetof(session_datetime_t, day) == 19);
static_assert(offsetof(session_datetime_t, date_flag) == 20);
static_assert(offsetof(session_datetime_t, padding0) == 22);
static_assert(offsetof(session_datetime_t, unix_ts) == 24);
static_assert(offsetof(session_datetime_t, seconds_of_day) == 32);
static_assert(offsetof(session_datetime_t, ordinal) == 40);
static_assert(offsetof(session_datetime_t, padding1) == 44);

struct md_meta {
    md_data_type dtype;
    uint8_t padding[4];
    const char *ticker;  // interned text owned by a string pool, never by the record; or NULL
    double timestamp;
    session_datetime_t session_datetime;
};
static_assert(sizeof(md_meta) == 72);
static_assert(offsetof(md_meta, dtype) == 0);
static_assert(offsetof(md_meta, padding) == 4);
static_assert(offsetof(md_meta, ticker) == 8);
static_assert(offsetof(md_meta, timestamp) == 16);
static_assert(offsetof(md_meta, session_datetime) == 24);

// ---------------------------------------------------------------------------------------------------------
// Order-book side

struct md_book_entry {
    double price;
    double volume;
    uint64_t n_orders;  // 0 marks an empty level
};
static_assert(sizeof(md_book_entry) == 24);
static_assert(offsetof(md_book_entry, price) == 0);
static_assert(offsetof(md_book_entry, volume) == 8);
static_assert(offsetof(md_book_entry, n_orders) == 16);

// Always allocated as 24 + 24 * capacity bytes; `levels` runs to the end of the allocation.
struct md_orderbook {
    uint64_t capacity;
    uint64_t size;  // levels in use, counted from slot 0
    md_direction direction;
    uint8_t sorted;
    uint8_t padding[3];
    md_book_entry levels[];
};
static_assert(sizeof(md_orderbook) == 24);
static_assert(offsetof(md_orderbook, capacity) == 0);
static_assert(offsetof(md_orderbook, size) == 8);
static_assert(offsetof(md_orderbook, direction) == 16);
static_assert(offsetof(md_orderbook, sorted) == 20);
static_assert(offsetof(md_orderbook, padding) == 21);
static_assert(offsetof(md_orderbook, levels) == 24);

// ---------------------------------------------------------------------------------------------------------
// Record kinds

struct md_internal {
    md_meta meta;
    uint32_t code;
    uint8_t padding[4];
};
static_assert(sizeof(md_internal) == 80);
static_assert(offsetof(md_internal, code) == 72 && offsetof(md_internal, padding) == 76);

// Written by a module outside this system; only price, volume and side are read here, the rest is carried raw.
struct md_transaction {
    md_meta meta;
    double price;
    double volume;
    int32_t side;
    uint8_t reserved[92];
};
static_assert(sizeof(md_transaction) == 184);
static_assert(offsetof(md_transaction, price) == 72);
static_assert(offsetof(md_transaction, volume) == 80);
static_assert(offsetof(md_transaction, side) == 88);
static_assert(offsetof(md_transaction, reserved) == 92);

struct md_order {
    md_meta meta;
    double price;
    double volume;
    int32_t side;
    uint8_t reserved[28];
};
static_assert(sizeof(md_order) == 120);
static_assert(offsetof(md_order, price) == 72);
static_assert(offsetof(md_order, volume) == 80);
static_assert(offsetof(md_order, side) == 88);
static_assert(offsetof(md_order, reserved) == 92);

struct md_tick_lite {
    md_meta meta;
    double bid_price;
    double bid_volume;
    double ask_price;
    double ask_volume;
    double last_price;
    double open_price;
    double prev_close;
    double total_traded_volume;
    double total_traded_notional;
    uint64_t total_trade_count;
};
static_assert(sizeof(md_tick_lite) == 152);
static_assert(offsetof(md_tick_lite, bid_price) == 72);
static_assert(offsetof(md_tick_lite, bid_volume) == 80);
static_assert(offsetof(md_tick_lite, ask_price) == 88);
static_assert(offsetof(md_tick_lite, ask_volume) == 96);
static_assert(offsetof(md_tick_lite, last_price) == 104);
static_assert(offsetof(md_tick_lite, open_price) == 112);
static_assert(offsetof(md_tick_lite, prev_close) == 120);
static_assert(offsetof(md_tick_lite, total_traded_volume) == 128);
static_assert(offsetof(md_tick_lite, total_traded_notional) == 136);
static_assert(offsetof(md_tick_lite, total_trade_count) == 144);

// The first 152 bytes repeat md_tick_lite, so light-tick readers work on full ticks unchanged.
struct md_tick {
    md_meta meta;
    double bid_price;
    double bid_volume;
    double ask_price;
    double ask_volume;
    double last_price;
    double open_price;
    double prev_close;
    double total_traded_volume;
    double total_traded_notional;
    uint64_t total_trade_count;
    double total_bid_volume;
    double total_ask_volume;
    double weighted_bid_price;
    double weighted_ask_price;
    md_orderbook *bid_book;  // neither book is owned by the record
    md_orderbook *ask_book;
};
static_assert(sizeof(md_tick) == 200);
static_assert(offsetof(md_tick, bid_price) == 72);
static_assert(offsetof(md_tick, bid_volume) == 80);
static_assert(offsetof(md_tick, ask_price) == 88);
static_assert(offsetof(md_tick, ask_volume) == 96);
static_assert(offsetof(md_tick, last_price) == 104);
static_assert(offsetof(md_tick, open_price) == 112);
static_assert(offsetof(md_tick, prev_close) == 120);
static_assert(offsetof(md_tick, total_traded_volume) == 128);
static_assert(offsetof(md_tick, total_traded_notional) == 136);
static_assert(offsetof(md_tick, total_trade_count) == 144);
static_assert(offsetof(md_tick, total_bid_volume) == 152);
static_assert(offsetof(md_tick, total_ask_volume) == 160);
static_assert(offsetof(md_tick, weighted_bid_price) == 168);
static_assert(offsetof(md_tick, weighted_ask_price) == 176);
static_assert(offsetof(md_tick, bid_book) == 184);
static_assert(offsetof(md_tick, ask_book) == 192);

struct md_bar {
    md_meta meta;
    double bar_span;
    double high_price;
    double low_price;
    double open_price;
    double close_price;
    double volume;
    double notional;
    uint64_t trade_count;
};
static_assert(sizeof(md_bar) == 136);
static_assert(offsetof(md_bar, bar_span) == 72);
static_assert(offsetof(md_bar, high_price) == 80);
static_assert(offsetof(md_bar, low_price) == 88);
static_assert(offsetof(md_bar, open_price) == 96);
static_assert(offsetof(md_bar, close_price) == 104);
static_assert(offsetof(md_bar, volume) == 112);
static_assert(offsetof(md_bar, notional) == 120);
static_assert(offsetof(md_bar, trade_count) == 128);

struct md_trade_report {
    md_meta meta;
    double price;
    double volume;
    int32_t side;
    uint8_t padding[4];
    double multiplier;
    double notional;
    double fee;
    long_md_id order_id;
    long_md_id trade_id;
};
static_assert(sizeof(md_trade_report) == 392);
static_assert(offsetof(md_trade_report, price) == 72);
static_assert(offsetof(md_trade_report, volume) == 80);
static_assert(offsetof(md_trade_report, side) == 88);
static_assert(offsetof(md_trade_report, padding) == 92);
static_assert(offsetof(md_trade_report, multiplier) == 96);
static_assert(offsetof(md_trade_report, notional) == 104);
static_assert(offsetof(md_trade_report, fee) == 112);
static_assert(offsetof(md_trade_report, order_id) == 120);
static_assert(offsetof(md_trade_report, trade_id) == 256);

struct md_trade_instruction {
    md_meta meta;
    double limit_price;  // NaN for a market order
    double volume;
    int32_t side;
    long_md_id order_id;
    int32_t order_type;  // what the order asks for: 10 to place it, 1 to cancel it
    double multiplier;
    int32_t order_state;
    uint8_t padding1[4];
    double filled_volume;
    double filled_notional;
    double fee;
    double ts_placed;
    double ts_canceled;
    double ts_filled;
};
static_assert(sizeof(md_trade_instruction) == 296);
static_assert(offsetof(md_trade_instruction, limit_price) == 72);
static_assert(offsetof(md_trade_instruction, volume) == 80);
static_assert(offsetof(md_trade_instruction, side) == 88);
static_assert(offsetof(md_trade_instruction, order_id) == 92);
static_assert(offsetof(md_trade_instruction, order_type) == 228);
static_assert(offsetof(md_trade_instruction, multiplier) == 232);
static_assert(offsetof(md_trade_instruction, order_state) == 240);
static_assert(offsetof(md_trade_instruction, padding1) == 244);
static_assert(offsetof(md_trade_instruction, filled_volume) == 248);
static_assert(offsetof(md_trade_instruction, filled_notional) == 256);
static_assert(offsetof(md_trade_instruction, fee) == 264);
static_assert(offsetof(md_trade_instruction, ts_placed) == 272);
static_assert(offsetof(md_trade_instruction, ts_canceled) == 280);
static_assert(offsetof(md_trade_instruction, ts_filled) == 288);

// Any record. A record is allocated with the size of its own kind, never sizeof(md_variant): read only the
// members that its dtype allows.
union md_variant {
    md_meta meta;
    md_internal internal;
    md_transaction transaction;
    md_order order;
    md_tick_lite tick_lite;
    md_tick tick;
    md_bar bar;
    md_trade_report trade_report;
    md_trade_instruction trade_instruction;
};
static_assert(sizeof(md_variant) == DTYPE_MAX_SIZE);
static_assert(offsetof(md_variant, meta) == 0);

// ---------------------------------------------------------------------------------------------------------
// Type table, price and side code

// Record size of a type code (taken unsigned, so negative codes miss the table); 0 for a code outside it.
size_t c_md_dtype_size(uint32_t dtype);
// Class name of a type code as a static string; NULL for a code outside the table.
const char *c_md_dtype_name(uint32_t dtype);

// The record's price: the trade, order, fill or limit price (codes 20, 30, 50, 51), last_price (31, 32),
// close_price (40); 0.0 for every other code and for NULL. Inline: the service reads it for every record.
inline double c_md_get_price(const md_variant *md) {
    if (!md) return 0.0;
    switch (md->meta.dtype) {
        case DTYPE_TRANSACTION: return md->transaction.price;
        case DTYPE_ORDER: return md->order.price;
        case DTYPE_REPORT: return md->trade_report.price;
        case DTYPE_INSTRUCTION: return md->trade_instruction.limit_price;
        case DTYPE_TICK_LITE: return md->tick_lite.last_price;
        case DTYPE_TICK: return md->tick.last_price;
        case DTYPE_BAR: return md->bar.close_price;
        default: return 0.0;
    }
}

// Whether the record's kind carries a side code (codes 20, 30, 50, 51, all at offset 88); when it does and
// `side` is not NULL, stores the code there.
bool c_md_get_side(const md_variant *md, int32_t *side);
// The direction bits of a side code: 0 short/sell, 1 neutral, 2 long/buy, 3 none.
inline int32_t c_md_side_direction(int32_t side) { return side & 3; }
// The offset part of a side code: the bits above the direction.
inline int32_t c_md_side_offset(int32_t side) { return side & ~3; }
// A side code whose low byte is below 4 carries no offset and marks a cancel.
inline bool c_md_side_is_cancel(int32_t side) { return (side & 0xFF) < 4; }

// ---------------------------------------------------------------------------------------------------------
// Byte format
//
//   0  u8   type code (low byte of dtype)
//   1  f64  timestamp
//   9  48   session block, record bytes 24..71
//  57  u32  ticker length n (0 for no ticker)
//  61  n    ticker bytes, then a NUL
//  62+n     payload: record bytes from 72, length by type code; for ticks 72..183 then a bid and an ask
//           book block: u8 present flag, and when present u64 capacity, u64 size, u8 direction, u8 sorted,
//           then `size` raw levels.

inline constexpr size_t MD_SERIAL_HEADER_SIZE = 62;  // up to the payload, for an empty ticker
inline constexpr size_t MD_SERIAL_TICKER_LEN_OFFSET = 57;
inline constexpr size_t MD_SERIAL_TICKER_OFFSET = 61;
inline constexpr size_t MD_SERIAL_BOOK_HEADER_SIZE = 19;

// The most level slots a book read from bytes may declare. A few hundred bytes must not be able to make a
// reader reserve gigabytes that every later copy or export then touches; real books are far shallower.
inline constexpr uint64_t MD_BOOK_CAPACITY_MAX = 1048576;

// Payload length for a type code, book blocks of ticks excluded; 0 for generic and unknown codes.
size_t c_md_payload_size(int32_t dtype);

// Exact length c_md_serialize will write for `md` (0 for NULL). Saturates at SIZE_MAX instead of wrapping,
// so a book whose words are nonsense makes the caller's allocation fail rather than come out short.
size_t c_md_serialize_size(const md_variant *md);

// Writes `md` into `out`, which must hold c_md_serialize_size(md) bytes. Returns the bytes written; 0 when
// either argument is NULL. A book whose size exceeds its capacity is written with its capacity as size:
// the slots beyond capacity are not part of its allocation.
size_t c_md_serialize(const md_variant *md, char *out);

// Rebuilds a record from bytes written by c_md_serialize, allocating the record and any books from the
// allocator that `like` names (plain memory for NULL). The ticker is left pointing into `data`; the caller
// must replace it before `data` goes away. The books belong to no one: whoever keeps the record frees them.
// Returns NULL for NULL input, a type byte outside the table (nothing allocated) or a failed allocation
// (everything built so far freed). Reads exactly what the data declares: check it first with
// c_md_serialized_length when the input may be short. A book block declaring more than MD_BOOK_CAPACITY_MAX
// level slots is refused before anything is allocated for it; its capacity is then stored in
// *refused_capacity when that is given (left alone otherwise).
md_variant *c_md_deserialize(const char *data, allocator_protocol *like, uint64_t *refused_capacity = nullptr);

enum md_serial_status : int32_t {
    MD_SERIAL_OK = 0,            // *declared is the record's exact length, <= available
    MD_SERIAL_TRUNCATED = 1,     // *declared is the least length the bytes seen so far call for, > available
    MD_SERIAL_UNKNOWN_TYPE = 2,  // the type byte names no record kind; *declared is 0
    MD_SERIAL_BAD_TICKER = 3,    // the ticker text holds a NUL or the byte after it is not one; *declared is 0
};

// Checks that `available` bytes at `data` hold one complete serialised record, without reading past them,
// and stores in *declared (when not NULL) the length the data declares. A declared length beyond 64 bits
// is reported as SIZE_MAX with MD_SERIAL_TRUNCATED. `data` may be NULL only when `available` is 0.
md_serial_status c_md_serialized_length(const char *data, size_t available, size_t *declared);

// ---------------------------------------------------------------------------------------------------------
// Order-book sides: size, book order, copies

// Bytes of a book record with `capacity` level slots (24 + 24 * capacity); 0 when no allocator could serve
// that many, so callers never allocate a short record from a wrapped product.
size_t c_book_record_size(uint64_t capacity);

// Book order, as three-way results (negative: `a` first, positive: `b` first): levels with orders before
// empty ones (emptiness is n_orders == 0 alone), then by price, descending for bids and ascending for asks.
// A NaN price goes after every number: treating it as equal to everything would not be an order at all, and
// a sort under such a comparator may leave the numeric prices unsorted (or, in some C libraries, read out of
// bounds).
int book_cmp_bid(const md_book_entry *a, const md_book_entry *b);
int book_cmp_ask(const md_book_entry *a, const md_book_entry *b);

// Puts the first `size` levels (never more than `capacity`) in book order and sets `sorted`. Returns 0, also
// when there is nothing to do (NULL, size 0 with the flag untouched, already sorted); -1 with nothing changed
// when the direction is neither bid nor ask. Allocates nothing.
int c_book_sort(md_orderbook *book);

// A new book record holding all of `book`, header and every slot, from the allocator that `like` names.
// NULL when it cannot be allocated.
md_orderbook *c_book_copy(const md_orderbook *book, allocator_protocol *like);
