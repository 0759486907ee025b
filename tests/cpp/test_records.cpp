// Record layer: type table, price and side rules, byte writer and reader, and the length check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

// Tests the byte form of market records and the rules around it. A helper builds a patterned
// record, the writer turns it into a byte vector, and the length check and the reader take those
// bytes back, with fields compared at fixed offsets; damaged input is made by patching a good
// vector. Records and books are separate allocations: the unique_ptr types release one block and
// do not follow a tick's book pointers, so books built by the reader must go through free_books
// before their record is released. The last tests sort, compare and copy books on their own.
struct ApFree {
    void operator()(void *p) const { c_ap_free(p); }
};
using Record = std::unique_ptr<md_variant, ApFree>;
using Book = std::unique_ptr<md_orderbook, ApFree>;

char *bytes_of(md_variant *md) { return reinterpret_cast<char *>(md); }

// A zero-filled record of `dtype` whose header and payload bytes carry a recognisable pattern.
Record make_record(int32_t dtype, const char *ticker) {
    // The allocation is exactly the size of the kind, not of the whole union, so members of larger
    // kinds must not be touched through the returned pointer. The ticker is stored as a bare
    // pointer and has to outlive the record.
    const size_t size = c_md_dtype_size(static_cast<uint32_t>(dtype));
    Record md(static_cast<md_variant *>(c_ap_request(size, nullptr)));
    md->meta.dtype = static_cast<md_data_type>(dtype);
    md->meta.ticker = ticker;
    md->meta.timestamp = 1700000000.25;
    char *raw = bytes_of(md.get());
    for (size_t i = 24; i < 72; ++i) raw[i] = static_cast<char>(i * 7 + 1);
    // For a tick the payload ends at 72 + 112 = 184, just before the two book pointers. They stay
    // null, so a fresh tick has no books and the writer never follows pattern bytes as an address.
    // The generic kinds have an empty payload and stay zero from 72 on.
    const size_t payload_end = sizeof(md_meta) + c_md_payload_size(dtype);
    for (size_t i = 72; i < payload_end; ++i) raw[i] = static_cast<char>(i * 13 + 5);
    return md;
}

// Size and capacity are stored as given, without a check, so a test can ask for a book whose size
// overstates its slots. The block is a 24-byte header plus 24 bytes per slot, and the fill runs
// over the capacity, which keeps it inside the allocation even then. Order counts start at 1
// because a level with a count of 0 is treated as empty by the comparators.
Book make_book(uint64_t capacity, uint64_t size, md_direction direction, uint8_t sorted) {
    Book book(static_cast<md_orderbook *>(c_ap_request(24 + 24 * capacity, nullptr)));
    book->capacity = capacity;
    book->size = size;
    book->direction = direction;
    book->sorted = sorted;
    for (uint64_t i = 0; i < capacity; ++i)  // every slot filled, so unwritten ones would show
        book->levels[i] = md_book_entry{100.0 + static_cast<double>(i), 10.0 * static_cast<double>(i + 1), i + 1};
    return book;
}

// Besides producing the bytes, this checks on each use that the size announced beforehand equals
// the count the writer returns. The buffer is allocated from the first number, so a writer that
// produced more would run past its end.
std::vector<char> serialize(const md_variant *md) {
    std::vector<char> out(c_md_serialize_size(md));
    EXPECT_EQ(c_md_serialize(md, out.data()), out.size());
    return out;
}

template <typename T>
T read_at(const std::vector<char> &buf, size_t offset) {
    // The fields are packed without padding, for instance a 32-bit length at offset 57, so the
    // value is copied out instead of being read through a possibly misaligned pointer.
    T value;
    std::memcpy(&value, buf.data() + offset, sizeof value);
    return value;
}

// The number of bytes written is the size of T. Callers that pass a plain literal therefore name
// the type: without it, a capacity of 1 would be written as a 4-byte int and leave the upper half
// of the 8-byte field as it was.
template <typename T>
void write_at(std::vector<char> &buf, size_t offset, T value) {
    std::memcpy(buf.data() + offset, &value, sizeof value);
}

