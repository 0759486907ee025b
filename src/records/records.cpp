// Type table, price and side rules, the record byte writer, reader and length check, and book order and copies.
#include "records/records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t BOOK_HEADER = sizeof(md_orderbook);
constexpr size_t LEVEL = sizeof(md_book_entry);

// No allocator can serve half the address space; refusing book sizes beyond it before calling one keeps
// every size computation downstream (ours and the allocator's own header arithmetic) clear of wrapping.
constexpr uint64_t MAX_BOOK_BYTES = static_cast<uint64_t>(PTRDIFF_MAX) / 2;
constexpr uint64_t MAX_BOOK_CAPACITY = (MAX_BOOK_BYTES - BOOK_HEADER) / LEVEL;

const char *record_bytes(const md_variant *md) { return reinterpret_cast<const char *>(md); }
char *record_bytes(md_variant *md) { return reinterpret_cast<char *>(md); }

template <typename T>
T load(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
char *store(char *p, T value) {
    std::memcpy(p, &value, sizeof value);
    return p + sizeof value;
}

// Levels a book block carries: a size beyond the capacity would walk off the book's allocation.
uint64_t written_levels(const md_orderbook *book) {
    return book->size < book->capacity ? book->size : book->capacity;
}

// a + b, or SIZE_MAX when it does not fit.
size_t sat_add(size_t a, size_t b) {
    size_t r;
    return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}

// 19 + 24 * levels: the length of a present book block, or SIZE_MAX when it does not fit.
size_t book_block_size(uint64_t levels) {
    size_t r;
    if (__builtin_mul_overflow(levels, LEVEL, &r)) return SIZE_MAX;
    return sat_add(r, MD_SERIAL_BOOK_HEADER_SIZE);
}

char *write_book(char *out, const md_orderbook *book) {
    if (!book) {
        *out++ = 0;
        return out;
    }
    const uint64_t levels = written_levels(book);
    *out++ = 1;
    out = store<uint64_t>(out, book->capacity);
    out = store<uint64_t>(out, levels);
    *out++ = static_cast<char>(static_cast<uint8_t>(book->direction));
    *out++ = book->sorted ? 1 : 0;
    std::memcpy(out, book->levels, levels * LEVEL);
    return out + levels * LEVEL;
}

// Reads one book block at `*cursor` and advances past it. Returns 0 with *book set (NULL for an absent
// block), or -1 when the book cannot be allocated or declares too many slots (then stored in *refused).
int read_book(const char **cursor, allocator_protocol *like, md_orderbook **book, uint64_t *refused) {
    const char *p = *cursor;
    *book = nullptr;
    if (p[0] == 0) {
        *cursor = p + 1;
        return 0;
    }
    const uint64_t capacity = load<uint64_t>(p + 1);
    const uint64_t size = load<uint64_t>(p + 9);
    const uint8_t direction = static_cast<uint8_t>(p[17]);
    const uint8_t sorted = static_cast<uint8_t>(p[18]);
    p += MD_SERIAL_BOOK_HEADER_SIZE;

    if (capacity > MD_BOOK_CAPACITY_MAX) {
        if (refused) *refused = capacity;
        return -1;
    }
    auto *b = static_cast<md_orderbook *>(c_ap_request(BOOK_HEADER + capacity * LEVEL, like));
    if (!b) return -1;
    const uint64_t kept = size < capacity ? size : capacity;
    b->capacity = capacity;
    b->size = kept;
    b->direction = static_cast<md_direction>(direction);
    b->sorted = sorted ? 1 : 0;
    std::memcpy(b->levels, p, kept * LEVEL);
    // Levels beyond the capacity were declared and sent: skip all of them so the next block lines up.
    *cursor = p + size * LEVEL;
    *book = b;
    return 0;
}

}  // namespace

size_t c_md_dtype_size(uint32_t dtype) {
    switch (dtype) {
        case DTYPE_UNKNOWN: return sizeof(md_variant);
        case DTYPE_INTERNAL: return sizeof(md_internal);
        case DTYPE_MARKET_DATA: return sizeof(md_variant);
        case DTYPE_TRANSACTION: return sizeof(md_transaction);
        case DTYPE_ORDER: return sizeof(md_order);
        case DTYPE_TICK_LITE: return sizeof(md_tick_lite);
        case DTYPE_TICK: return sizeof(md_tick);
        case DTYPE_BAR: return sizeof(md_bar);
        case DTYPE_REPORT: return sizeof(md_trade_report);
        case DTYPE_INSTRUCTION: return sizeof(md_trade_instruction);
        default: return 0;
    }
}

const char *c_md_dtype_name(uint32_t dtype) {
    switch (dtype) {
        case DTYPE_UNKNOWN:
        case DTYPE_MARKET_DATA: return "GenericMarketData";
        case DTYPE_INTERNAL: return "InternalData";
        case DTYPE_TRANSACTION: return "TransactionData";
        case DTYPE_ORDER: return "OrderData";
        case DTYPE_TICK_LITE: return "TickDataLite";
        case DTYPE_TICK: return "TickData";
        case DTYPE_BAR: return "BarData";
        case DTYPE_REPORT: return "TradeReport";
        case DTYPE_INSTRUCTION: return "TradeInstruction";
        default: return nullptr;
    }
}

