// What a classification block holds (forest_training.h): the trainer's
// scratch as takeScratch and the tree loop take it, the runner's outputs and
// copy of x, the trees as they grow where the sink keeps them, and the
// block's result beside them at the end. Keep it in step with those
// allocations.
#include <algorithm>
#include <cmath>

#include "classification/classification.h"
#include "classification/forest_training.h"
#include "classification/worker_team.h"
#include "forest/problem.h"

namespace thornbeck::classification {
namespace {

// Bytes a node takes in the node store's own arrays while its tree grows:
// split cases, population and start.
constexpr double kStoreNodeBytes = 2 * 4 + 4 + 4;

// Bytes a node takes where the sink keeps it (and the block's result, a
// copy): state, daughters, split variable, class, split point and gain.
constexpr double kKeptNodeBytes = 4 + 2 * 4 + 4 + 4 + 8 + 8;

// Bytes of a router record and its categorical flag.
constexpr double kRouterNodeBytes = 24 + 1;

}  // namespace

double classificationDistinctCases(double nCase, double drawn, bool replace) {
    if (!replace) return std::min(nCase, drawn);
    return nCase * (1.0 - std::exp(-drawn / std::max(nCase, 1.0)));
}

namespace {

// p's block with `numeric` numeric variables (the others factors).
double blockBytes(const forest::ClassificationProblem &p, double numeric, int trees, int treeThreads,
                  double nodesPerTree, bool outputsReplayed) {
    const forest::ClassificationOptions &o = p.options;
    const bool synthetic = o.addSyntheticClass;
    const double real = p.nRealCase;
    const double n = synthetic ? 2 * real : real;
    const double v = p.nVar;
    const double cells = n * v;
    const double classes = p.nClass == 1 ? 2 : p.nClass;
    const double nTest = p.hasTest != 0 ? p.nTest : 0;
    const double t = std::max(trees, 1);
    const bool importance = o.doImportance;
    const bool anyFactor = numeric < p.nVar;
    double drawn = 0;
    if (p.sampleSize != nullptr)
        for (int g = 0; g < p.sampleSizeCount; ++g) drawn += p.sampleSize[g];
    if (drawn <= 0) drawn = n;
    const double distinct = classificationDistinctCases(n, drawn, o.replace);
    const double nodes = nodesPerTree > 0
                             ? nodesPerTree
                             : std::max(1.0, std::min(static_cast<double>(p.maxNodes), 2 * distinct - 1));
    // Blocks hold no proximities (combination folds them from the trees):
    // only importance routes every case. A block whose outputs are
    // replayed keeps none of them, and with one tree makes none.
    const bool replayed = outputsReplayed && !synthetic;
    const bool votes = votingTrees(trees, replayed, importance) > 0;

    // The runner: the block's own x (the synthetic half is rewritten, and
    // importance shuffles), the out-of-bag votes, classes and counts, the
    // importance sums, the progress and test outputs.
    double bytes = 0;
    if (synthetic || importance) bytes += 8 * cells;
    if (votes) bytes += n * (4 + 4 * classes + 4) + nTest * (8 * classes + 4);
    bytes += 8 * (classes + 1) * t * (p.testLabelled != 0 ? 2 : 1);
    if (importance) {
        bytes += 8 * v * (2 * classes + 3);
        if (o.doLocalImportance) bytes += 8 * cells;
        if (o.keepLastPermutation) bytes += 12 * cells;
    }

    // The trainer, per case: weights, in-bag flags and the partition's
    // sides; the sample's numeric order rows, case list and partition
    // scratch (sized by the sample, with its spare); the draws' pick list
    // or stratum lists, and the pool of unequal weights.
    bytes += n * (8 + 4 + 1);
    const double stride = std::min(n, distinct + distinct / 64 + 64);
    bytes += 4 * stride * (numeric + 2);
    if (o.stratify) bytes += 4 * real;
    else if (!o.replace) bytes += 4 * n;
    if (p.caseWeight != nullptr && !synthetic) bytes += 32 * n;  // 2 x poolWidth doubles, on the high side
    // Importance keeps every case's class and terminal node; its shuffles,
    // subsets and per-node marks besides.
    if (importance) {
        bytes += 8 * n;
        bytes += n * (8 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 4) + 8 * cells;
        bytes += 4.0 * 2 * p.maxNodes;
        if (p.maxLevels > 1) bytes += 4.0 * std::min(p.maxLevels, 32) * p.maxNodes;
    }
    bytes += 8 * nTest;
    // Factors ordered within each node: each present level's weights, key
    // and order (on the high side: every factor counted as ordered).
    if (anyFactor) bytes += n * (4 + 8 + 8 * classes + 8 + 4) + 4.0 * (p.maxLevels + 1);
    bytes += 8 * classes * kLevelSlots + 4 * v;
    // The threads lent to the trees: their class sums and scan records.
    if (treeThreads > 1) {
        const double slots = std::min(v, static_cast<double>(treeThreads) * std::max(p.nVarTry, 1));
        bytes += 16 * classes * treeThreads + slots * (kScanRecords * sizeof(ScanRecord) + 8) + 4 * v;
    }

    // The tree as it grows: the node store's own arrays grow by half, and
    // hold their old arrays beside the new while they copy (at most two and
    // a half times the nodes); routers for twice the largest tree, when
    // trees vote.
    bytes += 2.5 * nodes * kStoreNodeBytes;
    if (votes) bytes += 2 * nodes * kRouterNodeBytes;
    // The sink, where the trees grow and are kept: its arrays grow by half,
    // with room for one more tree past the kept ones, old arrays beside the
    // new while they copy; then the block's result, a copy of the kept
    // trees, beside it. On the high side, two and a half times the trees and
    // one more, with their in-bag bits (and with factors their in-bag
    // counts, appended as the bits are).
    const double keptNode = kKeptNodeBytes + (p.maxLevels > 1 ? 4 : 0);
    bytes += 2.5 * (t + 1) * nodes * keptNode + 2.5 * t * 4 * std::ceil(n / 32);
    // The result's out-of-bag outputs beside the scratch they come from,
    // and the last synthetic half.
    if (!replayed) bytes += n * (4 + 4 * classes + 4);
    if (synthetic) bytes += 8 * real * v;
    if (importance && o.doLocalImportance) bytes += 8 * cells;
    if (importance && o.keepLastPermutation) bytes += 12 * cells;
    return bytes;
}

}  // namespace

double classificationBlockBytes(const forest::ClassificationProblem &p, int trees, int treeThreads,
                                double nodesPerTree, bool outputsReplayed) {
    double numeric = 0;
    for (int j = 0; j < p.nVar; ++j) numeric += p.levelCount[j] == 1 ? 1 : 0;
    return blockBytes(p, numeric, trees, treeThreads, nodesPerTree, outputsReplayed);
}

double classificationBlockBytesFor(long nCase, int nVar, int nClass, double sampleSize, double nodesPerTree) {
    forest::ClassificationProblem p{};
    p.nVar = nVar;
    p.nRealCase = static_cast<int>(nCase);
    p.nClass = nClass;
    p.maxLevels = 1;
    const int drawn = static_cast<int>(sampleSize);
    p.sampleSize = &drawn;
    p.sampleSizeCount = 1;
    p.options.replace = true;
    p.nVarTry = 1;
    p.maxNodes = static_cast<int>(std::min<double>(2.0 * static_cast<double>(nCase) + 1, 2147483647.0));
    return blockBytes(p, nVar, 1, 1, nodesPerTree, true);
}

}  // namespace thornbeck::classification
