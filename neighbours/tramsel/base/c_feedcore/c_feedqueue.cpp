// Stand-in for the record-buffer module: its four classes exist so that the system's modules can bind them
// with their instance sizes and method tables; nothing of the system uses them further.
#include "standin/standin.h"

namespace {

int classes(PyObject *m) {
    return standin::ready_bind_only(m, {
                                           {"MarketDataBufferCache", 64, true},
                                           {"MarketDataBuffer", 56, true},
                                           {"MarketDataRingBuffer", 48, true},
                                           {"MarketDataConcurrentBuffer", 48, true},
                                       });
}

}  // namespace

KIT_MODULE(c_feedqueue, nullptr, classes, nullptr, nullptr)
