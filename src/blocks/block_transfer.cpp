// A block as two plain vectors (ints and doubles), so that a worker process
// or machine can send it back as R vectors or bytes, and the receiver can
// register it again. The receiver treats the vectors as untrusted: the
// layout, every length, a checksum, and every node of every tree are checked
// before anything is registered, so that no damaged block can make the
// combination read outside an array or loop.
//
// Layout of the ints: a header (magic, version, kind, blockIndex, ntree,
// nCase, nRealCase, nVar, nClass, nTest, the data fingerprint as two
// halves), then each int field as its length followed by its values, then
// each double field's length, then the checksum (two halves) of everything
// before it and of the doubles. The doubles are the double fields' values, in
// order.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "blocks/block_result.h"
#include "blocks/block_transfer.h"
#include "model/tree_check.h"

namespace thornbeck::blocks {
namespace {

constexpr std::int32_t kMagic = 0x424b4854;  // "THKB" read as a little-endian int
constexpr std::int32_t kVersion = 1;
constexpr int kHeader = 12;

template <typename F>
void forEachIntField(BlockResult &b, F f) {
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

constexpr int kIntFields = 15;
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
    double bound = 0.0;
    return model::checkTrees(check, bound).fault == model::kSoundTrees;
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
        if (l < 1 || l > 32) return false;
    if (!treesAreSound(b)) return false;
    const long n = b.nCase, real = b.nRealCase, p = b.nVar, k = b.nClass, t = b.ntree, m = b.nTest;
    if (!sizeIs(b.inBag.size(), static_cast<long>(inBagWords(b.nCase)) * t)) return false;
    const long impRows = regression ? p : p * (k + 1);
    return sizeIs(b.gainSum.size(), p) && emptyOr(b.importanceSum.size(), impRows) &&
           sizeIs(b.importanceSumSq.size(), static_cast<long>(b.importanceSum.size())) &&
           emptyOr(b.localImportanceSum.size(), p * n) && emptyOr(b.proximitySum.size(), real * real) &&
           emptyOr(b.oobPairCount.size(), real * real) && emptyOr(b.proxTestSum.size(), m * (m + real)) &&
           emptyOr(b.lastGroupCode.size(), n * p) && emptyOr(b.lastPermutedX.size(), n * p) &&
           sizeIs(b.oobCount.size(), n) && emptyOr(b.oobPred.size(), n) && emptyOr(b.oobMse.size(), t) &&
           emptyOr(b.testPred.size(), m) && emptyOr(b.testMse.size(), t) && emptyOr(b.biasCoef.size(), 2) &&
           emptyOr(b.oobVotes.size(), k * n) && emptyOr(b.oobClass.size(), n) &&
           emptyOr(b.oobErrorRate.size(), (k + 1) * t) && emptyOr(b.testVotes.size(), k * m) &&
           emptyOr(b.testClass.size(), m) && emptyOr(b.testErrorRate.size(), (k + 1) * t) &&
           emptyOr(b.syntheticX.size(), p * real);
}

}  // namespace

bool packedSize(const BlockResult &block, long &nInts, long &nDoubles) {
    BlockResult &b = const_cast<BlockResult &>(block);
    nInts = kHeader + kIntFields + kDoubleFields + 2 + static_cast<long>(b.inBag.size()) + 1;
    nDoubles = 0;
    forEachIntField(b, [&](std::vector<int> &v) { nInts += static_cast<long>(v.size()); });
    forEachDoubleField(b, [&](std::vector<double> &v) { nDoubles += static_cast<long>(v.size()); });
    return nInts <= 2147483647L && nDoubles <= 2147483647L;
}

void pack(const BlockResult &block, std::int32_t *ints, double *doubles) {
    BlockResult &b = const_cast<BlockResult &>(block);
    long at = 0;
    const std::int32_t header[kHeader] = {kMagic,
                                          kVersion,
                                          static_cast<std::int32_t>(b.kind),
                                          b.blockIndex,
                                          b.ntree,
                                          b.nCase,
                                          b.nRealCase,
                                          b.nVar,
                                          b.nClass,
                                          b.nTest,
                                          static_cast<std::int32_t>(b.dataFingerprint & 0xffffffffULL),
                                          static_cast<std::int32_t>(b.dataFingerprint >> 32)};
    for (std::int32_t h : header) ints[at++] = h;
    forEachIntField(b, [&](std::vector<int> &v) {
        ints[at++] = static_cast<std::int32_t>(v.size());
        for (int value : v) ints[at++] = value;
    });
    ints[at++] = static_cast<std::int32_t>(b.inBag.size());
    for (std::uint32_t w : b.inBag) ints[at++] = static_cast<std::int32_t>(w);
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
    if (nInts < kHeader + kIntFields + kDoubleFields + 3 || nDoubles < 0) return false;
    if (ints[0] != kMagic || ints[1] != kVersion) return false;
    b.kind = static_cast<ForestKind>(ints[2]);
    b.blockIndex = ints[3];
    b.ntree = ints[4];
    b.nCase = ints[5];
    b.nRealCase = ints[6];
    b.nVar = ints[7];
    b.nClass = ints[8];
    b.nTest = ints[9];
    b.dataFingerprint = static_cast<std::uint32_t>(ints[10]) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ints[11])) << 32);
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
    });
    if (!fits || at >= end) return false;
    const long words = ints[at++];
    if (words < 0 || words > end - at) return false;
    b.inBag.resize(static_cast<std::size_t>(words));
    for (long i = 0; i < words; ++i) b.inBag[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(ints[at + i]);
    at += words;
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

}  // namespace thornbeck::blocks
