// The classification trainer's team scratch, from the call's transient memory.
#include "classification/worker_team.h"

#include "context/context.h"

namespace thornbeck::classification {
namespace {

template <typename T>
T *transient(long count) {
    return reinterpret_cast<T *>(context::transientAlloc(count > 0 ? count : 1, static_cast<int>(sizeof(T))));
}

}  // namespace

CandidateTeam candidateTeamFor(int nVar, int nClass, int nVarTry) {
    CandidateTeam team{};
    const parallel::Lending lent = parallel::lentThreads();
    // Scanning ahead peeks at the block's own stream: only a block's thread
    // has one to peek at.
    if (lent.pool == nullptr || lent.threads <= 1 || context::currentContext == nullptr || nVar < 2)
        return team;
    team.pool = lent.pool;
    team.threads = lent.threads;
    team.nClass = nClass;
    // Each candidate's round scans at most `threads` variables.
    const long perNode = static_cast<long>(lent.threads) * (nVarTry > 1 ? nVarTry : 1);
    team.slots = static_cast<int>(perNode < nVar ? perNode : nVar);
    team.threadTotals = transient<double>(2L * nClass * lent.threads);
    team.records = transient<ScanRecord>(static_cast<long>(team.slots) * kScanRecords);
    team.recordCount = transient<int>(team.slots);
    team.slotOf = transient<int>(nVar);
    for (int v = 0; v < nVar; ++v) team.slotOf[v] = -1;
    team.scanList = transient<int>(team.slots);
    return team;
}

}  // namespace thornbeck::classification
