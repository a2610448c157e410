// A block as two plain vectors (ints and doubles), so that a worker process
// or machine can send it back as R vectors or bytes, and the receiver can
// register it again. The receiver treats the vectors as untrusted: the
// layout, every length, a checksum, and every node of every tree are checked
// before anything is registered, so that no damaged block can make the
// combination read outside an array or loop.
//
// Layout of the ints: a header (magic, version, kind, blockIndex, ntree,
// nCase, nRealCase, nVar, nClass, nTest, the data fingerprint as two
// halves, the seed), then each int field as its length followed by its values, then
// the in-bag words (their count, then the words), from version 3 the level
// sets' words likewise, then each double field's length, then the checksum
// (two halves) of everything before it and of the doubles. The doubles are
// the double fields' values, in order. Version 3 adds the int fields
// levelSetWords and nodeInBag and the level sets (docs/factors.md);
// version 2 still reads, as a block without level sets.
// Version 4 is version 3 with the leaf cases (their count, then the
// entries) after the level sets; a block without leaf cases is written as
// version 3.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <new>
#include <vector>

#include "forest/block_result.h"
#include "blocks/block_transfer.h"
#include "model/quantile_store.h"
#include "model/tree_check.h"
#include "util/subset_code.h"

namespace thornbeck::blocks {

using forest::BlockResult;
using forest::ForestKind;
using forest::inBagBit;
using forest::inBagWords;
namespace {

constexpr std::int32_t kMagic = 0x424b4854;  // "THKB" read as a little-endian int
constexpr std::int32_t kVersion = 3;  // 2: the seed in the header; 3: level sets
constexpr std::int32_t kOldestVersion = 2;
constexpr std::int32_t kLeafCaseVersion = 4;  // 4: version 3 with leaf cases
constexpr int kHeader = 13;

// The int fields of version 2; version 3 adds two after them.
template <typename F>
void forEachIntField(BlockResult &b, F f, bool withFactors = true) {
    f(b.levelCount);
    f(b.settings);
    f(b.nodeCount);
    f(b.nodeState);
    f(b.splitVar);
    f(b.leftChild);
    f(b.rightChild);
    f(b.childPair);
    f(b.nodeClass);
    f(b.oobPairCount);
    f(b.lastGroupCode);
    f(b.oobCount);
    f(b.oobVotes);
    f(b.oobClass);
    f(b.testClass);
    if (!withFactors) return;
    f(b.levelSetWords);
    f(b.nodeInBag);
}

template <typename F>
void forEachDoubleField(BlockResult &b, F f) {
    f(b.splitPoint);
    f(b.splitGain);
    f(b.nodeValue);
    f(b.nodeSumSq);
    f(b.gainSum);
    f(b.importanceSum);
    f(b.importanceSumSq);
    f(b.localImportanceSum);
    f(b.proximitySum);
    f(b.proxTestSum);
    f(b.lastPermutedX);
    f(b.oobPred);
    f(b.oobMse);
    f(b.testPred);
    f(b.testMse);
    f(b.biasCoef);
    f(b.oobErrorRate);
    f(b.testVotes);
    f(b.testErrorRate);
    f(b.syntheticX);
}

constexpr int kIntFields = 17;
constexpr int kIntFieldsWithoutFactors = 15;
constexpr int kDoubleFields = 20;

std::uint64_t checksumOf(const std::int32_t *ints, long nInts, const double *doubles, long nDoubles) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](const void *data, long bytes) {
        const auto *p = static_cast<const unsigned char *>(data);
        for (long i = 0; i < bytes; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ULL;
        }
    };
    add(ints, nInts * static_cast<long>(sizeof(std::int32_t)));
    add(doubles, nDoubles * static_cast<long>(sizeof(double)));
    return h;
}

