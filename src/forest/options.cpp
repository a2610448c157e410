// Decoding the positional option arrays (see options.h). The positions are
// read here and nowhere else.
#include "forest/options.h"

namespace thornbeck::forest {

ClassificationOptions decodeClassificationOptions(const int *options) {
    ClassificationOptions o;
    o.addSyntheticClass = options[0] != 0;
    o.doImportance = options[1] != 0;
    o.doLocalImportance = options[2] != 0;
    o.doProximity = options[3] != 0;
    o.oobProx = options[4] != 0;
    o.traceEvery = options[5];
    o.keepForest = options[6] != 0;
    o.replace = options[7] != 0;
    o.stratify = options[8] != 0;
    o.keepInBag = options[9] != 0;
    o.keepLastPermutation = options[10] != 0;
    return o;
}

ImportanceOptions decodeImportanceOptions(const int *impOptions) {
    ImportanceOptions o;
    o.doImportance = impOptions[0] != 0;
    o.doLocalImportance = impOptions[1] != 0;
    o.permRepeats = impOptions[2];
    return o;
}

KeepOptions decodeKeepOptions(const int *keepOptions) {
    KeepOptions o;
    o.keepForest = keepOptions[0] != 0;
    o.keepInBag = keepOptions[1] != 0;
    o.keepLastPermutation = keepOptions[2] != 0;
    return o;
}

GrowthOptions decodeGrowth(const int *growth) {
    GrowthOptions o;
    o.singleStream = growth[0] != 0;
    o.ntree = growth[1];
    o.blockTrees = growth[2];
    o.firstBlock = growth[3];
    o.blockCount = growth[4];
    o.threads = growth[5];
    o.traceEvery = growth[6];
    o.seed = growth[7];
    return o;
}

}  // namespace thornbeck::forest