bool c_md_get_side(const md_variant *md, int32_t *side) {
    if (!md) return false;
    switch (md->meta.dtype) {
        case DTYPE_TRANSACTION:
        case DTYPE_ORDER:
        case DTYPE_REPORT:
        case DTYPE_INSTRUCTION:
            static_assert(offsetof(md_order, side) == offsetof(md_transaction, side));
            static_assert(offsetof(md_trade_report, side) == offsetof(md_transaction, side));
            static_assert(offsetof(md_trade_instruction, side) == offsetof(md_transaction, side));
            if (side) *side = md->transaction.side;
            return true;
        default: return false;
    }
}

size_t c_md_payload_size(int32_t dtype) {
    switch (dtype) {
        case DTYPE_INTERNAL: return sizeof(md_internal) - sizeof(md_meta);
        case DTYPE_TRANSACTION: return sizeof(md_transaction) - sizeof(md_meta);
        case DTYPE_ORDER: return sizeof(md_order) - sizeof(md_meta);
        case DTYPE_TICK_LITE: return sizeof(md_tick_lite) - sizeof(md_meta);
        case DTYPE_TICK: return offsetof(md_tick, bid_book) - sizeof(md_meta);  // the book pointers stay home
        case DTYPE_BAR: return sizeof(md_bar) - sizeof(md_meta);
        case DTYPE_REPORT: return sizeof(md_trade_report) - sizeof(md_meta);
        case DTYPE_INSTRUCTION: return sizeof(md_trade_instruction) - sizeof(md_meta);
        default: return 0;
    }
}

size_t c_md_serialize_size(const md_variant *md) {
    if (!md) return 0;
    const char *ticker = md->meta.ticker;
    size_t total = MD_SERIAL_HEADER_SIZE + (ticker ? std::strlen(ticker) : 0) + c_md_payload_size(md->meta.dtype);
    if (md->meta.dtype == DTYPE_TICK) {
        for (const md_orderbook *book : {md->tick.bid_book, md->tick.ask_book})
            total = sat_add(total, book ? book_block_size(written_levels(book)) : 1);
    }
    return total;
}

size_t c_md_serialize(const md_variant *md, char *out) {
    if (!md || !out) return 0;
    char *p = out;
    const size_t n = md->meta.ticker ? std::strlen(md->meta.ticker) : 0;

    *p++ = static_cast<char>(static_cast<uint8_t>(md->meta.dtype));
    p = store<double>(p, md->meta.timestamp);
    std::memcpy(p, &md->meta.session_datetime, sizeof(session_datetime_t));
    p += sizeof(session_datetime_t);
    p = store<uint32_t>(p, static_cast<uint32_t>(n));
    if (n) std::memcpy(p, md->meta.ticker, n);
    p += n;
    *p++ = 0;

    const size_t payload = c_md_payload_size(md->meta.dtype);
    std::memcpy(p, record_bytes(md) + sizeof(md_meta), payload);
    p += payload;
    if (md->meta.dtype == DTYPE_TICK) {
        p = write_book(p, md->tick.bid_book);
        p = write_book(p, md->tick.ask_book);
    }
    return static_cast<size_t>(p - out);
}

md_variant *c_md_deserialize(const char *data, allocator_protocol *like, uint64_t *refused_capacity) {
    if (!data) return nullptr;
    // Signed, so bytes of 128 and above become negative codes and miss the table.
    const int32_t dtype = static_cast<int8_t>(data[0]);
    const size_t size = c_md_dtype_size(static_cast<uint32_t>(dtype));
    if (!size) return nullptr;

    auto *md = static_cast<md_variant *>(c_ap_request(size, like));
    if (!md) return nullptr;
    md->meta.dtype = static_cast<md_data_type>(dtype);
    md->meta.timestamp = load<double>(data + 1);
    std::memcpy(&md->meta.session_datetime, data + 9, sizeof(session_datetime_t));
    const uint32_t n = load<uint32_t>(data + MD_SERIAL_TICKER_LEN_OFFSET);
    md->meta.ticker = n ? data + MD_SERIAL_TICKER_OFFSET : nullptr;

    const char *p = data + MD_SERIAL_HEADER_SIZE + n;
    const size_t payload = c_md_payload_size(dtype);
    std::memcpy(record_bytes(md) + sizeof(md_meta), p, payload);
    p += payload;

    if (dtype == DTYPE_TICK) {
        if (read_book(&p, like, &md->tick.bid_book, refused_capacity) != 0 ||
            read_book(&p, like, &md->tick.ask_book, refused_capacity) != 0) {
            c_ap_free(md->tick.bid_book);  // NULL when the bid block itself failed or was absent
            c_ap_free(md);
            return nullptr;
        }
    }
    return md;
}