// For records that came from the reader, whose books are allocations of their own. A tick that
// borrows books held by a Book must not be passed here, or they would be freed twice. The pointers
// are not cleared, so the record may only be released afterwards.
void free_books(md_variant *md) {
    if (md && md->meta.dtype == DTYPE_TICK) {
        c_ap_free(md->tick.bid_book);
        c_ap_free(md->tick.ask_book);
    }
}

// Counts the requests made through a template buffer, by a hook on its header.
struct CountingTemplate {
    void *buffer = c_ap_request(16, nullptr);
    int requests = 0;
    // The hook is attached after the buffer has been requested, so that first request is not
    // counted and the count starts at 0. The callback is a lambda without captures, since it has
    // to convert to a plain function pointer; the object reaches it through user_data instead.
    CountingTemplate() {
        auto *hook = static_cast<ap_hook *>(std::calloc(1, sizeof(ap_hook)));  // freed with the buffer
        hook->callback = [](int event, void *, void *user) {
            if (event == AP_EVENT_REQUEST) ++static_cast<CountingTemplate *>(user)->requests;
        };
        hook->user_data = this;
        protocol()->hooks = hook;
    }
    // The hook holds the address of this object and the destructor frees the buffer. A copy would
    // count into the wrong object and free the same buffer twice.
    CountingTemplate(const CountingTemplate &) = delete;
    CountingTemplate &operator=(const CountingTemplate &) = delete;
    ~CountingTemplate() { c_ap_free(buffer); }
    allocator_protocol *protocol() const { return c_ap_protocol_from_ptr(buffer); }
};

// A serialised tick with a header-only bid book block of capacity/size as given and an ask block after it.
std::vector<char> tick_with_book_block(uint64_t capacity, uint64_t size, size_t levels_sent, bool ask_present) {
    // The level count in the header and the levels really sent are separate arguments, so the
    // header can claim more than the data holds. With the ticker "T" the bid block starts at 62 +
    // 1 + 112 = 175. A block is a presence flag, capacity and size of 8 bytes each, a direction
    // byte and a sorted byte, 19 in total, followed by 24 bytes per level.
    Record md = make_record(DTYPE_TICK, "T");
    std::vector<char> buf = serialize(md.get());  // both books absent: ends in two zero flags
    buf.resize(buf.size() - 2);
    const size_t bid = buf.size();
    buf.resize(bid + 19 + 24 * levels_sent);
    buf[bid] = 1;
    write_at<uint64_t>(buf, bid + 1, capacity);
    write_at<uint64_t>(buf, bid + 9, size);
    buf[bid + 17] = 2;
    buf[bid + 18] = 1;
    for (size_t i = 0; i < levels_sent; ++i)
        write_at(buf, bid + 19 + 24 * i, md_book_entry{50.0 + static_cast<double>(i), 1.0, i + 1});
    if (!ask_present) {
        buf.push_back(0);
        return buf;
    }
    // The ask block follows the levels actually sent, so a reader finds it only when the size
    // field equals levels_sent. Its price of 77.5 and order count of 9 do not occur in a short bid
    // book, which shows that the right place was read.
    const size_t ask = buf.size();
    buf.resize(ask + 19 + 24);
    buf[ask] = 1;
    write_at<uint64_t>(buf, ask + 1, 1);
    write_at<uint64_t>(buf, ask + 9, 1);
    buf[ask + 17] = 0;
    buf[ask + 18] = 0;
    write_at(buf, ask + 19, md_book_entry{77.5, 3.0, 9});
    return buf;
}

// ---------------------------------------------------------------------------------------------------------

