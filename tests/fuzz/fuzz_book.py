"""Book bytes and views: any bytes through OrderBook.from_bytes and from_buffer, then every reader and export,
with the viewed buffer rewritten underneath the book as a caller may do."""
import atheris

from fuzzcommon import REFUSALS, quote, run, valid_records

OrderBook = quote.OrderBook


def exercise(book, fdp):
    for read in (len, bool, repr, list, lambda b: b.at_level(fdp.ConsumeIntInRange(-40, 40)),
                 lambda b: b.at_price(fdp.ConsumeRegularFloat()),
                 lambda b: b.loc_volume(fdp.ConsumeRegularFloat(), fdp.ConsumeRegularFloat()),
                 lambda b: memoryview(b).tolist(), lambda b: b.to_numpy()[:3], lambda b: b.price,
                 lambda b: b.to_bytes(), lambda b: b.sort(), lambda b: (b.size, b.capacity, b.sorted)):
        try:
            read(book)
        except REFUSALS:
            pass


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4096))
    try:
        copied = OrderBook.from_bytes(raw)
    except REFUSALS:
        pass
    else:
        assert copied.to_bytes() == raw[:len(copied.to_bytes())]
        exercise(copied, fdp)
    memory = bytearray(raw)
    try:
        viewed = OrderBook.from_buffer(memory)
    except REFUSALS:
        return
    exercise(viewed, fdp)
    # The caller owns the memory and may rewrite any word of it while the book looks at it.
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if not memory:
            break
        at = fdp.ConsumeIntInRange(0, len(memory) - 1)
        chunk = fdp.ConsumeBytes(8)
        memory[at:at + len(chunk)] = chunk[:len(memory) - at]
        exercise(viewed, fdp)


def seeds():
    out = []
    for record in valid_records():
        for name in ("bid", "ask"):
            book = getattr(record, name, None)
            if book is not None:
                out.append(book.to_bytes())
    return [len(s).to_bytes(2, "little") + s for s in out]


if __name__ == "__main__":
    run(test_one_input, seeds())
