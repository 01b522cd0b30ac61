// Cost of one transfer's life through a channel (created, completed, waited for, dropped) with 1
// and 10 000 other transfers in flight, and of merging two 64-member transfers against appending
// the same handles to a vector.

#include "foundation/transfers/khwtransfer.h"
#include "sim/simiomanager.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using sim::SimIoManager;

// A channel with `others` transfers that stay in flight for the whole run.
struct BusyChannel
{
    explicit BusyChannel(int64_t others)
    {
        manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
        inFlight.reserve(static_cast<size_t>(others));
        for (int64_t i = 0; i < others; ++i)
            inFlight.push_back(manager.issue(1, 0));
    }
    ~BusyChannel() { manager.completeAll(); }

    SimIoManager manager;
    std::vector<KhwSingleTransfer> inFlight;
};

// Completed as it is issued.
void BM_TransferCompletedAtOnce(benchmark::State& state)
{
    BusyChannel channel(state.range(0));
    channel.manager.setCompletion(SimIoManager::COMPLETE_AT_ONCE);
    for (auto _ : state) {
        const KhwSingleTransfer t = channel.manager.issue(2, 64);
        benchmark::DoNotOptimize(t.getBytesTransferred());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransferCompletedAtOnce)->Arg(1)->Arg(10000);

// Completed by the poll of its own isPending.
void BM_TransferCompletedAtPoll(benchmark::State& state)
{
    BusyChannel channel(state.range(0));
    channel.manager.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    for (auto _ : state) {
        const KhwSingleTransfer t = channel.manager.issue(2, 64);
        benchmark::DoNotOptimize(t.isPending());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransferCompletedAtPoll)->Arg(1)->Arg(10000);

// Merged into a list with another, then the list dropped.
void BM_TransferMergedAndDropped(benchmark::State& state)
{
    BusyChannel channel(state.range(0));
    channel.manager.setCompletion(SimIoManager::COMPLETE_AT_ONCE);
    for (auto _ : state) {
        KhwTransfer list = KhwTransfer::makeSingle(channel.manager.issue(2, 64));
        list += KhwTransfer::makeSingle(channel.manager.issue(3, 64));
        benchmark::DoNotOptimize(list.wait());
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_TransferMergedAndDropped)->Arg(1)->Arg(10000);

KhwTransfer members(int count)
{
    KhwTransfer t;
    for (int i = 0; i < count; ++i)
        t.append(KhwSingleTransfer(true, 0));
    return t;
}

// a + b where a's list is shared: a copy of a's 64 members followed by b's 64.
void BM_TransferPlusEquals64(benchmark::State& state)
{
    const KhwTransfer a = members(64);
    const KhwTransfer b = members(64);
    for (auto _ : state) {
        KhwTransfer sum = a;
        sum += b;
        benchmark::DoNotOptimize(sum.getTransfers().data());
    }
}
BENCHMARK(BM_TransferPlusEquals64);

// The same handles appended to a vector: a's 64 then b's 64.
void BM_VectorAppend64(benchmark::State& state)
{
    const KhwTransfer a = members(64);
    const KhwTransfer b = members(64);
    const KhwTransfer::tList& av = a.getTransfers();
    const KhwTransfer::tList& bv = b.getTransfers();
    for (auto _ : state) {
        std::vector<KhwSingleTransfer> sum;
        sum.reserve(av.size() + bv.size());
        sum.insert(sum.end(), av.begin(), av.end());
        sum.insert(sum.end(), bv.begin(), bv.end());
        benchmark::DoNotOptimize(sum.data());
    }
}
BENCHMARK(BM_VectorAppend64);

} // namespace

BENCHMARK_MAIN();
