// Version 1 of the model file, read only (layout: docs/model-format.md):
// the forest arrays in slices of a fixed number of nodes per tree, behind a
// checksum. Its reader of settings is its own and frozen.
#include <algorithm>
#include <cstring>
#include <limits>

#include "model_codec.h"

namespace thornbeck::cli::modelcodec {
namespace {

// The forest kind, target, class labels and columns as version 1 stores
// them; frozen with the format like the settings below.
void readVersion1Schema(Reader &r, Model &m) {
    // The cast lets any 32-bit number through, so the kind is tested at once: parseVersion1 later
    // chooses by it which node arrays to read.
    m.kind = static_cast<ForestKind>(r.u32("forest kind"));
    if (m.kind != ForestKind::Classification && m.kind != ForestKind::Regression &&
        m.kind != ForestKind::Unsupervised)
        r.corrupt("unknown forest kind");
    m.target = r.str("target");
    m.classLabels = r.strings("class labels");
    const std::uint32_t nVar = r.u32("columns");
    // Tested before the resize, so that a damaged count cannot cause a large allocation. The
    // product is taken in 64 bits because 500000000 columns times 9 would already wrap in 32.
    r.need(static_cast<std::uint64_t>(nVar) * 9, "columns");  // name length, kind, level count
    m.columns.resize(nVar);
    for (ColumnSchema &c : m.columns) {
        c.name = r.str("column name");
        c.categorical = r.u8("column kind");
        c.levels = r.strings("levels");
    }
}

// The settings as version 1 stores them. Frozen with the format: the
// settings that later versions add are not read here, so that adding one
// cannot change how a version 1 file is read.
TrainingSettings readVersion1Settings(Reader &r) {
    TrainingSettings s;
    // The order and widths of these reads are the layout itself. version1Length steps over the
    // same fields by size, so the two have to agree.
    s.ntree = r.i32("ntree");
    s.nVarTry = r.i32("variables tried");
    s.minNodeSize = r.i32("minimum node size");
    s.maxNodes = r.i32("node capacity");
    s.seed = r.i32("seed");
    s.nCase = r.i64("training rows");
    s.replace = r.u8("replace");
    s.sampleSize = r.ints("sample size");
    s.strataColumn = r.str("strata column");
    s.importance = r.u8("importance");
    s.localImportance = r.u8("local importance");
    s.permRepeats = r.i32("permutation repeats");
    s.condMaxSplits = r.i32("conditional split limit");
    s.conditioningVariables = r.strings("conditioning variables");
    s.proximity = r.u8("proximity");
    s.oobProximity = r.u8("out-of-bag proximity");
    s.biasCorrection = r.u8("bias correction");
    s.classWeight = r.doubles("class weights");
    // growth, blockTrees, blockCount, factorSplits and unseenLevels keep their defaults, so a
    // version 1 forest counts as grown on a single stream and refuses unseen levels.
    return s;
}

// Version 1 holds every tree in a slice of `slots` entries; the model holds
// them compactly. Each slice's first nodeCount[t] entries are kept.
template <typename T>
std::vector<T> compacted(std::vector<T> &&sliced, const std::vector<std::int32_t> &nodeCount, std::size_t slots,
                         std::size_t width) {
    // Works in place, front to back. No tree keeps more than its slice, so the write position
    // never passes the read position and no unread entry is overwritten. With 4 slots, width 1 and
    // counts 2 and 3, entries 0 to 1 stay, entries 4 to 6 move to 2 to 4, and the length becomes
    // 5. The counts must have been checked against the slots before.
    std::size_t at = 0;
    for (std::size_t t = 0; t < nodeCount.size(); ++t) {
        const std::size_t count = static_cast<std::size_t>(nodeCount[t]) * width;
        std::copy_n(sliced.begin() + static_cast<std::ptrdiff_t>(t * slots * width), count,
                    sliced.begin() + static_cast<std::ptrdiff_t>(at));
        at += count;
    }
    sliced.resize(at);
    // resize alone would keep the memory of all the unused slots for as long as the model lives.
    sliced.shrink_to_fit();
    return std::move(sliced);
}

}  // namespace

// Verifies the checksum before any field is read, reads the fields in file order, checks the array
// sizes against trees times slots, and only then makes the arrays compact and validates the model.
Model parseVersion1(std::string_view bytes, const std::string &source, int threads) {
    Reader head(bytes, source);
    // Magic, version and checksum take 8 + 4 + 8 = 20 bytes. With fewer, the subtraction of 8
    // below could wrap.
    if (bytes.size() < sizeof kModelMagic + 4 + 8) head.corrupt("truncated");
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    std::uint64_t stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), 8);
    if (stored != modelChecksum(body)) head.corrupt("checksum mismatch: the file is damaged");

    // This reader ends where the checksum begins, so no field can run into it and atEnd means that
    // every byte before it was used.
    Reader r(body, source);
    Model m;
    char magic[sizeof kModelMagic];
    r.raw(magic, sizeof magic, "header");
    r.u32("header");
    m.fileVersion = 1;
    readVersion1Schema(r, m);
    m.settings = readVersion1Settings(r);
    ForestArrays &f = m.forest;
    const std::int32_t slots = r.i32("node slots");
    f.nodeCount = r.ints("node counts");
    f.nodeState = r.ints("node states");
    f.splitVar = r.ints("split variables");
    f.splitPoint = r.doubles("split points");
    f.splitGain = r.doubles("split gains");
    const bool regression = m.kind == ForestKind::Regression;
    if (regression) {
        f.leftChild = r.ints("left daughters");
        f.rightChild = r.ints("right daughters");
        f.nodeValue = r.doubles("node values");
        f.nodeSumSq = r.doubles("node sums of squares");
    } else {
        f.childPair = r.ints("daughters");
        f.nodeClass = r.ints("node classes");
    }
    m.cutoff = r.doubles("cutoffs");
    // Both coefficients are stored whatever the flag says, unlike in visitHead, where they follow
    // only a set flag.
    m.hasBiasCoef = r.u8("bias correction");
    m.biasCoef[0] = r.f64("bias correction");
    m.biasCoef[1] = r.f64("bias correction");
    m.oobError = r.doubles("error trajectory");
    m.testError = r.doubles("test trajectory");
    m.confusion = r.ints("confusion matrix");
    m.responseVariance = r.f64("response variance");
    m.importanceColumns = r.i32("importance");
    m.importance = r.doubles("importance");
    m.importanceSD = r.doubles("importance errors");
    m.keptInBag = r.ints("in-bag flags");
    if (!r.atEnd()) r.corrupt("bytes after the last field");

    // The slices must be whole before they are made compact; the compact
    // trees are then checked as those of any model.
    if (slots < 1) r.corrupt("tree count or node slots out of range");
    const std::size_t ntree = f.nodeCount.size();
    const std::size_t size = ntree * static_cast<std::size_t>(slots);
    // Half the int range, because childPair holds two entries per node. 500 trees of 3000000 slots
    // make 1500000000 entries, above the limit of 1073741823.
    if (ntree < 1 || static_cast<std::int64_t>(ntree) * slots > std::numeric_limits<std::int32_t>::max() / 2)
        r.corrupt("forest too large");
    // compacted relies on this range: a larger count would copy from the next tree's slice or past
    // the end, and a negative one would become huge.
    for (std::size_t t = 0; t < ntree; ++t)
        if (f.nodeCount[t] < 1 || f.nodeCount[t] > slots)
            r.corrupt("tree " + std::to_string(t + 1) + ": node count out of range");
    if (f.nodeState.size() != size || f.splitVar.size() != size || f.splitPoint.size() != size ||
        f.splitGain.size() != size)
        r.corrupt("forest array of the wrong size");
    // The conditional binds more loosely than the ors, so each branch is a whole list of size
    // tests for its kind of forest.
    if (regression ? f.leftChild.size() != size || f.rightChild.size() != size || f.nodeValue.size() != size ||
                         f.nodeSumSq.size() != size
                   : f.childPair.size() != 2 * size || f.nodeClass.size() != size)
        r.corrupt(regression ? "regression forest array of the wrong size"
                             : "classification forest array of the wrong size");
    const auto n = static_cast<std::size_t>(slots);
    f.nodeState = compacted(std::move(f.nodeState), f.nodeCount, n, 1);
    f.splitVar = compacted(std::move(f.splitVar), f.nodeCount, n, 1);
    f.splitPoint = compacted(std::move(f.splitPoint), f.nodeCount, n, 1);
    f.splitGain = compacted(std::move(f.splitGain), f.nodeCount, n, 1);
    if (regression) {
        f.leftChild = compacted(std::move(f.leftChild), f.nodeCount, n, 1);
        f.rightChild = compacted(std::move(f.rightChild), f.nodeCount, n, 1);
        f.nodeValue = compacted(std::move(f.nodeValue), f.nodeCount, n, 1);
        f.nodeSumSq = compacted(std::move(f.nodeSumSq), f.nodeCount, n, 1);
    } else {
        // Width 2 keeps both daughters of a node together: a tree of 3 nodes keeps 6 entries from
        // a slice of 2 * slots.
        f.childPair = compacted(std::move(f.childPair), f.nodeCount, n, 2);
        f.nodeClass = compacted(std::move(f.nodeClass), f.nodeCount, n, 1);
    }
    // Runs last because it expects compact arrays. Daughter numbers are counted within their tree,
    // so they needed no change when the slices moved.
    validateModel(m, source, threads);
    return m;
}

