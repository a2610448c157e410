// Reference regression trainer: every step in the order of the algorithm
// description, with its own scratch in std::vector. Random numbers come from
// the host's unif_rand and sorting from the host's R_qsort_I, exactly where
// the library takes them.
#include "reference_regression.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "crosscheck_support.h"
#include "thornbeck_host.h"

namespace oracle {
namespace {

// Running mean and sum of squares over y[caseOrder[p] - 1], p = first..last.
void runningMeanSumSq(const double *y, const int *caseOrder, int first, int last, double *mean, double *sumSq) {
    // The sum of squares must be updated before the mean, because it needs the mean of the cases
    // seen so far. For responses 2, 4, 9 the sum goes 0, 2, 26 and the mean 2, 3, 5. An empty
    // range, with last below first, yields zero for both.
    double av = 0.0;
    double ss = 0.0;
    for (int p = first; p <= last; ++p) {
        const double i = static_cast<double>(p - first);
        const double d = y[caseOrder[p] - 1];
        ss = ss + (i * (av - d) * (av - d)) / (i + 1.0);
        av = (av * i + d) / (i + 1.0);
    }
    *mean = av;
    *sumSq = ss;
}

// Flag i becomes bit i, so flags 1, 0, 1 pack to 5. The sum is kept unsigned because a 32nd flag
// sets the top bit, which a signed shift could not hold; that code comes back as a negative int.
int packFlags(int nBits, const int *flags) {
    std::uint32_t code = 0;
    for (int i = nBits - 1; i >= 0; --i) code += static_cast<std::uint32_t>(flags[i]) << i;
    return static_cast<int>(code);
}

}  // namespace

// Tries nVarTry randomly drawn predictors on the cases at positions nodeStart to nodeEnd of
// caseOrder and keeps the cut with the largest drop in squared error. It then reorders that slice
// so that the left child's cases come first, which lets regTree describe each child as a
// contiguous range. caseOrder stays untouched until the winner is known, since value, resp and
// winner are all indexed by position in it.
void findBestSplit(const double *x, int *caseOrder, const double *y, int nVar, int nSample, int nodeStart,
                   int nodeEnd, int *bestVar, double *bestGain, double *bestSplit, int *leftEnd, int *noSplit,
                   int nVarTry, double nodeSum, int nodePop, const int *levelCount) {
    std::vector<double> value(nSample), sorted(nSample), resp(nSample), winner(nSample);
    std::vector<int> companion(nSample), pool(nVar);
    // Level codes start at 1, so slot 0 stays unused and a categorical predictor can have at most
    // 32 levels.
    double levelMean[33] = {}, bestLevelMean[33] = {};

    *bestVar = -1;
    *bestGain = 0.0;
    for (int i = 0; i < nVar; ++i) pool[i] = i;
    int last = nVar - 1;
    double critMax = 0.0;

    // Draws predictors without replacement: the chosen entry is swapped to the end of the pool and
    // the live range shrinks by one. With four predictors and u = 0.3, index 1 is taken and the
    // pool becomes 0, 3, 2, 1 with three entries live. nVarTry must not exceed nVar, or last would
    // run below zero.
    for (int draw = 0; draw < nVarTry; ++draw) {
        const double u = unif_rand();
        const int j = static_cast<int>(u * static_cast<double>(last + 1));
        const int kv = pool[j];
        std::swap(pool[j], pool[last]);
        --last;

        const int nLevels = levelCount[kv];
        // A level count of 1 marks a numeric predictor, which is used as it is. For a categorical
        // one each case gets the mean response of its level within this node, so the same ordered
        // scan serves both kinds.
        if (nLevels == 1) {
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                value[p] = x[kv + (caseOrder[p] - 1) * nVar];
                resp[p] = y[caseOrder[p] - 1];
            }
        } else {
            int count[33] = {};
            double sum[33] = {};
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                const int level = static_cast<int>(x[kv + (caseOrder[p] - 1) * nVar]);
                sum[level] += y[caseOrder[p] - 1];
                count[level] += 1;
            }
            // Levels without a case in this node get mean 0, which avoids dividing by zero.
            for (int level = 1; level <= nLevels; ++level)
                levelMean[level] = count[level] > 0 ? sum[level] / count[level] : 0.0;
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                value[p] = levelMean[static_cast<int>(x[kv + (caseOrder[p] - 1) * nVar])];
                resp[p] = y[caseOrder[p] - 1];
            }
        }

        for (int p = nodeStart; p <= nodeEnd; ++p) sorted[p] = value[p];
        // The companion numbers travel with the values through the sort, so afterwards
        // companion[p] gives the one-based position where the p-th smallest value stood, and with
        // it the matching response. The sort takes one-based, inclusive bounds, hence the added
        // ones.
        for (int i = 0; i < nSample; ++i) companion[i] = i + 1;
        R_qsort_I(sorted.data(), companion.data(), nodeStart + 1, nodeEnd + 1);
        // After sorting, the ends hold the smallest and largest value, so equality means a
        // constant predictor with no place to cut. The draw still counts towards nVarTry.
        if (sorted[nodeStart] >= sorted[nodeEnd]) continue;

        // Left and right terms minus this parent term equal the fall in the sum of squares.
        // Responses 1, 1, 5, 5 at x = 1, 2, 3, 4 give a parent term of 36, and the cut after the
        // second case scores 2 + 50 - 36 = 16, with threshold 2.5.
        const double critParent = (nodeSum * nodeSum) / nodePop;
        double sumLeft = 0.0;
        double sumRight = nodeSum;
        double critVar = 0.0;
        double threshold = 0.0;
        for (int p = nodeStart; p < nodeEnd; ++p) {
            const double d = resp[companion[p] - 1];
            sumLeft += d;
            sumRight -= d;
            const int nLeft = p - nodeStart + 1;
            const int nRight = nodePop - nLeft;
            // A cut is possible only between two different values, because cases with equal values
            // cannot be separated. The running sums above still have to advance through ties.
            if (sorted[p] < sorted[p + 1]) {
                const double crit = (sumLeft * sumLeft / nLeft + sumRight * sumRight / nRight) - critParent;
                // The strict comparison keeps the first of several equally good cuts, and starting
                // from zero rejects any cut without a positive gain. The comparison between
                // predictors below works the same way.
                if (crit > critVar) {
                    critVar = crit;
                    threshold = (sorted[p] + sorted[p + 1]) * 0.5;
                }
            }
        }
        if (critVar > critMax) {
            *bestSplit = threshold;
            *bestVar = kv + 1;
            critMax = critVar;
            // value and levelMean are overwritten by the next draw, so the winner's copies are
            // saved for the partition and the level bits.
            for (int p = nodeStart; p <= nodeEnd; ++p) winner[p] = value[p];
            if (nLevels > 1)
                for (int level = 1; level <= nLevels; ++level) bestLevelMean[level] = levelMean[level];
        }
    }
    *bestGain = critMax;
    // No predictor gave a positive gain. bestSplit, leftEnd and caseOrder keep what the caller put
    // there, so the caller has to look at noSplit first.
    if (*bestVar == -1) {
        *noSplit = 1;
        return;
    }

    // Two passes make the partition stable: cases keep their relative order on both sides. That
    // order carries into the children, where it determines the order in which sums are
    // accumulated.
    std::vector<int> order;
    int nLeft = 0;
    for (int p = nodeStart; p <= nodeEnd; ++p)
        if (winner[p] <= *bestSplit) {
            order.push_back(caseOrder[p]);
            ++nLeft;
        }
    for (int p = nodeStart; p <= nodeEnd; ++p)
        if (!(winner[p] <= *bestSplit)) order.push_back(caseOrder[p]);
    // The clamps keep at least one case on each side. If the midpoint of two neighbouring doubles
    // rounds up to the larger one, the test against the threshold can send every case left, and
    // the last one is then given to the right child.
    int end = nodeStart + nLeft - 1;
    if (end < nodeStart) end = nodeStart;
    if (end >= nodeEnd) end = nodeEnd - 1;
    *leftEnd = end;
    for (int p = nodeStart; p <= nodeEnd; ++p) caseOrder[p] = order[p - nodeStart];

    const int nLevels = levelCount[*bestVar - 1];
    // For a categorical predictor the threshold on level means has no use outside this node, so it
    // is replaced by a bit mask of the levels below it. Means 2, 7, 3 with threshold 5 give bits
    // 1, 0, 1 and a stored split of 5.
    if (nLevels > 1) {
        int flags[32] = {};
        for (int k = 0; k < nLevels; ++k) flags[k] = bestLevelMean[k + 1] < *bestSplit ? 1 : 0;
        *bestSplit = static_cast<double>(packFlags(nLevels, flags));
    }
}

