// Internal interface of the classification trainer: the presorted order and
// rank matrices, the Gini split searches, node partitioning, tree growing,
// sampling, vote counting and permutation importance. The exported routines
// are thin adapters over these functions; classRF calls them directly.
//
// Positions, case numbers, variables, classes and nodes are 1-based here as
// in the exported routines, unless a name or comment says otherwise.
#ifndef THORNBECK_CLASSIFICATION_H
#define THORNBECK_CLASSIFICATION_H

#include <cstdint>
#include <type_traits>

#include "forest/tree_sink.h"

namespace thornbeck::classification {

// Start value of the running best criterion: -1e25 in single precision.
inline constexpr double kWorstCriterion = static_cast<double>(-1e25f);
// Both sides of a numeric cut must carry more than 1e-5 (single precision).
inline constexpr double kMinSideWeight = static_cast<double>(1e-5f);
// A best criterion below this means that no candidate gave a split.
inline constexpr double kNoSplitBelow = -1e10;
// Categorical search: exhaustive up to this many levels, else random subsets.
inline constexpr int kExhaustiveMax = 10;
inline constexpr int kRandomSubsets = 512;
// Subset codes are 32-bit patterns: at most 32 levels.
inline constexpr int kLevelSlots = 32;

// The single-precision tie quotient 1/t, widened to double.
inline double tieQuotient(int t) { return static_cast<double>(1.0f / static_cast<float>(t)); }

// Where element (v, i) of an order or rank matrix lies, v the 0-based
// variable and i the 0-based position (order rows) or case index (rank rows
// and categorical order rows).
//
// InterleavedRows is the layout of the exported routines: nVar x nCase,
// column-major, so a row's elements lie nVar apart. ContiguousRows is the
// trainer's own layout for the same matrices: each variable's row is
// contiguous, which keeps the per-node scans and partitions on adjacent
// memory. Both give the same values in the same order.
struct InterleavedRows {
    int nVar;
    int nCase;
    long rowStart(int v) const { return v; }
    long step() const { return nVar; }
};

struct ContiguousRows {
    int nVar;
    int nCase;
    long rowStart(int v) const { return static_cast<long>(v) * nCase; }
    static constexpr long step() { return 1; }
};

// A case's side in a node's split (1 left, 0 right), by case number: a
// byte in the trainer's own layout, an int in the exported routines'.
template <class Layout>
using SideFlag = std::conditional_t<std::is_same_v<Layout, ContiguousRows>, std::uint8_t, int>;

// Factors split on their levels ordered inside each node (docs/factors.md):
// which factors, the tree's pool of level sets (the sink's; this tree's
// words start at treeStart) and the search's scratch: slot (maxLevels + 1
// ints, all -1 between searches) maps a level to its entry among the
// node's present levels, whose level, weight, class weights (nClass each),
// key and scan order take up to nCase entries; `component` and `product`
// (nClass doubles each) and `covariance` (nClass x nClass) serve the
// principal component. The search notes its best ordered candidate
// (bestVar, the key of its last level sent left) for the grower, which
// keeps the winner's set with keepOrderedSet.
struct OrderedLevels {
    forest::FactorSplitting splitting;
    forest::GrowArray<std::uint32_t> *pool = nullptr;
    long treeStart = 0;
    int *slot = nullptr;
    int *level = nullptr;
    double *total = nullptr;
    double *klass = nullptr;
    double *key = nullptr;
    int *order = nullptr;
    double *component = nullptr;
    double *product = nullptr;
    double *covariance = nullptr;
    int bestVar = 0;
    double bestKey = 0.0;
    // Exact splits place the levels a node does not hold by their class
    // shares over the tree's in-bag cases: per variable, the first of its
    // levels' entries in levelShift (-1: none), nClass each, the level's
    // shares less the in-bag cases' shares (NaN: no in-bag case holds
    // it); levelWeight (maxLevels doubles) sums while they are made. Null:
    // absent levels go right. With byTree the entries are the levels'
    // shares themselves (not less the in-bag cases'), from which the keys
    // of every level, present or not, are made.
    const long *shiftAt = nullptr;
    double *levelShift = nullptr;
    double *levelWeight = nullptr;

