// Internal interfaces of the regression trainer: the split search, the tree
// grower, the per-tree routing of a list of cases, importance and the
// bias-correction fit. The exported routines are thin adapters over these.
#ifndef THORNBECK_REGRESSION_H
#define THORNBECK_REGRESSION_H

#include <cstdint>

#include "forest/tree_sink.h"
#include "model/prediction.h"
#include "model/routing.h"
#include "permutation/permutation.h"
#include "rcompat/index_sort.h"

namespace thornbeck::regression {

// The tree sample as the split search reads it: variable v of 0-based
// column c lies at x[v * varStride + c * caseStride]; the node's cases are
// the columns caseOrder[p] - 1 (1-based numbers) at positions p of its
// range, and response[p] holds the response of the case at position p over
// that range. The exported routines pass the caller's case-major matrix
// (varStride 1, caseStride nVar) as the sample; the forest trainer passes
// every case, variable-major (caseStride 1, one copy for all blocks), and
// its positions name the drawn cases themselves, so that a block holds no
// copy of its sample's predictors: a case drawn twice takes two positions
// that read the same values.
//
// The forest trainer also passes a presorted order (SampleOrder), in one of
// two forms per numeric variable:
// - presorted[v] set: row v of sortedColumns holds, over the node's row
//   range, each of the node's distinct cases once (0-based), in ascending
//   order of that variable, equal values in an order of its own; the case
//   stands for its drawCount draws;
// - binCount[v] = K > 0 (a variable of at most kMaxBins distinct values):
//   row v of columnRank (rankStride entries a row) holds each case's rank
//   0 .. K - 1 among the variable's distinct values, and
//   binValue[v * kMaxBins + r] the value of rank r.
// columnResponse then holds the response of each case. Without a presort,
// sortedColumns and columnRank are null.
constexpr int kMaxBins = 64;

// Factors split on their levels ordered inside the node (docs/factors.md):
// which factors, the tree's pool of level sets (the sink's, grown as splits
// are decided; the tree's words start at treeStart) and the scan's scratch:
// slot (maxLevels + 1 ints, all -1 between scans) maps a level to its entry
// among the node's present levels, whose level, case count, response sum,
// key and scan order take nSample entries each.
struct FactorScratch {
    forest::FactorSplitting splitting;
    forest::GrowArray<std::uint32_t> *pool = nullptr;
    long treeStart = 0;
    int *slot = nullptr;
    int *level = nullptr;
    int *count = nullptr;
    double *sum = nullptr;
    double *key = nullptr;
    int *order = nullptr;
    // Exact splits place the levels a node does not hold by their mean
    // over the tree's sample: per variable, the first of its levels'
    // entries in levelShift (-1: none), each the level's mean less the
    // sample's mean (NaN: no case of the sample holds it); levelCases
    // (maxLevels ints) counts while they are made. Null: absent levels go
    // right. With byTree the entries are the levels' means themselves
    // (not less the sample's), the keys of every level, present or not.
    const long *shiftAt = nullptr;
    double *levelShift = nullptr;
    int *levelCases = nullptr;
    const int *levelCount = nullptr;
    int nVar = 0;

    // Whether a factor of nLevels levels is split on its ordered levels.
    bool orders(int nLevels) const {
        return pool != nullptr && nLevels > 1 &&
               (splitting.mode == forest::FactorSplits::byLevel || nLevels > splitting.orderedAbove);
    }
};

struct NodeData {
    const double *x;
    long varStride;
    long caseStride;
    const int *caseOrder;
    const double *response;
    const double *columnResponse = nullptr;
    const int *sortedColumns = nullptr;
    long orderStride = 0;  // entries per row of sortedColumns
    long rankStride = 0;   // entries per row of columnRank
    const unsigned char *presorted = nullptr;
    const unsigned char *columnRank = nullptr;
    const int *binCount = nullptr;
    const double *binValue = nullptr;
    const int *drawCount = nullptr;  // with sortedColumns: the draws of each case
    const FactorScratch *factors = nullptr;  // null: every factor by subsets, as the plain search
    // Threads that may share the library's sort of a large node (null: the
    // sort runs on the calling thread); given only where the sort called is
    // the library's own, never the host's.
    const rcompat::TaskRunner *sortRunner = nullptr;