// Every node of every tree can be routed (the invariants of
// model/tree_check.h).
bool treesAreSound(const BlockResult &b) {
    const bool regression = b.kind == ForestKind::regression;
    const long nodes = b.totalNodes();
    if (static_cast<long>(b.nodeState.size()) != nodes || static_cast<long>(b.splitVar.size()) != nodes ||
        static_cast<long>(b.splitPoint.size()) != nodes || static_cast<long>(b.splitGain.size()) != nodes)
        return false;
    if (regression) {
        if (static_cast<long>(b.leftChild.size()) != nodes || static_cast<long>(b.rightChild.size()) != nodes ||
            static_cast<long>(b.nodeValue.size()) != nodes || static_cast<long>(b.nodeSumSq.size()) != nodes ||
            !b.childPair.empty() || !b.nodeClass.empty())
            return false;
    } else if (static_cast<long>(b.childPair.size()) != 2 * nodes || static_cast<long>(b.nodeClass.size()) != nodes ||
               !b.leftChild.empty() || !b.rightChild.empty() || !b.nodeValue.empty() || !b.nodeSumSq.empty()) {
        return false;
    }
    model::TreeCheck check;
    check.regression = regression;
    check.ntree = b.ntree;
    check.nodeCount = b.nodeCount.data();
    check.nodeState = b.nodeState.data();
    check.splitVar = b.splitVar.data();
    check.splitPoint = b.splitPoint.data();
    check.leftChild = b.leftChild.data();
    check.rightChild = b.rightChild.data();
    check.nodeValue = b.nodeValue.data();
    check.childPair = b.childPair.data();
    check.nodeClass = b.nodeClass.data();
    check.nVar = b.nVar;
    check.levelCount = b.levelCount.data();
    check.nClass = b.nClass;
    check.lowestClass = 0;
    if (!b.levelSetWords.empty()) {
        if (static_cast<long>(b.levelSetWords.size()) != b.ntree) return false;
        long words = 0;
        for (int w : b.levelSetWords) {
            if (w < 0) return false;
            words += w;
        }
        if (words != static_cast<long>(b.levelSets.size())) return false;
        check.levelSetWords = b.levelSetWords.data();
        check.levelSets = b.levelSets.data();
    } else if (!b.levelSets.empty()) {
        return false;
    }
    if (!b.nodeInBag.empty()) {
        if (static_cast<long>(b.nodeInBag.size()) != nodes) return false;
        check.nodeInBag = b.nodeInBag.data();
    }
    double bound = 0.0;
    return model::checkTrees(check, bound).fault == model::kSoundTrees;
}

// The leaf cases, when the block has them, locate against its trees.
bool leafCasesAreSound(const BlockResult &b) {
    if (b.leafCases.empty()) return true;
    if (b.kind != ForestKind::regression) return false;
    std::vector<long> starts(static_cast<std::size_t>(b.ntree));
    long at = 0;
    for (int t = 0; t < b.ntree; ++t) {
        starts[static_cast<std::size_t>(t)] = at;
        at += b.nodeCount[static_cast<std::size_t>(t)];
    }
    std::vector<long> leafFirst(static_cast<std::size_t>(at) + 1);
    return model::locateLeafCases(b.ntree, b.nodeCount.data(), starts.data(), b.nodeState.data(),
                                  b.leafCases.data(), static_cast<long>(b.leafCases.size()), b.nCase,
                                  leafFirst.data());
}

bool sizeIs(std::size_t size, long expected) { return static_cast<long>(size) == expected; }
bool emptyOr(std::size_t size, long expected) { return size == 0 || sizeIs(size, expected); }

bool isSound(const BlockResult &b) {
    if (b.kind != ForestKind::regression && b.kind != ForestKind::classification) return false;
    const bool regression = b.kind == ForestKind::regression;
    if (b.ntree < 1 || b.nVar < 1 || b.nRealCase < 1 || b.nTest < 0) return false;
    if (b.nCase != b.nRealCase && b.nCase != 2L * b.nRealCase) return false;
    if (regression ? b.nClass != 0 : b.nClass < 2) return false;
    if (!sizeIs(b.nodeCount.size(), b.ntree)) return false;
    long total = 0;
    for (int c : b.nodeCount) {
        if (c < 1) return false;
        total += c;
    }
    if (total > 2147483647L) return false;
    if (!sizeIs(b.levelCount.size(), b.nVar)) return false;
    for (int l : b.levelCount)
        if (l < 1 || l > kMaxFactorLevels) return false;
    if (!treesAreSound(b) || !leafCasesAreSound(b)) return false;
    const long n = b.nCase, real = b.nRealCase, p = b.nVar, k = b.nClass, t = b.ntree, m = b.nTest;
    if (!sizeIs(b.inBag.size(), static_cast<long>(inBagWords(b.nCase)) * t)) return false;
    const long impRows = regression ? p : p * (k + 1);
    return sizeIs(b.gainSum.size(), p) && emptyOr(b.importanceSum.size(), impRows) &&
           sizeIs(b.importanceSumSq.size(), static_cast<long>(b.importanceSum.size())) &&
           emptyOr(b.localImportanceSum.size(), p * n) && emptyOr(b.proximitySum.size(), real * real) &&
           emptyOr(b.oobPairCount.size(), real * real) && emptyOr(b.proxTestSum.size(), m * (m + real)) &&
           emptyOr(b.lastGroupCode.size(), n * p) && emptyOr(b.lastPermutedX.size(), n * p) &&
           emptyOr(b.oobCount.size(), n) && emptyOr(b.oobPred.size(), n) && emptyOr(b.oobMse.size(), t) &&
           emptyOr(b.testPred.size(), m) && emptyOr(b.testMse.size(), t) && emptyOr(b.biasCoef.size(), 2) &&
           emptyOr(b.oobVotes.size(), k * n) && emptyOr(b.oobClass.size(), n) &&
           emptyOr(b.oobErrorRate.size(), (k + 1) * t) && emptyOr(b.testVotes.size(), k * m) &&
           emptyOr(b.testClass.size(), m) && emptyOr(b.testErrorRate.size(), (k + 1) * t) &&
           emptyOr(b.syntheticX.size(), p * real);
}

}  // namespace