md_serial_status c_md_serialized_length(const char *data, size_t available, size_t *declared) {
    size_t sink;
    if (!declared) declared = &sink;
    if (!data) available = 0;

    if (available < 1) {
        *declared = MD_SERIAL_HEADER_SIZE;
        return MD_SERIAL_TRUNCATED;
    }
    const int32_t dtype = static_cast<int8_t>(data[0]);
    if (!c_md_dtype_size(static_cast<uint32_t>(dtype))) {
        *declared = 0;
        return MD_SERIAL_UNKNOWN_TYPE;
    }
    // A tick always ends in two book blocks of at least one byte each.
    const size_t tail_min = dtype == DTYPE_TICK ? 2 : 0;
    const size_t payload = c_md_payload_size(dtype);
    if (available < MD_SERIAL_TICKER_OFFSET) {
        *declared = MD_SERIAL_HEADER_SIZE + payload + tail_min;
        return MD_SERIAL_TRUNCATED;
    }

    const uint32_t n = load<uint32_t>(data + MD_SERIAL_TICKER_LEN_OFFSET);
    // Widths here are all far below 2^64, so plain sums cannot wrap until the book sizes come in.
    size_t pos = MD_SERIAL_HEADER_SIZE + static_cast<size_t>(n);
    if (available < pos) {
        *declared = pos + payload + tail_min;
        return MD_SERIAL_TRUNCATED;
    }
    // The writer puts exactly the ticker's text there, then a NUL: a NUL inside would cut the ticker short.
    if (data[pos - 1] != 0 || std::memchr(data + MD_SERIAL_TICKER_OFFSET, 0, n) != nullptr) {
        *declared = 0;
        return MD_SERIAL_BAD_TICKER;
    }
    pos += payload;
    if (dtype == DTYPE_TICK) {
        for (size_t blocks_left = 2; blocks_left > 0; --blocks_left) {
            if (available < pos + blocks_left) {
                *declared = pos + blocks_left;
                return MD_SERIAL_TRUNCATED;
            }
            if (data[pos] == 0) {
                pos += 1;
                continue;
            }
            if (available < pos + MD_SERIAL_BOOK_HEADER_SIZE + (blocks_left - 1)) {
                *declared = pos + MD_SERIAL_BOOK_HEADER_SIZE + (blocks_left - 1);
                return MD_SERIAL_TRUNCATED;
            }
            pos = sat_add(pos, book_block_size(load<uint64_t>(data + pos + 9)));
            if (pos == SIZE_MAX || available < pos) {
                *declared = sat_add(pos, blocks_left - 1);
                return MD_SERIAL_TRUNCATED;
            }
        }
    }
    *declared = pos;
    if (available < pos) return MD_SERIAL_TRUNCATED;
    return MD_SERIAL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Order-book sides

size_t c_book_record_size(uint64_t capacity) {
    return capacity > MAX_BOOK_CAPACITY ? 0 : BOOK_HEADER + static_cast<size_t>(capacity) * LEVEL;
}

namespace {

// 0 for a level with orders and a number as price, 1 for one with orders and a NaN price, 2 for an empty one.
int book_rank(const md_book_entry *e) {
    if (e->n_orders == 0) return 2;
    return e->price == e->price ? 0 : 1;
}

template <bool Descending>
int book_cmp(const md_book_entry *a, const md_book_entry *b) {
    const int ra = book_rank(a), rb = book_rank(b);
    if (ra != rb || ra != 0) return (ra > rb) - (ra < rb);
    const int ascending = (a->price > b->price) - (a->price < b->price);
    return Descending ? -ascending : ascending;
}

template <bool Descending>
void sort_levels(md_book_entry *levels, uint64_t n) {
    std::sort(levels, levels + n,
              [](const md_book_entry &a, const md_book_entry &b) { return book_cmp<Descending>(&a, &b) < 0; });
}

}  // namespace

int book_cmp_bid(const md_book_entry *a, const md_book_entry *b) { return book_cmp<true>(a, b); }
int book_cmp_ask(const md_book_entry *a, const md_book_entry *b) { return book_cmp<false>(a, b); }

int c_book_sort(md_orderbook *book) {
    if (!book || book->size == 0 || book->sorted == 1) return 0;
    const uint64_t n = written_levels(book);
    switch (book->direction) {
        case DIRECTION_LONG: sort_levels<true>(book->levels, n); break;
        case DIRECTION_SHORT: sort_levels<false>(book->levels, n); break;
        default: return -1;
    }
    book->sorted = 1;
    return 0;
}

md_orderbook *c_book_copy(const md_orderbook *book, allocator_protocol *like) {
    const size_t bytes = c_book_record_size(book->capacity);
    if (!bytes) return nullptr;
    auto *copy = static_cast<md_orderbook *>(c_ap_request(bytes, like));
    if (copy) std::memcpy(copy, book, bytes);
    return copy;
}