// Grows one tree breadth first. Nodes are handled in index order and children are appended in
// pairs, so a child has a higher index than its parent. In nodeState, 0 means unused, -2 waiting
// to be split, -1 terminal and -3 split. Each node owns a contiguous slice of caseOrder, given by
// nodeStart and nodePop.
void regTree(const double *x, const double *y, int nVar, int nSample, int *leftChild, int *rightChild,
             double *splitPoint, double *nodeValue, int *nodeState, int maxNodes, int *nodeCount,
             int minNodeSize, int nVarTry, int *splitVar, const int *levelCount, double *gainSum, int *varUsed,
             double *nodeSumSq, double *splitGain) {
    // Split variables, split points and child links are not cleared, so an array reused for
    // another tree may still hold old entries. Readers must check nodeState before using them.
    for (int k = 0; k < maxNodes; ++k) {
        nodeState[k] = 0;
        nodeValue[k] = 0.0;
        nodeSumSq[k] = 0.0;
        splitGain[k] = 0.0;
    }
    std::vector<int> nodeStart(maxNodes, 0), nodePop(maxNodes, 0), caseOrder(nSample);
    for (int i = 0; i < nSample; ++i) caseOrder[i] = i + 1;
    nodeStart[0] = 0;
    nodePop[0] = nSample;
    // The root is always queued, whatever its size; minNodeSize is applied only to children.
    nodeState[0] = -2;
    runningMeanSumSq(y, caseOrder.data(), 0, nSample - 1, &nodeValue[0], &nodeSumSq[0]);

    int ncur = 0;
    for (int k = 0; k < maxNodes - 2; ++k) {
        // Stops when the nodes have run out or when two more children would not fit. With maxNodes
        // = 5, two splits bring ncur to 4 and the loop ends; nodes still waiting become terminal
        // below.
        if (k > ncur || ncur >= maxNodes - 2) break;
        if (nodeState[k] != -2) continue;
        const int start = nodeStart[k];
        const int pop = nodePop[k];
        const int end = start + pop - 1;
        int noSplit = 0;
        double gain = 0.0;
        int var = 0;
        double split = 0.0;
        int leftEnd = 0;
        // The node sum is rebuilt as population times mean, which spares another pass over the
        // responses.
        findBestSplit(x, caseOrder.data(), y, nVar, nSample, start, end, &var, &gain, &split, &leftEnd, &noSplit,
                      nVarTry, pop * nodeValue[k], pop, levelCount);
        if (noSplit != 0) {
            nodeState[k] = -1;
            continue;
        }
        splitVar[k] = var;
        varUsed[var - 1] = 1;
        splitPoint[k] = split;
        gainSum[var - 1] += gain;
        splitGain[k] = gain;
        nodeState[k] = -3;

        const int left = ncur + 1;
        const int right = ncur + 2;
        nodePop[left] = leftEnd - start + 1;
        nodePop[right] = end - leftEnd;
        nodeStart[left] = start;
        nodeStart[right] = leftEnd + 1;
        // findBestSplit has already reordered caseOrder, so both child ranges can be summarised
        // directly from it.
        runningMeanSumSq(y, caseOrder.data(), start, leftEnd, &nodeValue[left], &nodeSumSq[left]);
        nodeState[left] = nodePop[left] <= minNodeSize ? -1 : -2;
        runningMeanSumSq(y, caseOrder.data(), leftEnd + 1, end, &nodeValue[right], &nodeSumSq[right]);
        nodeState[right] = nodePop[right] <= minNodeSize ? -1 : -2;
        // Child links are stored one-based, so they are one more than the indices left and right
        // used here.
        leftChild[k] = ncur + 2;
        rightChild[k] = ncur + 3;
        ncur += 2;
    }
    int unused = 0;
    // Every slot still at 0 was never created. Nodes left waiting when space ran out become
    // terminal, so that a walk down the tree always ends at -1.
    for (int k = 0; k < maxNodes; ++k) {
        if (nodeState[k] == 0) ++unused;
        if (nodeState[k] == -2) nodeState[k] = -1;
    }
    *nodeCount = maxNodes - unused;
}