TEST(RecordTypes, SizeAndNameTable) {
    struct Row {
        int32_t code;
        size_t size;
        const char *name;
    };
    const Row rows[] = {
        {0, 392, "GenericMarketData"}, {1, 80, "InternalData"},     {10, 392, "GenericMarketData"},
        {20, 184, "TransactionData"},  {30, 120, "OrderData"},      {31, 152, "TickDataLite"},
        {32, 200, "TickData"},         {40, 136, "BarData"},        {50, 392, "TradeReport"},
        {51, 296, "TradeInstruction"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(c_md_dtype_size(static_cast<uint32_t>(row.code)), row.size);
        EXPECT_STREQ(c_md_dtype_name(static_cast<uint32_t>(row.code)), row.name);
    }
    // The whole 32-bit code is looked up, not its low byte: 256 + 32 ends in the tick's code and
    // must still be unknown. Negative codes arrive as large unsigned values and are refused the
    // same way.
    for (int32_t code : {2, 11, 52, 255, 256 + 32, -1, -56}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(c_md_dtype_size(static_cast<uint32_t>(code)), 0u);
        EXPECT_EQ(c_md_dtype_name(static_cast<uint32_t>(code)), nullptr);
    }
    EXPECT_EQ(DTYPE_MIN_SIZE, 80u);
    EXPECT_EQ(DTYPE_MAX_SIZE, sizeof(md_variant));
}

TEST(RecordTypes, PriceRule) {
    struct Row {
        int32_t code;
        double expected;  // 1.5 is stored at offset 72, 2.5 at offset 104
    };
    const Row rows[] = {{20, 1.5}, {30, 1.5}, {50, 1.5}, {51, 1.5}, {31, 2.5},
                        {32, 2.5}, {40, 2.5}, {1, 0.0},  {0, 0.0},  {10, 0.0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        Record md = make_record(row.code, nullptr);
        const size_t size = c_md_dtype_size(static_cast<uint32_t>(row.code));
        const double at72 = 1.5, at104 = 2.5;
        std::memcpy(bytes_of(md.get()) + 72, &at72, 8);  // the internal record's code is overwritten too
        // The internal record is only 80 bytes long, so a write at offset 104 would land outside
        // its allocation.
        if (size >= 112) std::memcpy(bytes_of(md.get()) + 104, &at104, 8);
        EXPECT_EQ(c_md_get_price(md.get()), row.expected);
    }
    EXPECT_EQ(c_md_get_price(nullptr), 0.0);

    Record market_order = make_record(DTYPE_INSTRUCTION, nullptr);
    // An instruction's price is its limit price, and NaN is handed through as it is, not turned
    // into the 0.0 that stands for a kind without a price.
    market_order->trade_instruction.limit_price = NAN;
    EXPECT_TRUE(std::isnan(c_md_get_price(market_order.get())));
}

TEST(RecordTypes, SideCode) {
    struct Row {
        int32_t side;
        int32_t direction;
        bool cancel;
    };
    const Row rows[] = {
        {0, 0, true},      {1, 1, true},   {2, 2, true},      {3, 3, true},
        {4, 0, false},     {6, 2, false},  {0x102, 2, true},  // only the low byte decides a cancel
        {0x106, 2, false}, {-1, 3, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.side);
        EXPECT_EQ(c_md_side_direction(row.side), row.direction);
        EXPECT_EQ(c_md_side_is_cancel(row.side), row.cancel);
        // Offset and direction split the code without loss. The direction is the low two bits, so
        // 6 gives direction 2 and an offset of 4, and -1 gives direction 3 with the remaining bits
        // in the offset.
        EXPECT_EQ(c_md_side_offset(row.side) | c_md_side_direction(row.side), row.side);
    }

    for (int32_t code : {20, 30, 50, 51}) {
        SCOPED_TRACE(code);
        Record md = make_record(code, nullptr);
        // The side is written through the transaction member for four kinds, which works because
        // they keep it at the same offset. Moving the field in one of them would make this loop
        // fail.
        md->transaction.side = 6;
        int32_t side = 0;
        EXPECT_TRUE(c_md_get_side(md.get(), &side));
        EXPECT_EQ(side, 6);
    }
    for (int32_t code : {0, 1, 10, 31, 32, 40}) {
        SCOPED_TRACE(code);
        Record md = make_record(code, nullptr);
        // The starting value 99 shows that a kind without a side leaves the caller's variable
        // untouched, so callers must look at the return value before using it.
        int32_t side = 99;
        EXPECT_FALSE(c_md_get_side(md.get(), &side));
        EXPECT_EQ(side, 99);
    }
}

// ---------------------------------------------------------------------------------------------------------

TEST(RecordBytes, HeaderFieldsAtTheirOffsets) {
    Record md = make_record(DTYPE_BAR, "AB");
    md->meta.padding[0] = 0x55;  // header padding is not part of the format
    const std::vector<char> out = serialize(md.get());
    // The fixed part is 1 type byte, 8 for the timestamp, 48 header bytes, 4 for the ticker length
    // and 1 for the closing NUL, 62 in all. The ticker adds 2 and the bar's payload 136 - 72 = 64.
    ASSERT_EQ(out.size(), 62u + 2 + 64);

    EXPECT_EQ(static_cast<uint8_t>(out[0]), 40);
    EXPECT_EQ(read_at<double>(out, 1), 1700000000.25);
    EXPECT_EQ(std::memcmp(out.data() + 9, bytes_of(md.get()) + 24, 48), 0);
    EXPECT_EQ(read_at<uint32_t>(out, 57), 2u);
    // The explicit length of 3 keeps the NUL in the comparison; built from the literal alone, the
    // string would stop before it.
    EXPECT_EQ(std::string(out.data() + 61, 3), std::string("AB\0", 3));
    EXPECT_EQ(std::memcmp(out.data() + 64, bytes_of(md.get()) + 72, 64), 0);
}

TEST(RecordBytes, TypeByteIsTheLowByteOfTheCode) {
    Record md = make_record(DTYPE_REPORT, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(serialize(md.get())[0]), 50);
    EXPECT_EQ(c_md_serialize(nullptr, nullptr), 0u);
    char out[1] = {'x'};
    EXPECT_EQ(c_md_serialize(nullptr, out), 0u);
    EXPECT_EQ(c_md_serialize(md.get(), nullptr), 0u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(c_md_serialize_size(nullptr), 0u);
}

TEST(RecordBytes, NullAndEmptyTickerBothWriteLengthZero) {
    for (const char *ticker : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(ticker ? "empty" : "null");
        Record md = make_record(DTYPE_INTERNAL, ticker);
        const std::vector<char> out = serialize(md.get());
        ASSERT_EQ(out.size(), 62u + 8);
        EXPECT_EQ(read_at<uint32_t>(out, 57), 0u);
        // The NUL is written even when the length is 0, so the payload starts at 62 + length in
        // this case too.
        EXPECT_EQ(out[61], 0);

        Record back(c_md_deserialize(out.data(), nullptr));
        ASSERT_TRUE(back);
        // An empty ticker does not survive the trip as an empty string: both cases come back as
        // null, and code that reads records has to expect that.
        EXPECT_EQ(back->meta.ticker, nullptr);
    }
}

// Every kind: the length by its code, and a read-back equal to the original but for the ticker pointer, the
// header padding and the book pointers.
TEST(RecordBytes, EveryKindHasItsLengthAndRoundTrips) {
    struct Row {
        int32_t code;
        size_t constant;  // serialised length of a record with an empty ticker
    };
    const Row rows[] = {{0, 62},   {1, 70},   {10, 62},  {20, 174}, {30, 110},
                        {31, 142}, {32, 176}, {40, 126}, {50, 382}, {51, 286}};
    const std::string ticker = "CU2409.SHFE";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        Record md = make_record(row.code, ticker.c_str());
        // A non-zero padding byte in the source gives the zero check below its meaning: the
        // reader's padding does not come from the writer's record.
        md->meta.padding[1] = 0x7F;
        const std::vector<char> out = serialize(md.get());
        EXPECT_EQ(out.size(), row.constant + ticker.size());

        size_t declared = 0;
        EXPECT_EQ(c_md_serialized_length(out.data(), out.size(), &declared), MD_SERIAL_OK);
        EXPECT_EQ(declared, out.size());

        Record back(c_md_deserialize(out.data(), nullptr));
        ASSERT_TRUE(back);
        const size_t size = c_md_dtype_size(static_cast<uint32_t>(row.code));
        EXPECT_EQ(c_ap_protocol_from_ptr(back.get())->request_size, size);
        EXPECT_EQ(back->meta.dtype, row.code);
        EXPECT_EQ(back->meta.ticker, out.data() + 61);  // left pointing into the input
        EXPECT_EQ(std::memcmp(back->meta.padding, "\0\0\0\0", 4), 0);

        // A tick is compared only up to its book pointers, which are checked separately below. The
        // generic kinds are compared over all 392 bytes although only their header travels, which
        // holds because both records are zero after it.
        const size_t end = row.code == DTYPE_TICK ? offsetof(md_tick, bid_book) : size;
        std::vector<char> expected(bytes_of(md.get()), bytes_of(md.get()) + end);
        std::vector<char> got(bytes_of(back.get()), bytes_of(back.get()) + end);
        std::memset(expected.data() + 4, 0, 12);  // padding and ticker pointer
        std::memset(got.data() + 4, 0, 12);
        EXPECT_EQ(got, expected);
        if (row.code == DTYPE_TICK) {
            EXPECT_EQ(back->tick.bid_book, nullptr);
            EXPECT_EQ(back->tick.ask_book, nullptr);
        }
    }
}

TEST(RecordBytes, GenericRecordCarriesOnlyTheHeader) {
    Record md = make_record(DTYPE_MARKET_DATA, "X");
    std::memset(bytes_of(md.get()) + 72, 0xAB, 320);  // never part of the format
    const std::vector<char> out = serialize(md.get());
    ASSERT_EQ(out.size(), 63u);

    Record back(c_md_deserialize(out.data(), nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(c_ap_protocol_from_ptr(back.get())->request_size, 392u);
    EXPECT_EQ(back->meta.dtype, DTYPE_MARKET_DATA);
    EXPECT_EQ(back->meta.timestamp, md->meta.timestamp);
    EXPECT_EQ(std::memcmp(&back->meta.session_datetime, &md->meta.session_datetime, 48), 0);
    EXPECT_STREQ(back->meta.ticker, "X");
    // The bytes after the header must come back as zero, not as the 0xAB of the source. The reader
    // still allocates the full 392 bytes for this 63-byte input.
    const std::vector<char> rest(bytes_of(back.get()) + 72, bytes_of(back.get()) + 392);
    EXPECT_EQ(rest, std::vector<char>(320, 0));
}

// ---------------------------------------------------------------------------------------------------------

class TickBooks : public ::testing::Test {
protected:
    // The tests lend their local books to this tick. Those books are freed when the test body
    // ends, before the fixture's tick, which is harmless only because releasing the tick does not
    // look at its book pointers.
    Record tick = make_record(DTYPE_TICK, "IF");
    size_t books_at = 62 + 2 + 112;  // where the bid block starts
};

TEST_F(TickBooks, BothBooksAbsent) {
    const std::vector<char> out = serialize(tick.get());
    ASSERT_EQ(out.size(), 62u + 2 + 112 + 2);
    EXPECT_EQ(out[books_at], 0);
    EXPECT_EQ(out[books_at + 1], 0);
}

TEST_F(TickBooks, PresentBookWritesOnlyItsUsedLevels) {
    Book bid = make_book(10, 3, DIRECTION_LONG, 5);  // a non-zero sorted byte travels as 1
    tick->tick.bid_book = bid.get();
    const std::vector<char> out = serialize(tick.get());
    ASSERT_EQ(out.size(), books_at + 19 + 72 + 1);

    EXPECT_EQ(out[books_at], 1);
    EXPECT_EQ(read_at<uint64_t>(out, books_at + 1), 10u);
    EXPECT_EQ(read_at<uint64_t>(out, books_at + 9), 3u);
    EXPECT_EQ(out[books_at + 17], 2);
    EXPECT_EQ(out[books_at + 18], 1);
    EXPECT_EQ(std::memcmp(out.data() + books_at + 19, bid->levels, 72), 0);
    EXPECT_EQ(out.back(), 0);  // ask absent

    Record back(c_md_deserialize(out.data(), nullptr));
    ASSERT_TRUE(back);
    md_orderbook *b = back->tick.bid_book;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(back->tick.ask_book, nullptr);
    // The reader allocates for the full capacity of 10 although only 3 levels were sent, so the
    // book keeps its room to grow, and the 7 unused slots are zero.
    EXPECT_EQ(c_ap_protocol_from_ptr(b)->request_size, 24u + 24 * 10);
    EXPECT_EQ(b->capacity, 10u);
    EXPECT_EQ(b->size, 3u);
    EXPECT_EQ(b->direction, DIRECTION_LONG);
    EXPECT_EQ(b->sorted, 1);
    EXPECT_EQ(std::memcmp(b->levels, bid->levels, 72), 0);
    const std::vector<char> rest(reinterpret_cast<char *>(&b->levels[3]), reinterpret_cast<char *>(&b->levels[10]));
    EXPECT_EQ(rest, std::vector<char>(7 * 24, 0));
    free_books(back.get());
}

TEST_F(TickBooks, BothBooksRoundTrip) {
    Book bid = make_book(4, 4, DIRECTION_LONG, 0);
    // A book without slots is still present: it is written as its 19-byte block header and comes
    // back as a book, not as null.
    Book ask = make_book(0, 0, DIRECTION_SHORT, 1);
    tick->tick.bid_book = bid.get();
    tick->tick.ask_book = ask.get();
    const std::vector<char> out = serialize(tick.get());
    ASSERT_EQ(out.size(), books_at + (19 + 96) + 19);

    CountingTemplate like;
    Record back(c_md_deserialize(out.data(), like.protocol()));
    ASSERT_TRUE(back);
    EXPECT_EQ(like.requests, 3);  // record and both books from the given allocator
    ASSERT_TRUE(back->tick.bid_book && back->tick.ask_book);
    // The whole book header is compared, which works because the sorted bytes here are 0 and 1.
    // Another non-zero value would come back as 1 and differ.
    EXPECT_EQ(std::memcmp(back->tick.bid_book, bid.get(), 24 + 96), 0);
    EXPECT_EQ(std::memcmp(back->tick.ask_book, ask.get(), 24), 0);
    free_books(back.get());
}

// A book whose size word exceeds its capacity (possible for a book viewed over caller memory) must not make
// the writer read past the book's allocation; it travels with its capacity as size.
TEST_F(TickBooks, WriterNeverReadsBeyondCapacity) {
    Book bid = make_book(2, 5, DIRECTION_LONG, 1);
    tick->tick.bid_book = bid.get();
    const std::vector<char> out = serialize(tick.get());
    ASSERT_EQ(out.size(), books_at + 19 + 48 + 1);
    EXPECT_EQ(read_at<uint64_t>(out, books_at + 9), 2u);
}

TEST(RecordReader, SizeAboveCapacityKeepsCapacityLevelsAndSkipsTheRest) {
    // The bid block starts at 175 and announces 5 levels, so the ask block lies at 175 + 19 + 5 *
    // 24 = 314. A reader that advanced by the 2 levels it keeps would look for the ask flag at
    // 242, inside the level data.
    const std::vector<char> in = tick_with_book_block(2, 5, 5, true);
    size_t declared = 0;
    ASSERT_EQ(c_md_serialized_length(in.data(), in.size(), &declared), MD_SERIAL_OK);
    EXPECT_EQ(declared, in.size());

    Record back(c_md_deserialize(in.data(), nullptr));
    ASSERT_TRUE(back);
    md_orderbook *bid = back->tick.bid_book;
    ASSERT_NE(bid, nullptr);
    EXPECT_EQ(c_ap_protocol_from_ptr(bid)->request_size, 24u + 48);
    EXPECT_EQ(bid->capacity, 2u);
    EXPECT_EQ(bid->size, 2u);
    EXPECT_EQ(bid->levels[0].price, 50.0);
    EXPECT_EQ(bid->levels[1].price, 51.0);
    // The ask block was found five levels on, not two.
    md_orderbook *ask = back->tick.ask_book;
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->capacity, 1u);
    EXPECT_EQ(ask->direction, DIRECTION_SHORT);
    EXPECT_EQ(ask->levels[0].price, 77.5);
    EXPECT_EQ(ask->levels[0].n_orders, 9u);
    free_books(back.get());
}

TEST(RecordReader, RefusesUnknownTypeBytesWithoutAllocating) {
    CountingTemplate like;
    for (int byte : {2, 52, 200, 255}) {
        SCOPED_TRACE(byte);
        std::vector<char> in(64, 0);
        in[0] = static_cast<char>(byte);
        EXPECT_EQ(c_md_deserialize(in.data(), like.protocol()), nullptr);
        // Starting at 1 shows that the length check resets the output to 0 for an unknown type,
        // where no length can be worked out.
        size_t declared = 1;
        EXPECT_EQ(c_md_serialized_length(in.data(), in.size(), &declared), MD_SERIAL_UNKNOWN_TYPE);
        EXPECT_EQ(declared, 0u);
    }
    EXPECT_EQ(like.requests, 0);
    EXPECT_EQ(c_md_deserialize(nullptr, like.protocol()), nullptr);
}

// Capacities beyond a million slots, among them those whose byte count wraps in 64 bits (to 0 for 2^61 - 1, to
// 48 for 2^61 + 1), are refused before any copy and reported; the record and the bid book already built are
// released (the sanitizer build reports a leak).
TEST(RecordReader, BookThatCannotBeAllocatedReleasesEverything) {
    for (uint64_t capacity : {MD_BOOK_CAPACITY_MAX + 1, (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) + 1, ~uint64_t{0}}) {
        SCOPED_TRACE(capacity);
        std::vector<char> in = tick_with_book_block(3, 1, 1, true);
        // The ask block is the last 19 + 24 bytes of the input, and its capacity follows the flag
        // byte. Only that field is changed, so the record and the bid book are built before the
        // refusal.
        const size_t ask = in.size() - 19 - 24;
        write_at<uint64_t>(in, ask + 1, capacity);
        CountingTemplate like;
        uint64_t refused = 0;
        EXPECT_EQ(c_md_deserialize(in.data(), like.protocol(), &refused), nullptr);
        EXPECT_EQ(refused, capacity);
        EXPECT_EQ(like.requests, 2);  // record and bid book, both freed again

        // Here the bid book itself is refused, when only the record exists. The call also leaves
        // out the output for the refused capacity, which is optional.
        std::vector<char> first = tick_with_book_block(capacity, 0, 0, false);
        EXPECT_EQ(c_md_deserialize(first.data(), like.protocol()), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------------

TEST(RecordLength, EveryTruncationOfATickIsRefused) {
    Record md = make_record(DTYPE_TICK, "rb2410");
    Book bid = make_book(5, 3, DIRECTION_LONG, 1);
    Book ask = make_book(5, 2, DIRECTION_SHORT, 1);
    md->tick.bid_book = bid.get();
    md->tick.ask_book = ask.get();
    std::vector<char> out = serialize(md.get());

    for (size_t len = 0; len < out.size(); ++len) {
        SCOPED_TRACE(len);
        // Only the prefix is handed over, on its own allocation, so any overread shows in the sanitizer build.
        std::unique_ptr<char[]> prefix(new char[len ? len : 1]);
        std::memcpy(prefix.get(), out.data(), len);
        size_t declared = 0;
        ASSERT_EQ(c_md_serialized_length(prefix.get(), len, &declared), MD_SERIAL_TRUNCATED);
        // For cut input the declared length is a lower bound: it covers what can be known so far
        // and grows as more size fields come into view. It always exceeds the given length, so a
        // caller can tell that more bytes are needed.
        EXPECT_GT(declared, len);
        EXPECT_LE(declared, out.size());  // never more than the data turns out to declare
    }
    size_t declared = 0;
    EXPECT_EQ(c_md_serialized_length(out.data(), out.size(), &declared), MD_SERIAL_OK);
    EXPECT_EQ(declared, out.size());
    out.push_back('z');  // trailing bytes are the caller's business; the declared length stays put
    EXPECT_EQ(c_md_serialized_length(out.data(), out.size(), &declared), MD_SERIAL_OK);
    EXPECT_EQ(declared, out.size() - 1);
    EXPECT_EQ(c_md_serialized_length(nullptr, 0, nullptr), MD_SERIAL_TRUNCATED);
}

TEST(RecordLength, AbsurdDeclaredSizesDoNotWrap) {
    struct Row {
        uint64_t size;
        size_t declared;  // SIZE_MAX: beyond 64 bits
    };
    // If the product wrapped to 8, the total would come to 175 + 19 + 8 + 1 = 203 bytes. The input
    // built below has 291, so it would pass as complete while announcing an enormous book.
    const uint64_t wraps_to_8 = 768614336404564651ull;  // 24 * this = 2^64 + 8
    const Row rows[] = {
        {uint64_t{1} << 60, SIZE_MAX},
        {wraps_to_8, SIZE_MAX},
        {~uint64_t{0}, SIZE_MAX},
        {1000, 62 + 1 + 112 + 19 + 24000 + 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        const std::vector<char> in = tick_with_book_block(4, row.size, 4, false);
        size_t declared = 0;
        EXPECT_EQ(c_md_serialized_length(in.data(), in.size(), &declared), MD_SERIAL_TRUNCATED);
        EXPECT_EQ(declared, row.declared);
    }

    // A ticker length near 2^32 declares far more than was given.
    Record md = make_record(DTYPE_ORDER, "abc");
    std::vector<char> out = serialize(md.get());
    write_at<uint32_t>(out, 57, 0xFFFFFFFFu);
    size_t declared = 0;
    EXPECT_EQ(c_md_serialized_length(out.data(), out.size(), &declared), MD_SERIAL_TRUNCATED);
    // The sum must be done in 64 bits. In 32 bits it would wrap to 109, less than the 113 bytes at
    // hand, and the record would look complete.
    EXPECT_EQ(declared, size_t{62} + 0xFFFFFFFFu + 48);
}

TEST(RecordLength, TickerMustEndInNul) {
    Record md = make_record(DTYPE_BAR, "abc");
    std::vector<char> out = serialize(md.get());
    // This overwrites the NUL that closes "abc". The reader leaves the ticker pointing into the
    // input, so without that byte a string function would run on into the payload. The length
    // itself is right, hence a result of its own and not a truncation.
    out[61 + 3] = 'd';
    size_t declared = 1;
    EXPECT_EQ(c_md_serialized_length(out.data(), out.size(), &declared), MD_SERIAL_BAD_TICKER);
    EXPECT_EQ(declared, 0u);
}

}  // namespace

// ---- order-book sides ----

namespace {

TEST(BookSort, NothingToDoAndUnknownSides) {
    EXPECT_EQ(c_book_sort(nullptr), 0);
    Book book = make_book(3, 3, DIRECTION_NEUTRAL, 0);
    // The 96 bytes are the header and all three slots, so a refused side must leave the sorted
    // flag alone as well as the levels.
    const std::vector<char> before(reinterpret_cast<char *>(book.get()), reinterpret_cast<char *>(book.get()) + 96);
    EXPECT_EQ(c_book_sort(book.get()), -1);
    EXPECT_EQ(std::memcmp(before.data(), book.get(), before.size()), 0);
}

TEST(BookSort, NeverWalksPastTheCapacity) {
    Book book = make_book(2, 1000, DIRECTION_LONG, 0);  // a size word that overstates the record
    ASSERT_EQ(c_book_sort(book.get()), 0);
    // A long book is sorted by falling price. The slots were filled with 100 and 101 in rising
    // order, so the sort has to swap them.
    EXPECT_EQ(book->levels[0].price, 101.0);
    EXPECT_EQ(book->levels[1].price, 100.0);
    EXPECT_EQ(book->sorted, 1);
}

TEST(BookSort, ComparatorsOrderNaNAfterPricesAndEmptyLast) {
    // An entry counts as empty by its order count of 0, whatever its price: 0.5 would otherwise
    // come first on the ask side. NaN needs a fixed place because plain comparisons with it are
    // all false, which would make it equal to every price and leave the sort without a consistent
    // order.
    const md_book_entry a{1.0, 0, 1}, b{2.0, 0, 1}, nan{NAN, 0, 1}, empty{0.5, 0, 0};
    EXPECT_GT(book_cmp_bid(&a, &b), 0);
    EXPECT_LT(book_cmp_ask(&a, &b), 0);
    for (auto cmp : {book_cmp_bid, book_cmp_ask}) {
        EXPECT_LT(cmp(&a, &nan), 0);
        EXPECT_GT(cmp(&nan, &b), 0);
        EXPECT_EQ(cmp(&nan, &nan), 0);
        EXPECT_LT(cmp(&nan, &empty), 0);
        EXPECT_EQ(cmp(&empty, &empty), 0);
        EXPECT_EQ(cmp(&a, &a), 0);
    }
}

TEST(BookCopy, CopiesHeaderAndEverySlot) {
    Book book = make_book(4, 1, DIRECTION_SHORT, 1);
    Book copy(c_book_copy(book.get(), nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), book.get());
    // Only one of the four slots is in use, yet all of them must match: the copy goes by capacity,
    // not by size.
    EXPECT_EQ(std::memcmp(copy.get(), book.get(), 24 + 24 * 4), 0);
    EXPECT_EQ(c_book_record_size(4), 120u);
    // The product alone still fits, at 2^64 - 16; adding the 24-byte header is what would wrap it
    // to 8. A check of the multiplication by itself would miss this case.
    EXPECT_EQ(c_book_record_size(UINT64_MAX / 24), 0u);  // would wrap: refused instead
}

}  // namespace