    bool orders(int nLevels) const {
        return pool != nullptr && nLevels > 1 &&
               (splitting.mode == forest::FactorSplits::byLevel || nLevels > splitting.orderedAbove);
    }
    const std::uint32_t *treeSets() const { return pool != nullptr ? pool->data + treeStart : nullptr; }
};

// What the split search and the partition read for one tree.
//
// The numeric rows of the order the tree partitions are either rows of
// orderMatrix (the exported routines' working matrix) or, with sampleOrder,
// rows of their own that hold only the tree's in-bag cases: row
// numericRow[v] of sampleOrder, sampleStride entries apart, so that the
// trainer keeps nNumeric x (in-bag cases) ints per tree instead of nVar x
// nCase. The categorical rows (each case's level) are read from
// orderMatrix in either case, and never written.
struct TreeInputs {
    int *orderMatrix;       // order matrix: categorical rows, and numeric rows without sampleOrder
    const int *rankMatrix;  // dense ranks per (variable, case)
    const int *classLabel;  // per case, 1 .. nClass
    const int *levelCount;  // per variable, 1 = numeric
    const double *caseWeight;
    int *caseList;  // node segments of in-bag case numbers
    int nVar;
    int nClass;
    int maxLevels;
    OrderedLevels *factors = nullptr;  // null: every factor by the plain searches
    int *sampleOrder = nullptr;        // numeric rows of the in-bag cases, or null
    long sampleStride = 0;
    const int *numericRow = nullptr;  // per variable: its row of sampleOrder (numeric ones only)
};

// The first entry of numeric variable v's (0-based) order row; its entries
// lie layout.step() apart.
inline int *numericOrderRow(const TreeInputs &in, const InterleavedRows &layout, int v) {
    return in.orderMatrix + layout.rowStart(v);
}
inline int *numericOrderRow(const TreeInputs &in, const ContiguousRows &layout, int v) {
    return in.sampleOrder != nullptr ? in.sampleOrder + in.numericRow[v] * in.sampleStride
                                     : in.orderMatrix + layout.rowStart(v);
}

struct CandidateTeam;  // worker_team.h

// Scratch and limits of the split search, reused for every node.
struct SearchScratch {
    double *levelClassTotals;  // nClass x 32
    double *leftTotals;        // nClass
    double *rightTotals;       // nClass
    int *varPool;              // poolSize
    int poolSize;
    int nVarTry;
    const CandidateTeam *team = nullptr;  // threads for large nodes' scans, or none
};

// Result of one split search. bestVar is carried from node to node within
// a tree: the search writes it only when a candidate becomes best.
struct SplitResult {
    int bestVar = 0;
    double bestDecrease = 0.0;
    int bestCut = 0;
    int splitStatus = 0;  // 0 = split found, -1 = none
};

// One tree's slice of the forest arrays plus the growing scratch indexed by
// node.
struct TreeArrays {
    int *childPair;  // 2 x maxNodes
    int *splitVar;
    int *splitCase;
    int *splitCaseNext;
    int *nodeState;
    int *nodePop;
    int *nodeStart;
    double *nodeClassTotals;  // nClass x maxNodes
    int *nodeClass;
    double *splitGain;
    int maxNodes;
};

// ---- presort.cpp ----------------------------------------------------------

template <class Layout>
void buildPresort(const double *x, const int *levelCount, const Layout &layout, int *orderMatrix,
                  int *rankMatrix);

// Row v of the same matrices alone, with `values` (nCase doubles) and
// `cases` (nCase ints) as scratch and `sort` as the index sort (R's order
// of equal keys, the host's or its copy in rcompat): rows may be built at
// once, each with scratch of its own.
template <class Layout>
void presortRow(const double *x, const int *levelCount, const Layout &layout, int v, int *orderMatrix,
                int *rankMatrix, double *values, int *cases, void (*sort)(double *, int *, int, int));

// Compacts every numeric row of `master` to the in-bag cases, into the same
// row of `working` (the two may be the same matrix); categorical rows are
// not touched. Writes caseList only when maxLevels > 1. Returns nInBag.
template <class Layout>
int restrictToSample(const int *master, int *working, const int *levelCount, int maxLevels, int *caseList,
                     const int *inBag, const Layout &layout);

// The in-bag cases (nInBag of them) of every numeric row of `master` into
// in.sampleOrder, and into in.caseList when maxLevels > 1.
void restrictToSampleRows(const int *master, const TreeInputs &in, const ContiguousRows &layout,
                          const int *inBag, int nInBag);

// ---- categorical_split.cpp ------------------------------------------------

// Subset search over the levels (exhaustive or random); `leftScratch` holds
// nClass doubles.
void searchLevelSubsets(double nodeTotal, const double *levelClassTotals, const double *classTotals,
                        int nClass, int nLevels, int exhaustiveMax, int randomSubsets, double *leftScratch,
                        int &bestCut, double &bestCrit, int &improved);

// Two-class search over the levels ordered by their first-class share.
void searchOrderedLevels(double nodeTotal, const double *levelClassTotals, const double *classTotals,
                         int nClass, int nLevels, const double *levelTotals, int &bestCut, double &bestCrit,
                         int &improved);

// The node's present levels of factor v ordered as its split search orders
// them (into in.factors); returns their number, or -1 when a key is not a
// number.
template <class Layout>
int orderLevels(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd);

// The cuts of those levels scanned against bestCrit; an improvement names v
// in result.bestVar and notes its cut in in.factors.
template <class Layout>
void searchOrderedFactor(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd,
                         const double *classTotals, double nodeTotal, double &bestCrit, SplitResult &result);

// The left set of the node's winning ordered factor v: its subset code, or
// (past 32 levels) the offset of its level set, appended to the tree's pool.
template <class Layout>
int keepOrderedSet(const TreeInputs &in, const Layout &layout, int v, int nodeStart, int nodeEnd);

// The level shifts of a new tree from its in-bag cases, caseList positions
// 1 .. nInBag; nothing without shifts.
template <class Layout>
void shiftTreeLevels(const TreeInputs &in, const Layout &layout, int nInBag);

// ---- split_search.cpp -----------------------------------------------------

template <class Layout>
void findBestSplit(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, int nodeStart,
                   int nodeEnd, const double *classTotals, SplitResult &result);

// ---- partition.cpp --------------------------------------------------------

// Splits positions nodeStart .. nodeEnd between the daughters in every
// numeric row and in caseList; returns leftEnd.
template <class Layout>
int partitionNode(const TreeInputs &in, const Layout &layout, int *scratchCases, SideFlag<Layout> *goesLeft,
                  int nodeStart, int nodeEnd, int bestVar, int bestCut);

// The two halves of partitionNode: the sides of the cases, leftEnd and the
// case list first; then the numeric rows, of which the tree grower may keep
// only the part of a daughter that is still to be split (the other part is
// then left in an unspecified order, and is never read again).
template <class Layout>
int splitNodeCases(const TreeInputs &in, const Layout &layout, int *scratchCases, SideFlag<Layout> *goesLeft,
                   int nodeStart, int nodeEnd, int bestVar, int bestCut);

template <class Layout>
void partitionRows(const TreeInputs &in, const Layout &layout, int *scratchCases,
                   const SideFlag<Layout> *goesLeft, int nodeStart, int nodeEnd, int bestVar, bool keepLeft,
                   bool keepRight);

// ---- tree_growing.cpp -----------------------------------------------------

// Per-node arrays that grow with the tree: every array of TreeArrays but
// the class weights, and the tree's split points, with room for `capacity`
// nodes and zeros beyond the nodes in use (arrays.maxNodes is the tree's
// node capacity). A grower given one enlarges it by half, up to maxNodes,
// only as its tree needs room, so that a block, which keeps its trees
// compactly, holds memory for the nodes it grows, not for maxNodes. Layout
// only: the tree is the one grown in maxNodes slots. Class weights it holds
// for three nodes (classScratch, nClass each): the grower makes a node's
// again from its cases when it reads them. With a sink, the arrays the sink
// keeps (state, daughters, split variable, split point, class and gain) are
// its room past its last tree: the tree grows where it is kept, and is
// counted in by keepStoreTree. The memory is the block's (a block's thread
// only); when it runs out the grower stops with `exhausted` set and the
// tree unfinished, and the caller ends the block (or the sink's allocation
// ends it).
struct NodeStore {
    TreeArrays arrays;
    double *splitPoint;
    int capacity;
    bool exhausted;
    forest::TreeSink *sink;  // null: every array is the store's own
    double *classScratch;
};

// Enlarges the store to at least `needed` nodes (at most arrays.maxNodes),
// keeping what it holds and giving the old arrays back. False, with the
// store as it was, when memory runs out.
bool reserveNodes(NodeStore &store, int needed, int nClass);

// Before each tree: the store's arrays in the sink's room past its trees,
// with room for the store's capacity (at least one node); the tree's
// caller clears them. False when memory runs out.
bool startStoreTree(NodeStore &store, int nClass);

// Counts the store's first `nodes` nodes in as the sink's next tree.
void keepStoreTree(NodeStore &store, int nodes);

// Grows one tree; returns nodeCount. classTotals holds the sample's class
// weights on entry and is scratch afterwards. With a store (not null) the
// tree grows in the store's arrays instead of `tree`'s, enlarged as it
// needs.
template <class Layout>
int growTree(const TreeInputs &in, const Layout &layout, const SearchScratch &scratch, const TreeArrays &tree,
             double *classTotals, int *scratchCases, SideFlag<Layout> *goesLeft, int minNodeSize, int nInBag,
             double *gainSum, int *varUsed, NodeStore *store = nullptr);

void setSplitPoints(const double *x, int nVar, const int *splitVar, const int *splitCase,
                    const int *splitCaseNext, double *splitPoint, const int *nodeState, const int *levelCount,
                    int nodeCount);

// ---- sampling.cpp ---------------------------------------------------------

void normaliseClassWeights(int nCase, int nClass, bool useClassWeights, double *classWeight,
                           const int *classCount);

void makeSyntheticCases(double *x, int nRealCase, int nCase, int nVar);

// The stratum lists: stratum s (0-based) owns strataCases[strataStart[s] ..
// strataStart[s] + strataSize[s] - 1], 0-based case numbers.
struct StrataLists {
    int nStrata = 0;
    int *strataSize = nullptr;
    int *strataStart = nullptr;
    int *strataCases = nullptr;
};

// Largest stratum value over the real cases (0 when there is none).
int countStrata(const int *stratum, int nRealCase);
// Counts the sizes and lays out the lists (arrays of the StrataLists already
// allocated: nStrata sizes and starts, nRealCase cases).
void layoutStrata(const int *stratum, int nRealCase, StrataLists &strata);
// Refills the lists in ascending case order.
void fillStrata(const int *stratum, int nRealCase, const StrataLists &strata);

struct SampleSpec {
    int nCase;
    int nRealCase;
    int nClass;
    const int *classLabel;
    const double *classWeight;
    const int *sampleSize;
    const int *stratum;
    bool replace;
    bool stratify;
    StrataLists strata;  // with stratify
    int *pickList;       // without stratify and without replace
    // Unequal case weights: each draw proportional to drawWeight over the
    // cases (of the stratum) not yet drawn without replace; the pool's sums
    // take 2 x poolWidth(largest list) doubles. Null: the unweighted draws.
    const double *drawWeight = nullptr;
    double *weightSum = nullptr;
};

// Draws one tree's sample into inBag, caseWeight and classTotals, with the
// redraws of an unstratified sample that misses a class. Returns the number
// of attempts made (1 .. 11 without stratify, 1 with it).
int drawSample(const SampleSpec &spec, int *inBag, double *caseWeight, double *classTotals);

// ---- votes.cpp ------------------------------------------------------------

// `classCaseCount` is nClass ints of scratch (cleared here).
// oobWrong (nCase) marks the misclassified cases; null: not marked.
void oobErrorRates(int nCase, int nClass, const int *classLabel, int *oobWrong, const int *oobVotes,
                   const int *oobCount, double *errorRate, int *oobClass, const double *cutoff,
                   int *classCaseCount);

void testSetErrorRates(double *testVotes, const int *testTreeClass, const int *testLabel, int *testClass,
                       int nTest, int nClass, int nVotes, double *errorRate, bool testLabelled,
                       const int *testClassCount, const double *cutoff);

}  // namespace thornbeck::classification

#endif