// Walks each case from the root until it reaches a terminal node. x holds one case after another,
// so predictor m of case n sits at m + n * nVar, and the one-based child links are lowered by one
// to index the arrays.
void predictRegTree(const double *x, int nCase, int nVar, const int *leftChild, const int *rightChild,
                    const int *nodeState, double *yPred, const double *splitPoint, const double *nodeValue,
                    const int *splitVar, int /*nodeCount*/, const int *levelCount, int *terminalNode) {
    for (int n = 0; n < nCase; ++n) {
        int k = 0;
        while (nodeState[k] != -1) {
            const int m = splitVar[k] - 1;
            k = goesLeftAt(x[m + n * nVar], splitPoint[k], levelCount[m]) ? leftChild[k] - 1 : rightChild[k] - 1;
        }
        yPred[n] = nodeValue[k];
        terminalNode[n] = k + 1;
    }
}

// Adds one tree's contribution. Only pairs with i below j are visited and both mirrored cells are
// updated, so the matrix stays symmetric and the diagonal is left to the caller.
void computeProximity(double *proximity, int oobProx, const int *terminalNode, const int *inBag,
                      int *oobPairCount, int nCase) {
    for (int i = 0; i < nCase - 1; ++i) {
        for (int j = i + 1; j < nCase; ++j) {
            if (oobProx == 0) {
                if (terminalNode[i] == terminalNode[j]) {
                    proximity[i + j * nCase] += 1.0;
                    proximity[j + i * nCase] += 1.0;
                }
            } else if ((inBag[i] > 0) != (inBag[j] > 0)) {
                // The pair is counted whether or not the two cases share a node, because regRF
                // later divides the matches by this count.
                oobPairCount[i + j * nCase] += 1;
                oobPairCount[j + i * nCase] += 1;
                if (terminalNode[i] == terminalNode[j]) {
                    proximity[i + j * nCase] += 1.0;
                    proximity[j + i * nCase] += 1.0;
                }
            }
        }
    }
}