    bool ordersLevels(int nLevels) const { return factors != nullptr && factors->orders(nLevels); }
    const double *variable(int v) const { return x + v * varStride; }
    long offset(int column) const { return static_cast<long>(column) * caseStride; }
    double value(const double *variableStart, int p) const { return variableStart[offset(caseOrder[p] - 1)]; }
    bool hasOrder(int v) const { return sortedColumns != nullptr && presorted[v] != 0; }
    const int *order(int v) const { return sortedColumns + v * orderStride; }
    bool hasBins(int v) const { return columnRank != nullptr && binCount[v] > 0; }
    const unsigned char *ranks(int v) const { return columnRank + v * rankStride; }
};

// One drawn candidate as the split search evaluates it. `crit` is the
// candidate's best criterion (0 when it cannot split) and `threshold` its
// split point. When `exact` is set both are what the scan over the host's
// sort gives; otherwise `crit` is the same scan's value over an order of
// equal keys of its own, which differs from the sorted scan's by a rounding
// error of known bound. Without `known` nothing was computed yet.
struct CandidateEval {
    int var;  // 0-based
    bool known;
    bool exact;
    double crit;
    double threshold;
    double levelMean[32];  // categorical: the candidate's level means
    // A factor split on its ordered levels: `threshold` is the key of the
    // last level sent left; once it wins, its left set is a subset code
    // (`code`) or, past 32 levels, the level set at `setOffset` of the
    // tree's pool.
    bool ordered;
    std::uint32_t code;
    long setOffset;
};

// Scratch of the split search, reused between the nodes of one tree:
// `sorted` (nSample doubles), `companion` (nSample ints), `side` (nSample
// bytes: 1 where the winner sends the case left), `pool` (nVar ints),
// `candidates` (nVar entries).
struct SplitScratch {
    double *sorted;
    int *companion;
    unsigned char *side;
    int *pool;
    CandidateEval *candidates;
};

struct SplitResult {
    bool found;        // false: no split (the caller's noSplit = 1)
    int bestVar;       // 1-based, -1 without a split
    double bestGain;   // 0 without a split
    double bestSplit;  // threshold or subset code; only with a split
    int leftEnd;       // last position of the left daughter; only with a split
    int nLeft;         // cases the winner sends left (side = 1); only with a split
};

// Best split of the node occupying positions nodeStart .. nodeEnd. With a
// split, scratch.side marks the cases of the left daughter; the caller
// reorders caseOrder with partitionDestinations and partitionRange. Takes exactly nVarTry draws.
void searchBestSplit(const NodeData &data, int nVar, int nodeStart, int nodeEnd, int nVarTry,
                     double nodeSum, int nodePop, const int *levelCount,
                     const SplitScratch &scratch, SplitResult &result);

// The search in its three steps. drawCandidates takes the nVarTry draws in
// order (the only draws of a search) and names the candidates;
// evaluateCandidate scans one candidate without the host's sort and without
// any host service, so candidates may be evaluated in any order or at once
// (a presorted candidate over the node's row range rowStart .. rowEnd of
// sortedColumns; rowEnd < rowStart: the node has no valid rows);
// chooseCandidate, on the calling thread, sorts and scans again the
// candidates that need it and returns the winner's index (-1: no split),
// with the best criterion in *critMax.
void drawCandidates(int nVar, int nVarTry, int *pool, CandidateEval *candidates);
void evaluateCandidate(const NodeData &data, const int *levelCount, int nodeStart, int nodeEnd,
                       double nodeSum, int nodePop, CandidateEval &candidate, int rowStart = 0,
                       int rowEnd = -1);
int chooseCandidate(const NodeData &data, const int *levelCount, int nodeStart, int nodeEnd,
                    int nVarTry, double nodeSum, int nodePop, const SplitScratch &scratch,
                    double *critMax);

// The split of the node nodeStart .. nodeEnd by the chosen candidate: the
// sides of its cases in `side`, the left daughter's last position and the
// split point (threshold, or subset code for a categorical winner).
void finishSplit(const NodeData &data, int nodeStart, int nodeEnd, const CandidateEval &best,
                 double bestGain, const int *levelCount, unsigned char *side, SplitResult &result);

// Where a stable partition of positions start .. end sends each entry: the
// entries with side 1 first, then the others, each group in its present
// order. Branch-free, as the sides of a split are unpredictable.
inline void partitionDestinations(const unsigned char *side, int start, int end, int nLeft,
                                  int *destination) {
    int left = start;
    int right = start + nLeft;
    for (int p = start; p <= end; ++p) {
        const int s = side[p];
        destination[p] = s != 0 ? left : right;
        left += s;
        right += 1 - s;
    }
}

// Applies those destinations to a[start .. end]; `spare` holds end + 1
// entries.
template <typename T>
void partitionRange(T *a, const int *destination, int start, int end, T *spare) {
    for (int p = start; p <= end; ++p) spare[destination[p]] = a[p];
    for (int p = start; p <= end; ++p) a[p] = spare[p];
}

// The grower examines its open nodes in batches: the nodes known to be
// examined next, in index order. Their draws are taken in that order on the
// calling thread, their candidates evaluated on the team and their winners
// chosen there too (in a block, whose sort is the library's own, without
// factors ordered in the node), then each node is decided in index order on
// the calling thread, and its cases and presorted rows partitioned on the
// team.
// `nodes` (capacity entries), `candidates` (capacity x nVarTry), `taskNode`
// and `taskPart` (capacity x max(nVarTry, nVar) each), per split of the
// batch `splitBatch`, `splitWinner`, `splitCrit` (capacity each; before
// the nodes are decided, entry b holds batch entry b's winner and
// criterion). Nothing is kept per thread: the partitions' spares are parts
// of the split search's sort arrays, indexed as the positions or rows they
// serve. `splitRows` (4 x capacity ints, with a presorted order only) keeps per
// split the cases its winner sends left, the node's range of the
// presorted rows (first and last entry) and the left daughter's last.
struct BatchScratch {
    int capacity;
    int *nodes;
    CandidateEval *candidates;
    int *taskNode;
    int *taskPart;
    int *splitBatch;
    int *splitWinner;
    double *splitCrit;
    int *splitRows = nullptr;
};

// Nodes per batch for nVarTry candidates: as many as 16384 candidate slots
// hold, between 1 and 512.
inline int batchCapacity(int nVarTry) {
    const int nodes = 16384 / (nVarTry > 0 ? nVarTry : 1);
    return nodes < 1 ? 1 : nodes > 512 ? 512 : nodes;
}

// Scratch of the grower: the split search's, plus caseOrder (nSample
// ints), `response` (nSample doubles), nodeStart and nodePop (maxNodes ints
// each), and `destination`, `spare` (nSample ints each; the grower itself
// partitions through its sort arrays and leaves them alone).
// With a presorted order and no node store, nodeRowStart and nodeRowPast
// (maxNodes ints each) hold each open node's range of the presorted rows.
struct GrowScratch {
    SplitScratch split;
    int *caseOrder;
    double *response;
    int *nodeStart;
    int *nodePop;
    int *destination;
    int *spare;
    BatchScratch batch;
    FactorScratch factors{};  // without a pool, factors split as by the plain search
    int *nodeRowStart = nullptr;
    int *nodeRowPast = nullptr;
};

// The left set of the ordered-level candidate c once it wins the node
// nodeStart .. nodeEnd: into c.code, or appended to the tree's pool with
// its offset in c.setOffset. On the calling thread, in node order, so that
// the pool's offsets follow the nodes.
void keepOrderedSet(const NodeData &data, int nLevels, int nodeStart, int nodeEnd, CandidateEval &c);
// The level shifts of a new tree from its sample (its nSample positions in
// data.caseOrder, y and the variables by case); nothing without shifts.
void shiftTreeLevels(const NodeData &data, const double *y, int nSample);

// The presorted order of one tree's sample (see NodeData): nVar rows of
// `distinct` entries each, the tree's distinct in-bag cases, rows valid
// where presorted[v] is set; the grower partitions the rows along with
// caseOrder, by the case's side in `inLeft` (nCase bytes, the grower's
// scratch). All the draws of one case lie in one node, except after a
// split that cuts a node's positions other than by its sides (see
// finishSplit: each daughter keeps a position); the rows then no longer
// describe the daughters, and their subtrees are scanned without them.
// Binned variables need no partition: their ranks (caseRank, nCase a row)
// are per case.
struct SampleOrder {
    int *sortedColumns;
    const unsigned char *presorted;
    unsigned char *inLeft;
    const unsigned char *caseRank;
    const int *binCount;
    const double *binValue;
    const int *sampleCase;  // the case of each draw (nSample): the positions' first cases
    const int *drawCount;   // the draws of each case (nCase)
    int distinct;           // cases drawn at least once
    int nCase;
};

// One tree's slices of the per-node forest arrays.
struct TreeSlice {
    int *leftChild;
    int *rightChild;
    double *splitPoint;
    double *nodeValue;
    int *nodeState;
    int *splitVar;
    double *nodeSumSq;
    double *splitGain;
};

class WorkerTeam;

// Per-node arrays that grow with the tree: a tree's slice and the grower's
// nodeStart and nodePop, with room for `capacity` nodes and zeros beyond
// the nodes in use. The slice is the room past the ends of the sink's
// per-node arrays, so that a finished tree is kept by counting it in
// (keepStoredTree), without a copy; nodeStart and nodePop are the block's
// transient memory. A grower given a store enlarges it, by half again up
// to maxNodes, only as its tree needs room, so that a block holds memory
// for the nodes it grows, not for maxNodes. Layout only: the tree is the
// one grown in maxNodes slots. The memory is the block's (a block's thread
// only); when it runs out the grower stops with `exhausted` set and the
// tree unfinished, and the caller ends the block once nothing with a
// destructor is alive.
struct NodeStore {
    TreeSlice tree;
    int *nodeStart;
    int *nodePop;
    int capacity;
    bool exhausted;
    forest::TreeSink *sink;
    int nodeSlots;  // room of nodeStart and nodePop, at least capacity
};

// An empty store (capacity 0) over the sink's arrays: its room comes with
// the first tree.
inline NodeStore emptyNodeStore(forest::TreeSink &sink) {
    return NodeStore{TreeSlice{}, nullptr, nullptr, 0, false, &sink, 0};
}

// Enlarges the store to at least `needed` nodes (at most maxNodes), keeping
// what it holds and giving the old arrays back. False, with the store whole at
// its old capacity, when memory runs out.
bool reserveNodes(NodeStore &store, int needed, int maxNodes);

// Counts the store's tree of `nodes` nodes into the sink's per-node arrays;
// the store's room is then what lies past them, zeros not promised.
void keepStoredTree(NodeStore &store, int nodes);

// Nodes of at least this many cases have their candidates evaluated, and
// their presorted rows partitioned, as separate tasks; a smaller node stays
// on one thread.
constexpr int kParallelNodeSize = 1024;
// A node's sort is shared out from this many positions.
constexpr int kParallelSortSize = 65536;
// A step of the grower is shared out only when it visits at least this
// many cases (counted once per candidate or row).
constexpr long kParallelWork = 32768;

// Grows one tree on the sample x (strides as in NodeData) with responses y.
// With an order (not null), the split search reads it where it gives the
// sorted scan's sums. With a team (not null), independent work runs on it;
// the tree is the same for every team size.
// With a store (not null) the tree is grown in the store's arrays instead
// of `tree` and scratch's nodeStart and nodePop, enlarged as it needs.
void growTree(const double *x, long varStride, long caseStride, const double *y, int nVar,
              int nSample, const TreeSlice &tree, int maxNodes, int *nodeCount, int minNodeSize,
              int nVarTry, const int *levelCount, double *gainSum, int *varUsed,
              const GrowScratch &scratch, const SampleOrder *order, WorkerTeam *team,
              NodeStore *store = nullptr);

// The presort of one training call, for every numeric variable whose
// values hold no NaN: with at most kMaxBins distinct values, binCount[v] =
// their number, binValue[v * kMaxBins + r] the value of rank r and
// caseRank[v * nCase + case] each case's rank; otherwise row v of caseOrder
// (nCase entries) lists the cases (0-based) in ascending order of x(v,
// case), and presorted[v] = 1. Other variables get neither (presorted[v] =
// binCount[v] = 0). x is the caller's case-major matrix. `keys` is scratch
// of nCase doubles, `cases` of nCase ints.
void presortCases(const double *x, int nCase, int nVar, const int *levelCount, int *caseOrder,
                  unsigned char *presorted, int *binCount, double *binValue,
                  unsigned char *caseRank, double *keys, int *cases);

// The same for variable v alone, writing only its entries: variables may
// be presorted at once, each with scratch of its own.
void presortVariable(const double *x, int nCase, int nVar, const int *levelCount, int v, int *caseOrder,
                     unsigned char *presorted, int *binCount, double *binValue, unsigned char *caseRank,
                     double *keys, int *cases);

// One tree's presorted rows from the call's presort, in time linear in
// nCase: row v (`distinct` entries, from sortedColumns + v * distinct)
// lists the cases with drawCount > 0, `distinct` of them, in the order of
// casePresort's row v. With a team, the rows are derived on it.
void deriveSampleOrder(const int *casePresort, const unsigned char *presorted, int nCase, int nVar,
                       const int *drawCount, int distinct, int *sortedColumns, WorkerTeam *team);

// Mean and sum of squared deviations of values taken in order, by the
// running update: ss += i (av - d)^2 / (i + 1) with the previous av, then
// av = (av i + d) / (i + 1).
struct RunningMoments {
    double mean = 0.0;
    double sumSq = 0.0;
    long count = 0;

