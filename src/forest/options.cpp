// Decoding the positional option arrays (see options.h). The positions are
// read here and nowhere else, by the names of their one definition
// (settings/layout_list.h).
#include "forest/options.h"

#include "settings/layouts.h"
#include "thornbeck.h"

namespace thornbeck::forest {

// Turns the C interface's flat int arrays into named settings, one independent function per array,
// with no shared state and no required order of calls. Flags become true for any nonzero value, so
// 2 or -1 counts as set, while counts and the seed are copied unchanged. The caller's array must
// reach every position read, since a bare pointer carries no length to check.
ClassificationOptions decodeClassificationOptions(const int *options) {
    ClassificationOptions o;
    o.addSyntheticClass = options[settings::classOption::ADD_SYNTHETIC_CLASS] != 0;
    o.doImportance = options[settings::classOption::DO_IMPORTANCE] != 0;
    o.doLocalImportance = options[settings::classOption::DO_LOCAL_IMPORTANCE] != 0;
    o.doProximity = options[settings::classOption::DO_PROXIMITY] != 0;
    o.oobProx = options[settings::classOption::OOB_PROX] != 0;
    o.traceEvery = options[settings::classOption::TRACE_EVERY];
    o.keepForest = options[settings::classOption::KEEP_FOREST] != 0;
    o.replace = options[settings::classOption::REPLACE] != 0;
    o.stratify = options[settings::classOption::STRATIFY] != 0;
    o.keepInBag = options[settings::classOption::KEEP_IN_BAG] != 0;
    o.keepLastPermutation = options[settings::classOption::KEEP_LAST_PERMUTATION] != 0;
    return o;
}

ImportanceOptions decodeImportanceOptions(const int *impOptions) {
    ImportanceOptions o;
    o.doImportance = impOptions[settings::impOption::DO_IMPORTANCE] != 0;
    o.doLocalImportance = impOptions[settings::impOption::DO_LOCAL_IMPORTANCE] != 0;
    // A count, not a flag: 5 stays 5, and zero or a negative value also passes through as given.
    o.permRepeats = impOptions[settings::impOption::PERM_REPEATS];
    return o;
}

KeepOptions decodeKeepOptions(const int *keepOptions) {
    KeepOptions o;
    o.keepForest = keepOptions[settings::keepOption::KEEP_FOREST] != 0;
    o.keepInBag = keepOptions[settings::keepOption::KEEP_IN_BAG] != 0;
    o.keepLastPermutation = keepOptions[settings::keepOption::KEEP_LAST_PERMUTATION] != 0;
    return o;
}

// Values are not checked against each other here, so a firstBlock beyond the forest's blocks comes
// out unchanged.
GrowthOptions decodeGrowth(const int *growth) {
    GrowthOptions o;
    o.singleStream = growth[settings::growth::SINGLE_STREAM] != 0;
    o.ntree = growth[settings::growth::NTREE];
    o.blockTrees = growth[settings::growth::BLOCK_TREES];
    o.firstBlock = growth[settings::growth::FIRST_BLOCK];
    o.blockCount = growth[settings::growth::BLOCK_COUNT];
    o.threads = growth[settings::growth::THREADS];
    o.traceEvery = growth[settings::growth::TRACE_EVERY];
    o.seed = growth[settings::growth::SEED];
    // The interface's codes are matched by name, not cast, so FactorSplits may be numbered
    // independently of them. A code matching neither name selects exact without an error.
    const int splits = growth[settings::growth::FACTOR_SPLITS];
    o.factorSplits = splits == THORNBECK_FACTOR_SPLITS_ORDER  ? FactorSplits::byLevel
                     : splits == THORNBECK_FACTOR_SPLITS_TREE ? FactorSplits::byTree
                                                              : FactorSplits::exact;
    o.keepLeafCases = growth[settings::growth::KEEP_LEAF_CASES] != 0;
    // The entry counts mebibytes. The double factor keeps the product out of int arithmetic: 4096
    // gives 4294967296 bytes, which a 32-bit int cannot hold. Negative entries become 0, like an
    // unset limit.
    o.memoryLimit = growth[settings::growth::MEMORY_LIMIT] > 0 ? growth[settings::growth::MEMORY_LIMIT] * 1048576.0 : 0;
    return o;
}

}  // namespace thornbeck::forest