// Least squares line of yValue on xValue over the cases with a nonzero useCase, which acts as a
// mask and not as a weight. Points (1,3), (2,5), (3,7) give sxy = 4 and sxx = 2, so slope 2 and
// intercept 1. The residual sum is divided by the number of cases, not by degrees of freedom.
void simpleLinReg(int nPoint, const double *xValue, const double *yValue, double *coef, double *meanSqResid,
                  const int *useCase) {
    if (nPoint <= 0) {
        // Dividing zero by zero yields NaN, which marks the fit as undefined.
        const double zero = 0.0;
        coef[1] = zero / zero;
        coef[0] = zero / zero;
        *meanSqResid = zero / zero;
        return;
    }
    double count = 0.0, sumX = 0.0, sumY = 0.0;
    for (int i = 0; i < nPoint; ++i)
        if (useCase[i] != 0) {
            count += 1.0;
            sumX += xValue[i];
            sumY += yValue[i];
        }
    const double xbar = sumX / count;
    const double ybar = sumY / count;
    double sxx = 0.0, sxy = 0.0;
    for (int i = 0; i < nPoint; ++i)
        if (useCase[i] != 0) {
            sxx += (xValue[i] - xbar) * (xValue[i] - xbar);
            sxy += (yValue[i] - ybar) * (xValue[i] - xbar);
        }
    coef[1] = sxy / sxx;
    coef[0] = ybar - coef[1] * xbar;
    double rss = 0.0;
    for (int i = 0; i < nPoint; ++i)
        if (useCase[i] != 0) {
            const double r = yValue[i] - (coef[1] * xValue[i] + coef[0]);
            rss += r * r;
        }
    *meanSqResid = rss / count;
}

namespace {
// Fisher-Yates from the back. The last step, j = 0, moves nothing but still takes a random number;
// leaving it out would shift every later draw in the stream.
void shuffle(std::vector<double> &v) {
    for (int j = static_cast<int>(v.size()) - 1; j >= 0; --j) {
        const double u = unif_rand();
        const int i = static_cast<int>(static_cast<double>(j + 1) * u);
        std::swap(v[j], v[i]);
    }
}
}  // namespace

// Gathers the out-of-bag values of one predictor, shuffles them and puts them back in case order.
// In-bag cases keep their values, and a second call shuffles the already permuted column.
void permuteOOB(int permVar, double *x, const int *inBag, int nCase, int nVar) {
    std::vector<double> values;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] == 0) values.push_back(x[permVar + n * nVar]);
    shuffle(values);
    size_t next = 0;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] == 0) x[permVar + n * nVar] = values[next++];
}