// Where a version 1 file ends by its own sizes, read without holding it.
std::uint64_t version1Length(FileWalk &w) {
    // From here on each step matches a read of parseVersion1, in the same order and width. One
    // field missed would shift everything after it.
    w.skip(sizeof kModelMagic + 4, "header");
    const std::uint32_t kind = w.u32("forest kind");
    w.str("target");
    w.strings("class labels");
    const std::uint32_t nVar = w.u32("columns");
    for (std::uint32_t v = 0; v < nVar; ++v) {
        w.str("column name");
        w.skip(1, "column kind");
        w.strings("levels");
    }
    // 29 bytes: the five 32-bit settings from ntree to seed, the 64-bit training rows and the
    // replace flag.
    w.skip(5 * 4 + 8 + 1, "settings");
    w.array(4, "sample size");
    w.str("strata column");
    // The two importance flags, then the permutation repeats and the conditional split limit.
    w.skip(2 + 4 + 4, "settings");
    w.strings("conditioning variables");
    w.skip(3, "settings");
    w.array(8, "class weights");
    w.skip(4, "node slots");
    // Node counts, node states and split variables; the two arrays of doubles after them are the
    // split points and gains.
    for (int a = 0; a < 3; ++a) w.array(4, "forest arrays");
    for (int a = 0; a < 2; ++a) w.array(8, "forest arrays");
    // Regression stores four more arrays, two of ints and two of doubles; the other kinds store
    // two of ints. An unknown kind is walked like a classification here and refused by
    // parseVersion1.
    if (kind == static_cast<std::uint32_t>(ForestKind::Regression)) {
        for (int a = 0; a < 2; ++a) w.array(4, "forest arrays");
        for (int a = 0; a < 2; ++a) w.array(8, "forest arrays");
    } else {
        for (int a = 0; a < 2; ++a) w.array(4, "forest arrays");
    }
    w.array(8, "cutoffs");
    w.skip(1 + 16, "bias correction");
    w.array(8, "error trajectory");
    w.array(8, "test trajectory");
    w.array(4, "confusion matrix");
    w.skip(8 + 4, "response variance");
    w.array(8, "importance");
    w.array(8, "importance errors");
    w.array(4, "in-bag flags");
    // The 8 bytes added are the checksum, which the walk does not step over.
    return w.position() + 8;
}

}  // namespace thornbeck::cli::modelcodec
