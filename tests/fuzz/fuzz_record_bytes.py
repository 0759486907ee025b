"""Record decoding: any bytes through MarketData.from_bytes; what decodes must write back and read back the same."""
import copy
import pickle

from fuzzcommon import REFUSALS, core, run, valid_records

MarketData = core.MarketData


def test_one_input(data):
    try:
        record = MarketData.from_bytes(data)
    except REFUSALS:
        return
    written = record.to_bytes()
    again = MarketData.from_bytes(written)
    assert type(again) is type(record)
    assert again.to_bytes() == written, "a decoded record does not survive a second round trip"
    assert pickle.loads(pickle.dumps(record)).to_bytes() == written
    assert copy.copy(record).to_bytes() == written
    for name in ("ticker", "timestamp", "price", "topic", "dtype", "market_time"):
        try:
            getattr(record, name)
        except REFUSALS:  # a ticker that is not UTF-8, a session block out of range
            pass
    for name in ("bid", "ask"):
        book = getattr(record, name, None)
        if book is None:
            continue
        try:
            list(book)
            book.price
            book.to_bytes()
        except REFUSALS:
            pass


if __name__ == "__main__":
    run(test_one_input, [r.to_bytes() for r in valid_records()])