void permuteOOBGroup(int permVar, double *x, const int *inBag, int nCase, int nVar, const int *groupCode,
                     int nGroups) {
    // Codes run from 0 to nGroups - 1 in increasing order; a code that no
    // out-of-bag case holds draws nothing, so only the codes present are
    // visited (nGroups reaches 2^30 with thirty conditioning splits).
    std::vector<int> present;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] == 0 && groupCode[n] >= 0 && groupCode[n] < nGroups) present.push_back(groupCode[n]);
    // Ascending order without duplicates fixes which group draws first, and so how the random
    // stream is spent.
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (const int g : present) {
        std::vector<double> values;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] == 0 && groupCode[n] == g) values.push_back(x[permVar + n * nVar]);
        if (values.empty()) continue;
        shuffle(values);
        size_t next = 0;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] == 0 && groupCode[n] == g) x[permVar + n * nVar] = values[next++];
    }
}

// Gives each case a code built from the tree's splits on the conditioning variables of permVar.
// Every such split is tested for every case, even if the case would never reach that node, so the
// cells form a full cross of the cuts. Going right adds the split's weight 1, 2, 4 and so on:
// right, left, right gives 5.
int groupRegTreeCross(const double *x, int nCase, int nVar, const int *nodeState, const double *splitPoint,
                      const int *splitVar, int nodeCount, const int *levelCount, int permVar, int *groupCode,
                      int condMaxSplits, const int *condVarMask) {
    int result = 1;
    for (int n = 0; n < nCase; ++n) {
        groupCode[n] = 0;
        int w = 1;
        int c = 0;
        for (int k = 0; k < nodeCount; ++k) {
            if (nodeState[k] == -1) continue;
            const int m = splitVar[k] - 1;
            if (m == permVar || condVarMask[m + permVar * nVar] == 0) continue;
            const bool left = goesLeftAt(x[m + n * nVar], splitPoint[k], levelCount[m]);
            // The limit counts usable splits in node order, the same for every case, so a given
            // split has the same weight throughout. Up to thirty splits keep w and the code within
            // int.
            if (c >= condMaxSplits) break;
            if (!left) groupCode[n] += w;
            ++c;
            w *= 2;
        }
        if (groupCode[n] + 1 > result) result = groupCode[n] + 1;
    }
    // This is the highest code plus one, not the number of distinct codes; some codes below it may
    // have no case.
    return result;
}