    void add(double d) {
        const double i = static_cast<double>(count);
        sumSq = sumSq + (i * (mean - d) * (mean - d)) / (i + 1.0);
        mean = (mean * i + d) / (i + 1.0);
        ++count;
    }
};

// Routes the listed cases (0-based, any order) through a tree:
// prediction[n] = the terminal node's value and, when terminalNode is not
// null, terminalNode[n] = its 1-based number. Other entries are untouched.
void routeCases(const double *x, int nVar, const model::RegressionTree &tree,
                const int *levelCount, const model::LevelTable &table, const int *cases,
                int count, double *prediction, int *terminalNode);

// A tree's node for routing, 16 bytes: a split's threshold, its 0-based
// variable and its left daughter (the right one follows it); a terminal
// node's own index in `next`; a factor's split is decided by the tree's
// arrays and level table.
struct PackedNode {
    double split;
    int var;  // >= 0 numeric, or one of the two below
    int next;
};
constexpr int kPackedTerminal = -1;
constexpr int kPackedFactor = -2;

// Packs the tree into `packed` (room nodes). False, with nothing to route
// by, when it needs more room or a split's daughters are not adjacent.
bool packTree(const model::RegressionTree &tree, const int *levelCount, PackedNode *packed, long room);

// routeCases through a packed tree: the same nodes, predictions and
// terminal numbers.
void routePacked(const double *x, int nVar, const PackedNode *packed, const model::RegressionTree &tree,
                 const int *levelCount, const model::LevelTable &table, const int *cases, int count,
                 double *prediction, int *terminalNode);

// Least-squares line of yValue on xValue over the points with useCase != 0.
void fitLine(int nPoint, const double *xValue, const double *yValue, double *coef,
             double *meanSqResid, const int *useCase);

// Everything the importance step needs for one training call.
struct ImportanceSetup {
    double *x;  // shuffled row by row and restored
    const double *y;
    int nCase;
    int nVar;
    const int *levelCount;
    int maxLevels;
    int permRepeats;
    bool doLocalImportance;
    int condMaxSplits;
    const int *condVarMask;
    bool keepLastPermutation;
    double *importance;       // nVar sums of delta
    double *importanceSD;     // nVar sums of delta^2
    double *localImportance;  // nVar x nCase
    int *lastGroupCode;       // nCase x nVar
    double *lastPermutedX;    // nCase x nVar
    // Scratch.
    double *savedColumn;               // nCase
    int *groupCode;                    // nCase
    double *permPred;                  // nCase: predictions after a shuffle
    int *movedCases;                   // nCase
    const int *everyCase;              // 0 .. nCase-1
    unsigned long long *pathBits;      // nCase x pathWords: variables on each case's path
    int pathWords;                     // ceil(nVar / 64)
    permutation::GroupScratch shuffle; // nCase doubles, 2 x nCase ints
    // Conditional grouping only (listCap = min(condMaxSplits, maxNodes)).
    int listCap;
    int *nodeLists;                    // nVar x listCap: contributing nodes per variable
    int *listLength;                   // nVar
    int *nodeBit;                      // maxNodes: bit of a node in sideBits, or -1
    int *unionNodes;                   // maxNodes
    int *bitIndex;                     // listCap
    unsigned long long *sides;         // nCase x sideWords
    int sideWords;                     // ceil(min(maxNodes, nVar listCap) / 64)
};

// The tree's out-of-bag facts from the out-of-bag step.
struct TreeOutOfBag {
    const int *inBag;
    const int *cases;  // the out-of-bag cases in increasing order
    int nOob;
    double treeErr;
    const double *residual;    // prediction - y, per out-of-bag case
    const double *prediction;  // the tree's prediction, per out-of-bag case
};

void addTreeImportance(const ImportanceSetup &setup, const model::RegressionTree &tree,
                       const model::LevelTable &table, const int *varUsed,
                       const TreeOutOfBag &oob, bool lastTree);

void normaliseImportance(const ImportanceSetup &setup, int ntree, const int *oobCount);

}  // namespace thornbeck::regression

#endif
