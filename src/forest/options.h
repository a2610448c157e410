// The positional option arrays of the C interface (classRF's `options`,
// regRF's `impOptions` and `keepOptions`, and the growth plan of the grow
// routines), decoded into named settings. Each array is decoded by one
// function here, at the boundary; no other code reads them by position.
#ifndef THORNBECK_FOREST_OPTIONS_H
#define THORNBECK_FOREST_OPTIONS_H

#include <cstdint>

namespace thornbeck::forest {

// classRF's options, 11 entries.
struct ClassificationOptions {
    bool addSyntheticClass = false;
    bool doImportance = false;
    bool doLocalImportance = false;  // as passed; it applies only with doImportance
    bool doProximity = false;
    bool oobProx = false;
    int traceEvery = 0;  // 0: no progress table
    bool keepForest = false;
    bool replace = false;
    bool stratify = false;
    bool keepInBag = false;
    bool keepLastPermutation = false;  // as passed; it applies only with doImportance
};
ClassificationOptions decodeClassificationOptions(const int *options);

// regRF's impOptions, 3 entries.
struct ImportanceOptions {
    bool doImportance = false;
    bool doLocalImportance = false;  // as passed; it applies only with doImportance
    int permRepeats = 0;
};
ImportanceOptions decodeImportanceOptions(const int *impOptions);

// regRF's keepOptions, 3 entries.
struct KeepOptions {
    bool keepForest = false;
    bool keepInBag = false;
    bool keepLastPermutation = false;
};
KeepOptions decodeKeepOptions(const int *keepOptions);

// How the trainer splits factors (docs/factors.md). `exact`: a factor of
// more than `orderedAbove` levels (32, the subset codes' limit, except in
// tests) is split on its levels ordered inside each node; fewer levels keep
// the subset search. `byLevel`: every factor is split on its levels in the
// order of their numbers, as an ordered factor. `byTree`: as exact, but the
// present levels are ordered by their keys over the tree's in-bag cases
// (the keys that place absent levels) in place of the node's.
enum class FactorSplits : int { exact = 0, byLevel = 1, byTree = 2 };
struct FactorSplitting {
    FactorSplits mode = FactorSplits::exact;
    int orderedAbove = 32;
};

// The growth plan of thornbeck_regGrow / thornbeck_classGrow, 10 entries.
struct GrowthOptions {
    bool singleStream = false;
    int ntree = 0;       // trees of the whole forest
    int blockTrees = 0;  // trees per block (blocks only)
    int firstBlock = 0;  // first block to grow
    int blockCount = 0;  // blocks to grow from firstBlock; 0: all that remain
    int threads = 1;
    int traceEvery = 0;  // single stream: the trainer's table; blocks: a line per finished block
    std::int32_t seed = 0;
    FactorSplits factorSplits = FactorSplits::exact;
    bool keepLeafCases = false;  // regression: keep every tree's leaf cases
    double memoryLimit = 0;      // bytes the run may hold; 0: the system's less a margin
};
GrowthOptions decodeGrowth(const int *growth);

}  // namespace thornbeck::forest

#endif
