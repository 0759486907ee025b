"""The keyword parsers: record constructors and TickData.parse given fuzzed names (level keys such as
"bid_price_3" among them) and values of every kind."""
import atheris

from fuzzcommon import REFUSALS, core, quote, run

MarketData = core.MarketData
SIDES = ["bid", "ask"]
FIELDS = ["price", "volume", "orders", "n_orders", "p", "v"]


def value(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return fdp.ConsumeRegularFloat()
    if kind == 1:
        return fdp.ConsumeFloat()
    if kind == 2:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 20))
    if kind == 3:
        return fdp.ConsumeUnicode(8)
    if kind == 4:
        return None
    if kind == 5:
        return [fdp.ConsumeRegularFloat()]
    if kind == 6:
        return fdp.ConsumeBytes(3)
    return True


def key(fdp):
    if fdp.ConsumeBool():
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 16))
    level = fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 10)) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 25)
    return "%s_%s_%s" % (fdp.PickValueInList(SIDES), fdp.PickValueInList(FIELDS), level)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    kwargs = {key(fdp): value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 12))}
    base = {"ticker": fdp.ConsumeUnicode(6), "timestamp": fdp.ConsumeRegularFloat(),
            "last_price": fdp.ConsumeRegularFloat()}
    cls = quote.TickData if fdp.ConsumeBool() else quote.TickDataLite
    try:
        tick = cls(**{**kwargs, **base})
    except REFUSALS:
        tick = None
    if tick is not None and isinstance(tick, quote.TickData):
        try:
            tick.parse({key(fdp): value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 8))})
        except REFUSALS:
            pass
        try:
            data = tick.to_bytes()
        except REFUSALS:
            return
        assert MarketData.from_bytes(data).to_bytes() == data
    try:
        quote.OrderBook(direction=fdp.PickValueInList([0, 1, 2, fdp.ConsumeInt(4)]),
                        price=[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 12))],
                        volume=[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 12))],
                        n_orders=[value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 12))],
                        is_sorted=fdp.ConsumeBool())
    except REFUSALS:
        pass


if __name__ == "__main__":
    run(test_one_input, [b"", b"\x01" * 64, bytes(range(256))])