bool packedSize(const BlockResult &block, long &nInts, long &nDoubles) {
    BlockResult &b = const_cast<BlockResult &>(block);
    nInts = kHeader + kIntFields + kDoubleFields + 2 + static_cast<long>(b.inBag.size()) + 1 +
            static_cast<long>(b.levelSets.size()) + 1;
    if (!b.leafCases.empty()) nInts += 1 + static_cast<long>(b.leafCases.size());
    nDoubles = 0;
    forEachIntField(b, [&](std::vector<int> &v) { nInts += static_cast<long>(v.size()); });
    forEachDoubleField(b, [&](std::vector<double> &v) { nDoubles += static_cast<long>(v.size()); });
    return nInts <= 2147483647L && nDoubles <= 2147483647L;
}

void pack(const BlockResult &block, std::int32_t *ints, double *doubles) {
    BlockResult &b = const_cast<BlockResult &>(block);
    long at = 0;
    const std::int32_t header[kHeader] = {kMagic,
                                          b.leafCases.empty() ? kVersion : kLeafCaseVersion,
                                          static_cast<std::int32_t>(b.kind),
                                          b.blockIndex,
                                          b.ntree,
                                          b.nCase,
                                          b.nRealCase,
                                          b.nVar,
                                          b.nClass,
                                          b.nTest,
                                          static_cast<std::int32_t>(b.dataFingerprint & 0xffffffffULL),
                                          static_cast<std::int32_t>(b.dataFingerprint >> 32),
                                          b.seed};
    for (std::int32_t h : header) ints[at++] = h;
    forEachIntField(b, [&](std::vector<int> &v) {
        ints[at++] = static_cast<std::int32_t>(v.size());
        for (int value : v) ints[at++] = value;
    });
    ints[at++] = static_cast<std::int32_t>(b.inBag.size());
    for (std::uint32_t w : b.inBag) ints[at++] = static_cast<std::int32_t>(w);
    ints[at++] = static_cast<std::int32_t>(b.levelSets.size());
    for (std::uint32_t w : b.levelSets) ints[at++] = static_cast<std::int32_t>(w);
    if (!b.leafCases.empty()) {
        ints[at++] = static_cast<std::int32_t>(b.leafCases.size());
        for (std::uint32_t e : b.leafCases) ints[at++] = static_cast<std::int32_t>(e);
    }
    long d = 0;
    forEachDoubleField(b, [&](std::vector<double> &v) {
        ints[at++] = static_cast<std::int32_t>(v.size());
        for (double value : v) doubles[d++] = value;
    });
    const std::uint64_t sum = checksumOf(ints, at, doubles, d);
    ints[at++] = static_cast<std::int32_t>(sum & 0xffffffffULL);
    ints[at++] = static_cast<std::int32_t>(sum >> 32);
}