// Trains the forest tree by tree: draw a sample, grow, predict, update the out-of-bag error, then
// proximity and permutation importance. Results accumulate in the caller's arrays and are averaged
// after the loop. importanceSD is only added to, so it must arrive zeroed.
void regRF(double *x, double *y, int *dims, int *sampleSizeArg, int *minNodeSizeArg, int *maxNodesArg,
           int *ntreeArg, int *nVarTryArg, int *impOptions, int *levelCount, int * /*maxLevels*/,
           int *traceEveryArg, int *doProximityArg, int *oobProxArg, int *biasCorrArg, double *oobPred,
           double *importance, double *localImportance, double *importanceSD, double *proximity, int *nodeCount,
           int *nodeState, int *leftChild, int *rightChild, double *nodeValue, int *splitVar, double *splitPoint,
           double *oobMse, int *keepOptions, int *replaceArg, int *hasTestArg, double *xTest, int *nTestArg,
           double *yTest, int *testLabelledArg, double *testPred, double *proxTest, double *testMse,
           double *biasCoef, int *oobCount, int *keptInBag, double *nodeSumSq, double *splitGain,
           int *condMaxSplitsArg, int *lastGroupCode, double *lastPermutedX, int *condVarMask) {
    const int nCase = dims[0];
    const int nVar = dims[1];
    const int sampleSize = *sampleSizeArg;
    const int minNodeSize = *minNodeSizeArg;
    const int maxNodes = *maxNodesArg;
    const int ntree = *ntreeArg;
    const int nVarTry = *nVarTryArg;
    const int doImportance = impOptions[0];
    const int doLocalImportance = impOptions[1];
    const int permRepeats = impOptions[2];
    const int doProximity = *doProximityArg;
    const int oobProx = *oobProxArg;
    const int biasCorr = *biasCorrArg;
    const int keepForest = keepOptions[0];
    const int keepInBag = keepOptions[1];
    const int keepLastPermutation = keepOptions[2];
    const int replace = *replaceArg;
    const int hasTest = *hasTestArg;
    const int nTest = *nTestArg;
    const int testLabelled = *testLabelledArg;
    const int condMaxSplits = *condMaxSplitsArg;
    // Zero switches tracing off by choosing an interval longer than the forest. The replacement is
    // also visible to the caller.
    if (*traceEveryArg == 0) *traceEveryArg = ntree + 1;
    const int traceEvery = *traceEveryArg;

    std::vector<double> sampleY(sampleSize), sampleX(static_cast<size_t>(nVar) * sampleSize), treePred(nCase),
        savedColumn(nCase), oobResidual(nCase), testTreePred(hasTest ? nTest : 0);
    std::vector<int> terminalNode(nCase), groupCode(nCase), inBag(nCase), varUsed(nVar), pickList(nCase),
        testTerminalNode(hasTest ? nTest : 0);
    std::vector<int> oobPairCount(doProximity && oobProx ? static_cast<size_t>(nCase) * nCase : 0);

    for (int n = 0; n < nCase; ++n) {
        oobPred[n] = 0.0;
        oobCount[n] = 0;
    }
    double varY = 0.0;
    {
        double av = 0.0, ss = 0.0;
        for (int n = 0; n < nCase; ++n) {
            const double i = n;
            ss = ss + (i * (av - y[n]) * (av - y[n])) / (i + 1.0);
            av = (av * i + y[n]) / (i + 1.0);
        }
        varY = ss / nCase;
    }
    double varYTest = 0.0;
    if (hasTest) {
        double av = 0.0, ss = 0.0;
        for (int n = 0; n < nTest; ++n) {
            const double i = n;
            ss = ss + (i * (av - yTest[n]) * (av - yTest[n])) / (i + 1.0);
            av = (av * i + yTest[n]) / (i + 1.0);
        }
        varYTest = ss / nTest;
    }
    if (doProximity) {
        for (long i = 0; i < static_cast<long>(nCase) * nCase; ++i) proximity[i] = 0.0;
        if (hasTest)
            for (long i = 0; i < static_cast<long>(nTest) * (nTest + nCase); ++i) proxTest[i] = 0.0;
    }
    if (doImportance) {
        for (int i = 0; i < 2 * nVar; ++i) importance[i] = 0.0;
        if (doLocalImportance)
            for (long i = 0; i < static_cast<long>(nVar) * nCase; ++i) localImportance[i] = 0.0;
    } else {
        for (int i = 0; i < nVar; ++i) importance[i] = 0.0;
    }
    // With permutation importance on, the first nVar entries hold the error increases and the next
    // nVar the split gains; otherwise the gains take the only block. regTree adds through this
    // pointer.
    double *gainSum = doImportance ? importance + nVar : importance;
    if (testLabelled)
        for (int n = 0; n < nTest; ++n) testPred[n] = 0.0;
    if (traceEvery <= ntree) {
        Rprintf("     |      Out-of-bag   ");
        if (hasTest) Rprintf("|       Test set    ");
        Rprintf("|\n");
        Rprintf("Tree |      MSE  %%Var(y) ");
        if (hasTest) Rprintf("|      MSE  %%Var(y) ");
        Rprintf("|\n");
    }
    // The host's generator state must be loaded before the first draw and stored after the last,
    // so every unif_rand call lies between this and PutRNGstate.
    GetRNGstate();

    for (int j = 0; j < ntree; ++j) {
        // A kept forest gives each tree its own block of maxNodes entries; otherwise every tree
        // overwrites the first block.
        const int s = keepForest ? j * maxNodes : 0;
        for (int n = 0; n < nCase; ++n) inBag[n] = 0;
        for (int v = 0; v < nVar; ++v) varUsed[v] = 0;
        int last = nCase - 1;
        if (!replace)
            for (int i = 0; i < nCase; ++i) pickList[i] = i;
        for (int n = 0; n < sampleSize; ++n) {
            int k;
            const double u = unif_rand();
            if (replace) {
                k = static_cast<int>(u * nCase);
            } else {
                const int t = static_cast<int>(u * (last + 1));
                k = pickList[t];
                std::swap(pickList[t], pickList[last]);
                --last;
            }
            // inBag is a flag, not a count. A case drawn twice still appears twice in sampleX and
            // sampleY, and so weighs double in the tree.
            inBag[k] = 1;
            sampleY[n] = y[k];
            for (int m = 0; m < nVar; ++m) sampleX[m + n * nVar] = x[m + k * nVar];
        }
        if (keepInBag)
            for (int n = 0; n < nCase; ++n) keptInBag[n + j * nCase] = inBag[n];

        regTree(sampleX.data(), sampleY.data(), nVar, sampleSize, leftChild + s, rightChild + s, splitPoint + s,
                nodeValue + s, nodeState + s, maxNodes, &nodeCount[j], minNodeSize, nVarTry, splitVar + s,
                levelCount, gainSum, varUsed.data(), nodeSumSq + s, splitGain + s);
        predictRegTree(x, nCase, nVar, leftChild + s, rightChild + s, nodeState + s, treePred.data(),
                       splitPoint + s, nodeValue + s, splitVar + s, nodeCount[j], levelCount,
                       terminalNode.data());

        int nOob = 0;
        double treeErr = 0.0, errSum = 0.0;
        int counted = 0;
        for (int n = 0; n < nCase; ++n) {
            if (inBag[n] == 0) {
                // Running mean over the trees for which the case was out of bag: a mean of 3 from
                // two trees and a new prediction of 6 give (2 * 3 + 6) / 3 = 4.
                oobPred[n] = (oobCount[n] * oobPred[n] + treePred[n]) / (oobCount[n] + 1);
                oobCount[n] += 1;
                oobResidual[n] = treePred[n] - y[n];
                treeErr += oobResidual[n] * oobResidual[n];
                ++nOob;
            }
            // The forest error covers every case that has been out of bag at least once so far,
            // while treeErr above covers this tree alone.
            if (oobCount[n] > 0) {
                ++counted;
                errSum += (y[n] - oobPred[n]) * (y[n] - oobPred[n]);
            }
        }
        double mse = errSum / counted;
        // Regresses y on the averaged predictions and replaces the error by the residual error of
        // that line. oobPred itself stays uncorrected, since the next tree goes on averaging it.
        if (biasCorr) simpleLinReg(nCase, oobPred, y, biasCoef, &mse, oobCount);

        double testErr = 0.0;
        if (hasTest) {
            predictRegTree(xTest, nTest, nVar, leftChild + s, rightChild + s, nodeState + s, testTreePred.data(),
                           splitPoint + s, nodeValue + s, splitVar + s, nodeCount[j], levelCount,
                           testTerminalNode.data());
            for (int n = 0; n < nTest; ++n) testPred[n] = (testPred[n] * j + testTreePred[n]) / (j + 1);
            if (testLabelled) {
                double sum = 0.0;
                for (int n = 0; n < nTest; ++n) {
                    const double p = biasCorr ? testPred[n] * biasCoef[1] + biasCoef[0] : testPred[n];
                    sum += (yTest[n] - p) * (yTest[n] - p);
                }
                testErr = sum / nTest;
            }
        }
        if ((j + 1) % traceEvery == 0) {
            Rprintf("%4d |", j + 1);
            Rprintf(" %8.4g %8.2f ", mse, 100.0 * mse / varY);
            if (testLabelled == 1) Rprintf("| %8.4g %8.2f ", testErr, 100.0 * testErr / varYTest);
            Rprintf("|\n");
        }
        oobMse[j] = mse;
        if (testLabelled) testMse[j] = testErr;

        // Must run before the importance block, whose predictions on permuted data overwrite
        // terminalNode.
        if (doProximity) {
            computeProximity(proximity, oobProx, terminalNode.data(), inBag.data(), oobPairCount.data(), nCase);
            if (hasTest) {
                // The first nTest columns of proxTest compare test cases with each other, the
                // following nCase columns compare them with the training cases.
                computeProximity(proxTest, 0, testTerminalNode.data(), inBag.data(), oobPairCount.data(), nTest);
                for (int n = 0; n < nTest; ++n)
                    for (int k = 0; k < nCase; ++k)
                        if (testTerminalNode[n] == terminalNode[k]) proxTest[n + (nTest + k) * nTest] += 1.0;
            }
        }

        if (doImportance) {
            for (int v = 0; v < nVar; ++v) {
                // Permuting a predictor this tree never splits on cannot change its predictions,
                // so the increase is zero and no random numbers are spent.
                if (varUsed[v] == 0) continue;
                for (int n = 0; n < nCase; ++n) savedColumn[n] = x[v + n * nVar];
                int nGroups = 0;
                if (condMaxSplits > 0) {
                    // Codes are taken once, before any permutation, and serve all repeats. Splits
                    // on v itself are left out, so shuffling v cannot change them.
                    nGroups = groupRegTreeCross(x, nCase, nVar, nodeState + s, splitPoint + s, splitVar + s,
                                                nodeCount[j], levelCount, v, groupCode.data(), condMaxSplits,
                                                condVarMask);
                    if (keepLastPermutation && j == ntree - 1)
                        for (int n = 0; n < nCase; ++n) lastGroupCode[n + v * nCase] = groupCode[n];
                }
                double permErr = 0.0;
                for (int r = 0; r < permRepeats; ++r) {
                    if (condMaxSplits > 0)
                        permuteOOBGroup(v, x, inBag.data(), nCase, nVar, groupCode.data(), nGroups);
                    else
                        permuteOOB(v, x, inBag.data(), nCase, nVar);
                    predictRegTree(x, nCase, nVar, leftChild + s, rightChild + s, nodeState + s, treePred.data(),
                                   splitPoint + s, nodeValue + s, splitVar + s, nodeCount[j], levelCount,
                                   terminalNode.data());
                    for (int n = 0; n < nCase; ++n) {
                        if (inBag[n] != 0) continue;
                        const double d = treePred[n] - y[n];
                        permErr += d * d;
                        if (doLocalImportance)
                            localImportance[v + n * nVar] +=
                                (d * d - oobResidual[n] * oobResidual[n]) / permRepeats;
                    }
                }
                // Mean increase in squared error per out-of-bag case. A permuted total of 30 over
                // three repeats, a baseline of 6 and four cases give (10 - 6) / 4 = 1.
                const double delta = (permErr / permRepeats - treeErr) / nOob;
                if (keepLastPermutation && j == ntree - 1)
                    for (int n = 0; n < nCase; ++n) lastPermutedX[n + v * nCase] = x[v + n * nVar];
                importance[v] += delta;
                importanceSD[v] += delta * delta;
                // Restores the column, so that the next predictor and the next tree see the
                // original data. The copy into lastPermutedX has to come before this.
                for (int n = 0; n < nCase; ++n) x[v + n * nVar] = savedColumn[n];
            }
        }
    }
    PutRNGstate();

    // Applies the line fitted after the last tree. Cases that were never out of bag have no
    // prediction to correct and stay at 0.
    if (biasCorr) {
        for (int n = 0; n < nCase; ++n)
            if (oobCount[n] > 0) oobPred[n] = biasCoef[1] * oobPred[n] + biasCoef[0];
        if (hasTest)
            for (int n = 0; n < nTest; ++n) testPred[n] = biasCoef[1] * testPred[n] + biasCoef[0];
    }
    if (doProximity) {
        for (int i = 0; i < nCase; ++i)
            for (int k = i + 1; k < nCase; ++k) {
                double v = proximity[i + k * nCase];
                if (oobProx) {
                    // A pair that was never counted keeps its 0 instead of being divided by zero.
                    if (oobPairCount[i + k * nCase] > 0) v = v / oobPairCount[i + k * nCase];
                } else {
                    v = v / ntree;
                }
                proximity[i + k * nCase] = v;
                proximity[k + i * nCase] = v;
            }
        for (int i = 0; i < nCase; ++i) proximity[i + i * nCase] = 1.0;
        if (hasTest)
            for (long i = 0; i < static_cast<long>(nTest) * (nTest + nCase); ++i) proxTest[i] = proxTest[i] / ntree;
    }
    if (doImportance) {
        for (int v = 0; v < nVar; ++v) {
            importance[v] = importance[v] / ntree;
            // Standard error of the mean increase, which needs importance[v] already averaged.
            // Increases 1 and 3 have mean 2 and mean square 5, so the result is the root of (5 -
            // 4) / 2, about 0.71.
            importanceSD[v] = std::sqrt((importanceSD[v] / ntree - importance[v] * importance[v]) / ntree);
            if (doLocalImportance)
                for (int n = 0; n < nCase; ++n) localImportance[v + n * nVar] = localImportance[v + n * nVar] / oobCount[n];
        }
    }
    for (int v = 0; v < nVar; ++v) gainSum[v] = gainSum[v] / ntree;
}

}  // namespace oracle
