// extern "C" adapters of the tree check: thornbeck_checkTrees and
// thornbeck_checkTreeSets (which adds the level sets and node in-bag counts)
// name the positional arrays of a forest and report the first fault the
// model's checker finds (fault, tree, node).
#include "model/tree_check.h"

#include <cstdint>

#include "thornbeck.h"

using namespace thornbeck::model;

namespace {

// The arrays every forest has, named for the checker.
TreeCheck namedTrees(int *kind, int *ntree, int *nodeCount, int *nodeState, int *leftChild, int *rightChild,
                     int *childPair, int *splitVar, double *splitPoint, double *nodeValue, int *nodeClass,
                     int *nVar, int *levelCount, int *nClass, int *flags, double *biasCoef) {
    // The level sets and node in-bag counts are not set here; thornbeck_checkTreeSets adds them to
    // the returned structure.
    TreeCheck c;
    // Only kind 1 means regression; any other value is checked as classification.
    c.regression = *kind == 1;
    c.ntree = *ntree;
    c.nodeCount = nodeCount;
    c.nodeState = nodeState;
    c.splitVar = splitVar;
    c.splitPoint = splitPoint;
    c.leftChild = leftChild;
    c.rightChild = rightChild;
    c.nodeValue = nodeValue;
    c.childPair = childPair;
    c.nodeClass = nodeClass;
    c.nVar = *nVar;
    c.levelCount = levelCount;
    c.nClass = *nClass;
    // flags is a set of bits. Bit 1 lets class numbers start at 0 instead of 1, bit 2 asks for the
    // bias coefficients to be checked, and bit 4 is read only by thornbeck_checkTreeSets. A
    // regression forest with flags 3 thus gets lowestClass 0 and its biasCoef.
    c.lowestClass = (*flags & 1) != 0 ? 0 : 1;
    // Bit 2 has no effect for classification, where the pointer stays null.
    c.biasCoef = c.regression && (*flags & 2) != 0 ? biasCoef : nullptr;
    return c;
}

// A forest with fewer than one tree is reported as kBadNodeCount at tree 0, node 0, without
// running the checker.
void reportFault(const TreeCheck &c, int ntree, int *fault) {
    // checkTrees requires this argument, but its value is not passed on to the host.
    double bound = 0.0;
    const TreeFaultAt at = ntree < 1 ? TreeFaultAt{kBadNodeCount, 0, 0} : checkTrees(c, bound);
    fault[0] = at.fault;
    fault[1] = at.tree;
    fault[2] = at.node;
}

}  // namespace

extern "C" {

void thornbeck_checkTrees(int *kind, int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                          int *rightChild, int *childPair, int *splitVar, double *splitPoint,
                          double *nodeValue, int *nodeClass, int *nVar, int *levelCount, int *nClass,
                          int *flags, double *biasCoef, int *fault) {
    const TreeCheck c = namedTrees(kind, ntree, nodeCount, nodeState, leftChild, rightChild, childPair, splitVar,
                                   splitPoint, nodeValue, nodeClass, nVar, levelCount, nClass, flags, biasCoef);
    reportFault(c, *ntree, fault);
}

void thornbeck_checkTreeSets(int *kind, int *ntree, int *nodeCount, int *nodeState, int *leftChild,
                             int *rightChild, int *childPair, int *splitVar, double *splitPoint, double *nodeValue,
                             int *nodeClass, int *nVar, int *levelCount, int *nClass, int *levelSetWords,
                             int *levelSets, int *nodeInBag, int *flags, double *biasCoef, int *fault) {
    // Not const, unlike in thornbeck_checkTrees, because three fields are still to be filled in.
    TreeCheck c = namedTrees(kind, ntree, nodeCount, nodeState, leftChild, rightChild, childPair, splitVar,
                             splitPoint, nodeValue, nodeClass, nVar, levelCount, nClass, flags, biasCoef);
    c.levelSetWords = levelSetWords;
    // Views the same bits as unsigned words without copying them.
    c.levelSets = reinterpret_cast<const std::uint32_t *>(levelSets);
    // Without bit 4 the counts are withheld from the checker even if the caller passed an array.
    c.nodeInBag = (*flags & 4) != 0 ? nodeInBag : nullptr;
    reportFault(c, *ntree, fault);
}

}  // extern "C"