bool unpack(const std::int32_t *ints, long nInts, const double *doubles, long nDoubles, BlockResult &b) {
    if (nInts < kHeader + kIntFieldsWithoutFactors + kDoubleFields + 3 || nDoubles < 0) return false;
    if (ints[0] != kMagic || ints[1] < kOldestVersion || ints[1] > kLeafCaseVersion) return false;
    const bool withFactors = ints[1] >= 3;
    b.kind = static_cast<ForestKind>(ints[2]);
    b.blockIndex = ints[3];
    b.ntree = ints[4];
    b.nCase = ints[5];
    b.nRealCase = ints[6];
    b.nVar = ints[7];
    b.nClass = ints[8];
    b.nTest = ints[9];
    b.dataFingerprint = static_cast<std::uint32_t>(ints[10]) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ints[11])) << 32);
    b.seed = ints[12];
    long at = kHeader;
    const long end = nInts - 2;  // the checksum follows
    bool fits = true;
    forEachIntField(b, [&](std::vector<int> &v) {
        if (!fits || at >= end) {
            fits = false;
            return;
        }
        const long length = ints[at++];
        if (length < 0 || length > end - at) {
            fits = false;
            return;
        }
        v.assign(ints + at, ints + at + length);
        at += length;
    }, withFactors);
    if (!fits || at >= end) return false;
    auto readWords = [&](std::vector<std::uint32_t> &into) {
        if (at >= end) return false;
        const long words = ints[at++];
        if (words < 0 || words > end - at) return false;
        into.resize(static_cast<std::size_t>(words));
        for (long i = 0; i < words; ++i) into[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(ints[at + i]);
        at += words;
        return true;
    };
    if (!readWords(b.inBag)) return false;
    if (withFactors) {
        if (!readWords(b.levelSets)) return false;
    } else {
        b.levelSetWords.clear();
        b.levelSets.clear();
        b.nodeInBag.clear();
    }
    b.leafCases.clear();
    if (ints[1] == kLeafCaseVersion) {
        if (at >= end) return false;
        const long entries = ints[at++];
        if (entries < 1 || entries > end - at) return false;
        b.leafCases.resize(static_cast<std::size_t>(entries));
        for (long i = 0; i < entries; ++i)
            b.leafCases[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(ints[at + i]);
        at += entries;
    }
    long d = 0;
    forEachDoubleField(b, [&](std::vector<double> &v) {
        if (!fits || at >= end) {
            fits = false;
            return;
        }
        const long length = ints[at++];
        if (length < 0 || length > nDoubles - d) {
            fits = false;
            return;
        }
        v.assign(doubles + d, doubles + d + length);
        d += length;
    });
    if (!fits || at != end || d != nDoubles) return false;
    const std::uint64_t sum = checksumOf(ints, end, doubles, nDoubles);
    if (static_cast<std::int32_t>(sum & 0xffffffffULL) != ints[end] || static_cast<std::int32_t>(sum >> 32) != ints[end + 1])
        return false;
    return isSound(b);
}

// ---- Kept blocks
//
// A host that already holds a forest's trees keeps each block beside them
// in a smaller form: the block's pack with the values of the tree arrays
// cut out (their lengths stay), and with fields that hold only zeros cut
// out too. Before packing, the running outputs that no combination reads
// are dropped, and set to zeros where a combination checks their size but
// does not read them (the out-of-bag counts and votes of a supervised
// block; the last permutation, which a host keeps once for the forest).
// Proximity counts are whole numbers, which the host's normalised
// proximities give back exactly (see restoreCounts()): they are zeroed too,
// and the out-of-bag pair counts that normalised them are kept once, their
// sum over the kept blocks in the first of them.
// The checksum is taken before anything is cut, so it covers the trees: a
// kept block restores only with the very trees it was kept beside.
//
// Layout of the ints: kKeptMagic, the kept block's int and double counts,
// a mask of the int fields and one of the double fields cut as zeros (bit
// i: field i in pack order), then the pack's ints without the cut values.
// The doubles are the pack's doubles without the cut values.
namespace {

constexpr std::int32_t kKeptMagic = 0x504b4854;  // "THKP"
constexpr int kKeptHeader = 5;

// Which of the host's tree arrays a field of `b` is, or -1.
enum TreeArray : int {
    kNoTree = -1,
    kNodeState,
    kSplitVar,
    kLeftChild,
    kRightChild,
    kChildPair,
    kNodeClass,
    kSplitPoint,
    kSplitGain,
    kNodeValue,
    kNodeSumSq
};

int treeArrayOf(const BlockResult &b, const void *field) {
    const void *arrays[] = {&b.nodeState, &b.splitVar,   &b.leftChild, &b.rightChild, &b.childPair,
                            &b.nodeClass, &b.splitPoint, &b.splitGain, &b.nodeValue,  &b.nodeSumSq};
    for (int i = 0; i < 10; ++i)
        if (arrays[i] == field) return i;
    return kNoTree;
}

template <typename T>
bool allZero(const std::vector<T> &v) {
    for (const T &value : v) {
        T zero{};
        if (std::memcmp(&value, &zero, sizeof(T)) != 0) return false;  // -0.0 is not cut
    }
    return true;
}

// What keeping does to a field of `b` before packing.
enum class Lean { kept, dropped, zeroed };

Lean leanOf(const BlockResult &b, const void *field) {
    const bool synthetic = b.kind == ForestKind::classification && b.nCase != b.nRealCase;
    const void *dropped[] = {&b.oobPred,   &b.oobMse,       &b.testPred,  &b.testMse,
                             &b.biasCoef,  &b.oobClass,     &b.oobErrorRate, &b.testVotes,
                             &b.testClass, &b.testErrorRate, &b.syntheticX};
    // Combining an unsupervised forest takes the error rows inside its first
    // block from that block's own run: they are kept.
    if (synthetic && field == &b.oobErrorRate) return Lean::kept;
    for (const void *d : dropped)
        if (d == field) return Lean::dropped;
    // Other blocks' out-of-bag counts and votes are replayed by combination;
    // a block of a forest of several has given them back already, so a kept
    // block holds them in neither case (older kept blocks hold zeros).
    if (!synthetic && (field == &b.oobCount || field == &b.oobVotes)) return Lean::dropped;
    if (field == &b.lastGroupCode || field == &b.lastPermutedX || field == &b.proximitySum ||
        field == &b.proxTestSum || field == &b.oobPairCount)
        return Lean::zeroed;
    return Lean::kept;
}

BlockResult leanCopy(const BlockResult &b, const std::vector<int> *pairTotal) {
    BlockResult k = b;
    auto apply = [&](auto &v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const Lean lean = leanOf(k, &v);
        if (lean == Lean::dropped) v.clear();
        if (lean == Lean::zeroed) std::fill(v.begin(), v.end(), T{});
    };
    forEachIntField(k, apply);
    forEachDoubleField(k, apply);
    if (pairTotal != nullptr && !k.oobPairCount.empty()) k.oobPairCount = *pairTotal;
    // A host keeps the leaf cases beside the trees, as it keeps the trees.
    k.leafCases.clear();
    return k;
}

}  // namespace

void keep(const BlockResult &block, const std::vector<int> *pairTotal, std::vector<std::int32_t> &ints,
          std::vector<double> &doubles) {
    BlockResult lean = leanCopy(block, pairTotal);
    long nInts = 0, nDoubles = 0;
    packedSize(lean, nInts, nDoubles);
    std::vector<std::int32_t> packedInts(static_cast<std::size_t>(nInts));
    std::vector<double> packedDoubles(static_cast<std::size_t>(nDoubles));
    pack(lean, packedInts.data(), packedDoubles.data());

    ints.assign(kKeptHeader, 0);
    doubles.clear();
    ints.insert(ints.end(), packedInts.begin(), packedInts.begin() + kHeader);
    long at = kHeader;
    std::int32_t intMask = 0, doubleMask = 0;
    int field = 0;
    forEachIntField(lean, [&](std::vector<int> &v) {
        const std::int32_t length = packedInts[static_cast<std::size_t>(at++)];
        ints.push_back(length);
        const bool tree = treeArrayOf(lean, &v) != kNoTree;
        const bool zero = !tree && length > 0 && allZero(v);
        if (zero) intMask |= static_cast<std::int32_t>(1U << field);
        if (!tree && !zero)
            ints.insert(ints.end(), packedInts.begin() + at, packedInts.begin() + at + length);
        at += length;
        ++field;
    });
    // The in-bag words, the double fields' lengths and the checksum stay whole.
    ints.insert(ints.end(), packedInts.begin() + at, packedInts.end());
    long d = 0;
    field = 0;
    forEachDoubleField(lean, [&](std::vector<double> &v) {
        const long length = static_cast<long>(v.size());
        const bool tree = treeArrayOf(lean, &v) != kNoTree;
        const bool zero = !tree && length > 0 && allZero(v);
        if (zero) doubleMask |= static_cast<std::int32_t>(1U << field);
        if (!tree && !zero) doubles.insert(doubles.end(), packedDoubles.begin() + d, packedDoubles.begin() + d + length);
        d += length;
        ++field;
    });
    ints[0] = kKeptMagic;
    ints[1] = static_cast<std::int32_t>(ints.size());
    ints[2] = static_cast<std::int32_t>(doubles.size());
    ints[3] = intMask;
    ints[4] = doubleMask;
}

bool keptSize(const BlockResult &block, const std::vector<int> *pairTotal, long &nInts, long &nDoubles) {
    BlockResult &b = const_cast<BlockResult &>(block);
    // The kept header, the block's header, every field's length, the in-bag
    // words and the checksum; then the values that are neither trees nor
    // zeros once kept.
    nInts = kKeptHeader + kHeader + kIntFields + kDoubleFields + 1 + static_cast<long>(b.inBag.size()) + 1 +
            static_cast<long>(b.levelSets.size()) + 2;
    nDoubles = 0;
    auto count = [&](auto &v, long &into) {
        const Lean lean = leanOf(b, &v);
        if (treeArrayOf(b, &v) != kNoTree || lean != Lean::kept || v.empty() || allZero(v)) return;
        into += static_cast<long>(v.size());
    };
    forEachIntField(b, [&](std::vector<int> &v) { count(v, nInts); });
    if (pairTotal != nullptr && !b.oobPairCount.empty() && !allZero(*pairTotal))
        nInts += static_cast<long>(pairTotal->size());
    forEachDoubleField(b, [&](std::vector<double> &v) { count(v, nDoubles); });
    return nInts <= 2147483647L && nDoubles <= 2147483647L;
}

bool restore(const std::int32_t *ints, long nInts, const double *doubles, long nDoubles, long &at, long &doubleAt,
             const PaddedTrees &trees, int &firstTree, BlockResult &block) {
    if (at < 0 || nInts - at < kKeptHeader + kHeader || ints[at] != kKeptMagic) return false;
    const long keptInts = ints[at + 1], keptDoubles = ints[at + 2];
    if (keptInts < kKeptHeader + kHeader || keptInts > nInts - at || keptDoubles < 0 ||
        keptDoubles > nDoubles - doubleAt)
        return false;
    const std::uint32_t intMask = static_cast<std::uint32_t>(ints[at + 3]);
    const std::uint32_t doubleMask = static_cast<std::uint32_t>(ints[at + 4]);
    const std::int32_t *in = ints + at + kKeptHeader;
    const long inEnd = keptInts - kKeptHeader;
    const double *inDoubles = doubles + doubleAt;
    const int ntree = in[4];
    const bool withFactors = in[1] >= 3;  // a block kept before level sets has none
    if (ntree < 1 || trees.maxNodes < 1 || firstTree < 0 || ntree > trees.nTree - firstTree) return false;

    std::vector<std::int32_t> full(in, in + kHeader);
    std::vector<double> fullDoubles;
    std::vector<int> nodeCount;
    long nodes = -1;  // known once the node counts are read
    long i = kHeader, d = 0;
    bool fits = true;
    // Appends `length` values of tree array `array` (width values per node)
    // from the host's padded trees.
    auto fromTrees = [&](int array, long length, auto &out, const auto *source) {
        const int width = array == kChildPair ? 2 : 1;
        if (source == nullptr || nodes < 0 || length != width * nodes) {
            fits = false;
            return;
        }
        for (int t = 0; t < ntree; ++t) {
            const auto *column = source + static_cast<long>(firstTree + t) * width * trees.maxNodes;
            out.insert(out.end(), column, column + static_cast<long>(width) * nodeCount[static_cast<std::size_t>(t)]);
        }
    };
    const void *intSources[] = {trees.nodeState, trees.splitVar, trees.leftChild,
                                trees.rightChild, trees.childPair, trees.nodeClass};
    BlockResult shape;  // names the fields in pack order
    int field = 0;
    forEachIntField(shape, [&](std::vector<int> &v) {
        if (!fits || i >= inEnd) {
            fits = false;
            return;
        }
        const long length = in[i++];
        full.push_back(static_cast<std::int32_t>(length));
        const int array = treeArrayOf(shape, &v);
        if (length < 0) {
            fits = false;
        } else if (array != kNoTree) {
            if (length > 0) fromTrees(array, length, full, static_cast<const int *>(intSources[array]));
        } else if ((intMask >> field) & 1U) {
            full.insert(full.end(), static_cast<std::size_t>(length), 0);
        } else if (length > inEnd - i) {
            fits = false;
        } else {
            full.insert(full.end(), in + i, in + i + length);
            if (&v == &shape.nodeCount) {
                nodeCount.assign(in + i, in + i + length);
                if (static_cast<long>(nodeCount.size()) != ntree) fits = false;
                nodes = 0;
                for (int c : nodeCount) {
                    if (c < 1 || c > trees.maxNodes) fits = false;
                    nodes += c;
                }
            }
            i += length;
        }
        ++field;
    }, withFactors);
    if (!fits) return false;
    full.insert(full.end(), in + i, in + inEnd);  // in-bag words, double lengths, checksum
    // The double fields' lengths sit before the checksum, in field order.
    // (In between: the in-bag words and, from version 3, the level sets.)
    const long lengthsAt = inEnd - 2 - kDoubleFields;
    if (lengthsAt < i) return false;
    const void *doubleSources[] = {trees.splitPoint, trees.splitGain, trees.nodeValue, trees.nodeSumSq};
    field = 0;
    forEachDoubleField(shape, [&](std::vector<double> &v) {
        if (!fits) return;
        const long length = in[lengthsAt + field];
        const int array = treeArrayOf(shape, &v);
        if (length < 0) {
            fits = false;
        } else if (array != kNoTree) {
            if (length > 0)
                fromTrees(array, length, fullDoubles, static_cast<const double *>(doubleSources[array - kSplitPoint]));
        } else if ((doubleMask >> field) & 1U) {
            fullDoubles.insert(fullDoubles.end(), static_cast<std::size_t>(length), 0.0);
        } else if (length > keptDoubles - d) {
            fits = false;
        } else {
            fullDoubles.insert(fullDoubles.end(), inDoubles + d, inDoubles + d + length);
            d += length;
        }
        ++field;
    });
    if (!fits || d != keptDoubles) return false;
    if (!unpack(full.data(), static_cast<long>(full.size()), fullDoubles.data(), static_cast<long>(fullDoubles.size()),
                block))
        return false;
    at += keptInts;
    doubleAt += keptDoubles;
    firstTree += ntree;
    return true;
}

bool restoreCounts(std::vector<BlockResult> &blocks, const double *proximity, long nProximity,
                   const double *proxTest, long nProxTest) {
    if (blocks.empty()) return false;
    BlockResult &first = blocks.front();
    long trees = 0;
    for (const BlockResult &b : blocks) trees += b.ntree;
    // A normalised value times its divisor is within rounding of a whole
    // count; anything else is not the forest's own proximity.
    auto countOf = [](double value, double divisor, double &count) {
        count = std::nearbyint(value * divisor);
        return count >= 0.0 && std::fabs(value * divisor - count) <= 1e-6 * (1.0 + count);
    };
    if (!first.proximitySum.empty()) {
        const long n = first.nRealCase;
        if (proximity == nullptr || nProximity != n * n || static_cast<long>(first.proximitySum.size()) != n * n)
            return false;
        std::vector<long> pairs;
        if (!first.oobPairCount.empty()) {
            pairs.assign(static_cast<std::size_t>(n * n), 0);
            for (const BlockResult &b : blocks) {
                if (b.oobPairCount.size() != pairs.size()) return false;
                for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] += b.oobPairCount[i];
            }
        }
        // Only the upper triangle of the counts is read by a combination.
        for (long j = 0; j < n; ++j)
            for (long i = 0; i < j; ++i) {
                const long at = i + j * n;
                const double divisor =
                    pairs.empty() ? static_cast<double>(trees) : static_cast<double>(pairs[static_cast<std::size_t>(at)]);
                double count = 0.0;
                if (divisor > 0.0 ? !countOf(proximity[at], divisor, count) : !countOf(proximity[at], 1.0, count))
                    return false;
                first.proximitySum[static_cast<std::size_t>(at)] = count;
            }
    }
    if (!first.proxTestSum.empty()) {
        if (proxTest == nullptr || nProxTest != static_cast<long>(first.proxTestSum.size())) return false;
        for (long i = 0; i < nProxTest; ++i)
            if (!countOf(proxTest[i], static_cast<double>(trees), first.proxTestSum[static_cast<std::size_t>(i)]))
                return false;
    }
    return true;
}

}  // namespace thornbeck::blocks
