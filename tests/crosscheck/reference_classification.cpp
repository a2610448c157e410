// Reference classification trainer: every step in the order of the
// algorithm description, with its own scratch in std::vector. Random
// numbers come from the host's unif_rand and sorting from the host's
// R_qsort_I, exactly where the library takes them.
#include "reference_classification.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "crosscheck_support.h"
#include "reference_regression.h"
#include "thornbeck_host.h"

namespace oracle {
namespace {

// Tie quotient 1/t in single precision, widened.
double tieQuotient(int t) { return static_cast<double>(1.0f / static_cast<float>(t)); }

// Start value of the split search. A computed criterion lies far above it, and findbestsplit reads
// a best value still below -1e10 as no cut found. The constant is rounded in single precision
// first, so the double differs slightly from -1e25.
const double kBestCritStart = static_cast<double>(-1e25f);
// Smallest weight a side of a numeric cut may have. It is the single-precision 1e-5 widened, which
// is not the same double as the literal 1e-5 in catmax and catmaxb; swapping one for the other
// could move a borderline cut.
const double kMinSideWeight = static_cast<double>(1e-5f);

// Packs 0/1 flags into a split code, flag i in bit i: flags 1, 0, 1 give 1 + 4 = 5. The sum is
// unsigned so that a 32nd level can set bit 31. The returned int is then negative, and movedata
// and goesLeftAt get the bits back by casting to unsigned.
int packFlags(int nBits, const int *flags) {
    std::uint32_t code = 0;
    for (int i = nBits - 1; i >= 0; --i) code += static_cast<std::uint32_t>(flags[i]) << i;
    return static_cast<int>(code);
}

// The vote rule with random tie-break; p keeps its value until a class wins.
void voteRule(const double *votes, double divisor, int nClass, const double *cutoff, int *p) {
    // Votes start against 0, so a class with no votes ties with the start value as long as no
    // class has scored, and it uses a random number too.
    double best = 0.0;
    int ties = 1;
    for (int c = 0; c < nClass; ++c) {
        const double q = (votes[c] / divisor) / cutoff[c];
        // A class that takes the lead also meets the equality test below, so it draws a uniform as
        // well. With scores 1.5 and 0.5 the first class uses one draw and the second none. Joining
        // the two tests with an else would shift the random stream for everything that follows.
        if (q > best) {
            *p = c + 1;
            best = q;
        }
        if (q == best) {
            // The counter is not reset when a new leader appears, so the bound 1 / ties keeps
            // falling through the loop: 1/2 at the first equality, 1/3 at the second.
            ties += 1;
            const double u = unif_rand();
            if (u > 1.0 / ties) {
                *p = c + 1;
                best = q;
            }
        }
    }
}

}  // namespace

// Builds the presorted tables, stored with variable i of case j at i + j * nVar. For a numeric
// variable, orderMatrix lists 1-based case numbers by ascending value and rankMatrix gives each
// case a dense rank. Values 5, 3, 5 put case 2 first and give ranks 2, 1, 2. For a categorical
// variable orderMatrix holds the level of case j instead, and its rank row is left untouched.
// Readers must check levelCount before using a row.
void makeA(const double *x, int nVar, int nCase, const int *levelCount, int *orderMatrix, int *rankMatrix) {
    std::vector<double> v(nCase);
    std::vector<int> idx(nCase);
    for (int i = 0; i < nVar; ++i) {
        if (levelCount[i] != 1) {
            for (int j = 0; j < nCase; ++j) orderMatrix[i + j * nVar] = static_cast<int>(x[i + j * nVar]);
            continue;
        }
        for (int j = 0; j < nCase; ++j) {
            v[j] = x[i + j * nVar];
            idx[j] = j + 1;
        }
        // Sorts the values and carries the case numbers along; the bounds are 1-based and
        // inclusive. The order among equal values is whatever the host's sort leaves.
        R_qsort_I(v.data(), idx.data(), 1, nCase);
        for (int p = 0; p < nCase; ++p) orderMatrix[i + p * nVar] = idx[p];
        // The first rank is written with the first comparison, so a single
        // case leaves its rank unwritten.
        for (int p = 0; p + 1 < nCase; ++p) {
            if (p == 0) rankMatrix[i + (idx[0] - 1) * nVar] = 1;
            const int rank = rankMatrix[i + (idx[p] - 1) * nVar];
            // Equal values share a rank, so findbestsplit can tell whether a cut falls between
            // different values by comparing ranks, without going back to x.
            rankMatrix[i + (idx[p + 1] - 1) * nVar] = v[p + 1] > v[p] ? rank + 1 : rank;
        }
    }
}

// Reduces the copied order table to the sampled cases. Each numeric row gets its in-bag cases
// moved to the front with their sorted order kept, and nInBag returns the number of distinct
// cases, not of draws. With cases 1, 2 and 4 in the bag, the row 3, 1, 4, 2 becomes 1, 4, 2
// followed by a stale entry that must not be read.
void modA(int *orderMatrix, int *nInBag, int nCase, int nVar, const int *levelCount, int maxLevels,
          int *caseList, const int *inBag) {
    int count = 0;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] != 0) ++count;
    *nInBag = count;
    for (int i = 0; i < nVar; ++i) {
        if (levelCount[i] != 1) continue;
        int write = 0;
        // The write position cannot pass the read position, so the row can be compacted in place.
        // The loop ends once the last in-bag case has been placed.
        for (int read = 0; read < nCase && write < count; ++read) {
            const int c = orderMatrix[i + read * nVar];
            if (inBag[c - 1] != 0) orderMatrix[i + (write++) * nVar] = c;
        }
    }
    // Categorical variables have no sorted row, so findbestsplit reaches the cases of a node
    // through caseList. Without categorical variables the list is left as it was, and movedata
    // fills a node's stretch of it at a numeric split.
    if (maxLevels > 1) {
        int write = 0;
        for (int c = 1; c <= nCase; ++c)
            if (inBag[c - 1] != 0) caseList[write++] = c;
    }
}

// Searches subsets of levels for the left side of a categorical split. lct holds class weight by
// level, class j of level k at j + k * nClass. bestCrit comes in with the best value of the
// variables tried before, and improved reports whether this variable beat it; bestCut changes only
// in that case.
void catmax(double nodeTotal, const double *lct, const double *classTotals, int nClass, int nLevels, int *bestCut,
            double *bestCrit, int *improved, int exhaustiveMax, int randomSubsets) {
    *improved = 0;
    std::vector<double> left(nClass);
    const bool random = nLevels > exhaustiveMax;
    // Up to exhaustiveMax levels, i runs over the bit patterns that leave the highest level on the
    // right, so each two-way partition is seen once. Three levels give 3 subsets: {1}, {2} and {1,
    // 2}.
    const int nSubsets = random ? randomSubsets : static_cast<int>(std::pow(2.0, nLevels - 1.0)) - 1;
    for (int i = 1; i <= nSubsets; ++i) {
        int flags[32] = {};
        if (random) {
            // One uniform per level is used for each random subset, even if the subset is rejected
            // below. Leaving early would change the later draws.
            for (int k = 0; k < nLevels; ++k) flags[k] = unif_rand() > 0.5 ? 1 : 0;
        } else {
            for (int k = 0; k < nLevels; ++k) flags[k] = (i >> k) & 1;
        }
        for (int j = 0; j < nClass; ++j) {
            left[j] = 0.0;
            for (int k = 0; k < nLevels; ++k)
                if (flags[k] == 1) left[j] += lct[j + k * nClass];
        }
        double total = 0.0, lsq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            total += left[j];
            lsq += left[j] * left[j];
        }
        // Skips subsets that leave a side practically empty, as random flags or levels absent from
        // the node can do. The negated form also rejects NaN totals, and it keeps both divisions
        // below away from zero.
        if (!(total > 1e-8 && nodeTotal - total > 1e-5)) continue;
        double rsq = 0.0;
        for (int j = 0; j < nClass; ++j) {
            const double r = classTotals[j] - left[j];
            rsq += r * r;
        }
        // Sum of squared class weights over side weight, added for both sides; larger means purer
        // sides. Class weights 4, 0 on the left and 1, 3 on the right give 16/4 + 10/4 = 6.5.
        const double crit = lsq / total + rsq / (nodeTotal - total);
        // The comparison is strict, so the first of several equal subsets stays and no random
        // tie-break takes place, unlike for numeric cuts. In the exhaustive case i already is the
        // bit code and needs no packing.
        if (crit > *bestCrit) {
            *bestCrit = crit;
            *improved = 1;
            *bestCut = random ? packFlags(nLevels, flags) : i;
        }
    }
}

// Two-class search for variables with many levels: orders the levels by their share of the first
// class and tries the cuts along that order, so nLevels - 1 positions replace the subset
// enumeration. It takes and returns bestCrit, bestCut and improved in the same way as catmax.
void catmaxb(double nodeTotal, const double *lct, const double *classTotals, int nClass, int nLevels,
             int *bestCut, double *bestCrit, int *improved, const double *levelTotals) {
    *improved = 0;
    std::vector<double> share(nLevels);
    std::vector<int> id(nLevels);
    for (int k = 0; k < nLevels; ++k) {
        // A level without weight in the node gets share 0, which avoids 0/0 and sorts it to the
        // low end.
        share[k] = levelTotals[k] != 0.0 ? lct[0 + k * nClass] / levelTotals[k] : 0.0;
        id[k] = k + 1;
    }
    R_qsort_I(share.data(), id.data(), 1, nLevels);
    std::vector<double> left(nClass, 0.0), right(classTotals, classTotals + nClass);
    double lt = 0.0, rt = nodeTotal, h = 0.0;
    // Moves one level at a time from right to left in order of share. The running totals must be
    // updated even where no cut is allowed, because later cuts build on them.
    for (int i = 0; i + 1 < nLevels; ++i) {
        const int c = id[i] - 1;
        lt += levelTotals[c];
        rt -= levelTotals[c];
        for (int j = 0; j < nClass; ++j) {
            right[j] -= lct[j + c * nClass];
            left[j] += lct[j + c * nClass];
        }
        double lsq = 0.0, rsq = 0.0;
        for (int j = 0; j < nClass; ++j) lsq += left[j] * left[j];
        for (int j = 0; j < nClass; ++j) rsq += right[j] * right[j];
        // Levels with equal shares cannot be told apart by the threshold h, so a cut between them
        // is not considered. The weight tests keep both divisors above 1e-5.
        if (share[i + 1] > share[i] && rt > 1e-5 && lt > 1e-5) {
            const double crit = lsq / lt + rsq / rt;
            if (crit > *bestCrit) {
                *bestCrit = crit;
                *improved = 1;
                // Remembers a threshold on the share instead of a set of levels. Shares 0.2, 0.6,
                // 0.4 sort as levels 1, 3, 2; the cut after the second gives h = 0.5, which puts
                // levels 1 and 3 on the left and packs to code 5.
                h = (share[i] + share[i + 1]) * 0.5;
            }
        }
    }
    if (*improved == 1) {
        int flags[32] = {};
        for (int k = 0; k < nLevels; ++k) {
            // The share array has been sorted, so its index no longer is the level. The shares are
            // computed again in level order, with the same expression, before they are compared
            // with h.
            const double s = levelTotals[k] != 0.0 ? lct[0 + k * nClass] / levelTotals[k] : 0.0;
            flags[k] = h > s ? 1 : 0;
        }
        *bestCut = packFlags(nLevels, flags);
    }
}

// Finds the best split of the node at positions nodeStart..nodeEnd among nVarTry randomly chosen
// variables. For a numeric winner bestCut is the last position on the left, for a categorical one
// the bit code of the left levels. bestVar and bestCut are written only on an improvement, and
// splitStatus becomes -1 when there is none. Scan order and each draw are part of the result,
// since ties are broken at random.
void findbestsplit(const int *om, const int *rm, const int *classLabel, int nVar, int nClass,
                   const int *levelCount, int nodeStart, int nodeEnd, const double *classTotals, double *lct,
                   int *bestVar, double *bestDecrease, int *bestCut, const int *caseList, int *splitStatus,
                   int nVarTry, const double *caseWeight, double *rightTotals, double *leftTotals, int poolSize,
                   int *varPool) {
    // 1-based views: order(v, p), rank(v, c).
    auto order = [&](int v, int p) { return om[(v - 1) + (p - 1) * nVar]; };
    // The rank is looked up by case number, while order above is looked up by sorted position.
    // Ranks therefore stay valid when movedata rearranges the positions.
    auto rank = [&](int v, int c) { return rm[(v - 1) + (c - 1) * nVar]; };
    double nodeTotal = 0.0, s = 0.0;
    for (int k = 0; k < nClass; ++k) nodeTotal += classTotals[k];
    for (int k = 0; k < nClass; ++k) s += classTotals[k] * classTotals[k];
    // Criterion of the undivided node; subtracting it from the best criterion gives the decrease
    // reported to the caller.
    const double c0 = s / nodeTotal;
    *splitStatus = 0;
    double bestCrit = kBestCritStart;
    // The pool is refilled for each node, since the swaps below leave it permuted. Starting from
    // an old permutation would make the same uniforms select other variables.
    for (int i = 1; i <= poolSize; ++i) varPool[i - 1] = i;
    if (nVarTry <= 0) {
        *splitStatus = -1;
        *bestDecrease = bestCrit - c0;
        return;
    }
    int n = poolSize;
    // Draws variables without replacement: the chosen one is swapped to the end and the pool
    // shrinks by one. From 1, 2, 3, 4 with u = 0.3 the index is 1, variable 2 is taken, and the
    // next draw sees 1, 4, 3. nVarTry must not exceed poolSize.
    for (int draw = 0; draw < nVarTry; ++draw) {
        const double u = unif_rand();
        const int j = static_cast<int>(static_cast<double>(n) * u);
        const int v = varPool[j];
        std::swap(varPool[j], varPool[n - 1]);
        n -= 1;
        if (levelCount[v - 1] == 1) {
            for (int k = 0; k < nClass; ++k) {
                leftTotals[k] = 0.0;
                rightTotals[k] = classTotals[k];
            }
            // a and b are the sums of squared class weights on the left and right, l and r the
            // side weights. They begin with the whole node on the right and are updated case by
            // case.
            double a = 0.0, b = s, l = 0.0, r = nodeTotal;
            // The tie counter starts anew for each variable, but bestCrit carries over, so a cut
            // can also tie with one of an earlier variable.
            int t = 1;
            // A node of one case has no cut, but the uniform that chose the variable has already
            // been used.
            if (nodeEnd <= nodeStart) continue;
            for (int p = nodeStart; p <= nodeEnd - 1; ++p) {
                const int c = order(v, p);
                const double w = caseWeight[c - 1];
                const int k = classLabel[c - 1] - 1;
                // Updates the squares without summing over the classes: (L + w)^2 - L^2 = w(2L +
                // w), and on the right (R - w)^2 - R^2 = w(w - 2R). With L = 3 and w = 2 the left
                // term adds 16, which is 25 - 9. Both lines need the class totals from before this
                // case moves, so they must precede the updates of leftTotals and rightTotals.
                a += w * (2.0 * leftTotals[k] + w);
                b += w * (w - 2.0 * rightTotals[k]);
                l += w;
                r -= w;
                leftTotals[k] += w;
                rightTotals[k] -= w;
                // A cut is allowed only where the next case has a larger value. The loop ends one
                // position before nodeEnd, so position p + 1 still belongs to the node.
                if (rank(v, c) < rank(v, order(v, p + 1))) {
                    // Takes the smaller side weight; if r is NaN, l is used, so the test below
                    // still has a number to compare.
                    const double smaller = (r > l || std::isnan(r)) ? l : r;
                    if (smaller > kMinSideWeight) {
                        const double crit = a / l + b / r;
                        if (crit > bestCrit) {
                            bestCrit = crit;
                            *bestCut = p;
                            *bestVar = v;
                        }
                        // A cut that has just become the best also passes this test and uses a
                        // uniform; whatever it draws, the same values are stored. A later cut
                        // equal to it then has t = 3 and replaces it when ut is below 1/3 in
                        // single precision. The second test must stay separate for the draw count
                        // to hold.
                        if (crit == bestCrit) {
                            t += 1;
                            const double ut = unif_rand();
                            if (ut < tieQuotient(t)) {
                                bestCrit = crit;
                                *bestCut = p;
                                *bestVar = v;
                            }
                        }
                    }
                }
            }
        } else {
            const int nLevels = levelCount[v - 1];
            // The whole table of 32 levels is cleared, since an earlier variable may have had more
            // levels than this one. lct must have room for nClass * 32 values.
            for (int i = 0; i < nClass * 32; ++i) lct[i] = 0.0;
            for (int p = nodeStart; p <= nodeEnd; ++p) {
                const int c = caseList[p - 1];
                // For a categorical variable the table is indexed by case number and yields the
                // level, so the node's cases have to come from caseList.
                const int level = om[(v - 1) + (c - 1) * nVar];
                lct[(classLabel[c - 1] - 1) + (level - 1) * nClass] += caseWeight[c - 1];
            }
            double levelTotals[32] = {};
            int present = 0;
            for (int i = 0; i < nLevels; ++i) {
                for (int k = 0; k < nClass; ++k) levelTotals[i] += lct[k + i * nClass];
                if (levelTotals[i] > 0.0) ++present;
            }
            // With a single level present one side would be empty, so the variable is passed over
            // before any subset is drawn.
            if (present <= 1) continue;
            int improved = 0;
            // Two classes and more than 10 levels use the ordered scan. Otherwise up to 10 levels
            // are enumerated, at most 511 subsets, and more levels get 512 random ones.
            if (nClass == 2 && nLevels > 10)
                catmaxb(nodeTotal, lct, classTotals, nClass, nLevels, bestCut, &bestCrit, &improved, levelTotals);
            else
                catmax(nodeTotal, lct, classTotals, nClass, nLevels, bestCut, &bestCrit, &improved, 10, 512);
            // The searches update bestCrit and bestCut themselves; the variable is recorded here
            // so that the cut and its variable stay a matching pair.
            if (improved == 1) *bestVar = v;
        }
    }
    if (bestCrit < -1e10 || *bestVar == 0) *splitStatus = -1;
    *bestDecrease = bestCrit - c0;
}

// Carries out a split: marks each case of the node in goesLeft, then partitions caseList and each
// numeric row of om, so that the left daughter occupies nodeStart..leftEnd and the right one the
// rest. All the rows must use the same boundary, because a daughter is described only by its start
// and size.
void movedata(int *om, int *scratchCases, int nVar, int nodeStart, int nodeEnd, int *goesLeft, int *caseList,
              int bestVar, const int *levelCount, int bestCut, int *leftEnd) {
    auto at = [&](int v, int p) -> int & { return om[(v - 1) + (p - 1) * nVar]; };
    const int v = bestVar;
    if (levelCount[v - 1] == 1) {
        // For a numeric split the row of the split variable is already in order, so the positions
        // up to bestCut are the left side.
        for (int p = nodeStart; p <= bestCut; ++p) goesLeft[at(v, p) - 1] = 1;
        for (int p = bestCut + 1; p <= nodeEnd; ++p) goesLeft[at(v, p) - 1] = 0;
        *leftEnd = bestCut;
    } else {
        int flags[32] = {};
        const auto code = static_cast<std::uint32_t>(bestCut);
        // Unpacks the code into flags, level k from bit k - 1; code 5 sends levels 1 and 3 left.
        // The unsigned copy keeps the shift well defined for level 32.
        for (int k = 1; k <= levelCount[v - 1]; ++k) flags[k - 1] = static_cast<int>((code >> (k - 1)) & 1U);
        *leftEnd = nodeStart - 1;
        for (int p = nodeStart; p <= nodeEnd; ++p) {
            const int c = caseList[p - 1];
            if (flags[at(v, c) - 1] == 1) {
                goesLeft[c - 1] = 1;
                *leftEnd += 1;
            } else {
                goesLeft[c - 1] = 0;
            }
        }
    }
    for (int m = 1; m <= nVar; ++m) {
        // Categorical rows hold levels by case number and not by position, so rearranging them
        // would assign levels to the wrong cases.
        if (levelCount[m - 1] != 1 || nodeStart > nodeEnd) continue;
        int w = nodeStart;
        // Two passes over the row, left cases first, keep the relative order on both sides, so
        // each daughter stays sorted by this variable. The order 4, 2, 7, 1 with 2 and 1 going
        // left becomes 2, 1, 4, 7. The buffer is needed because writing in place would overwrite
        // cases not yet read.
        for (int p = nodeStart; p <= nodeEnd; ++p)
            if (goesLeft[at(m, p) - 1] == 1) scratchCases[(w++) - 1] = at(m, p);
        for (int p = nodeStart; p <= nodeEnd; ++p)
            if (goesLeft[at(m, p) - 1] == 0) scratchCases[(w++) - 1] = at(m, p);
        for (int p = nodeStart; p <= nodeEnd; ++p) at(m, p) = scratchCases[p - 1];
    }
    if (levelCount[v - 1] == 1) {
        // The row of the split variable already has the left cases first, so it can serve as the
        // new list. This also gives caseList its contents when modA did not fill it.
        for (int p = nodeStart; p <= nodeEnd; ++p) caseList[p - 1] = at(v, p);
    } else {
        int w = nodeStart;
        for (int p = nodeStart; p <= nodeEnd; ++p)
            if (goesLeft[caseList[p - 1] - 1] == 1) scratchCases[(w++) - 1] = caseList[p - 1];
        for (int p = nodeStart; p <= nodeEnd; ++p)
            if (goesLeft[caseList[p - 1] - 1] == 0) scratchCases[(w++) - 1] = caseList[p - 1];
        for (int p = nodeStart; p <= nodeEnd; ++p) caseList[p - 1] = scratchCases[p - 1];
    }
}

// Grows one tree over nodes numbered from 1, taking them in order of creation and appending
// daughters in pairs. A nodeState of 0 means unused, 2 waiting to be split, 1 split and -1
// terminal. On entry classTotals must hold the sample's class weights, and om and caseList the
// result of modA. Node counts run 1, 3, 5, so maxNodes has to be odd and at least 3 for both
// daughters to fit.
void buildtree(int *om, const int *rm, const int *classLabel, const int *levelCount, int nVar, int nClass,
               int *childPair, int *splitVar, int *splitCase, int *splitCaseNext, double *gainSum, int *nodeState,
               int *nodePop, int *nodeStart, double *nct, double *classTotals, double *lct, int *scratchCases,
               int maxNodes, int *goesLeft, int minNodeSize, int *caseList, int nVarTry, int *varUsed,
               int *nodeClass, int *nodeCount, const double *caseWeight, double *rightTotals, double *leftTotals,
               int poolSize, int nInBag, int *varPool, double *splitGain) {
    for (int k = 0; k < maxNodes; ++k) {
        nodeState[k] = 0;
        nodeStart[k] = 0;
        nodePop[k] = 0;
    }
    // Daughter totals are accumulated with +=, so weights left from the previous tree would be
    // counted again without this reset.
    for (int i = 0; i < nClass * maxNodes; ++i) nct[i] = 0.0;
    for (int j = 0; j < nClass; ++j) nct[j] = classTotals[j];
    nodeState[0] = 2;
    nodeStart[0] = 1;
    nodePop[0] = nInBag;
    int bestVar = 0;
    int n = 1;
    // n grows inside the loop, so daughters appended by a split are visited later in the same
    // pass.
    for (int k = 1; k <= n && k <= maxNodes; ++k) {
        if (nodeState[k - 1] != 2) continue;
        const int first = nodeStart[k - 1];
        const int last = first + nodePop[k - 1] - 1;
        // classTotals becomes the work copy for the current node, which overwrites the sample
        // totals passed in. Those are already stored as the root's column of nct.
        for (int j = 0; j < nClass; ++j) classTotals[j] = nct[j + (k - 1) * nClass];
        double bestDecrease = 0.0;
        int bestCut = 0, splitStatus = 0;
        findbestsplit(om, rm, classLabel, nVar, nClass, levelCount, first, last, classTotals, lct, &bestVar,
                      &bestDecrease, &bestCut, caseList, &splitStatus, nVarTry, caseWeight, rightTotals,
                      leftTotals, poolSize, varPool);
        // A node without a usable split becomes terminal here; its class is chosen after growth,
        // together with the other terminal nodes.
        if (splitStatus == -1) {
            nodeState[k - 1] = -1;
            continue;
        }
        const int v = bestVar;
        splitVar[k - 1] = v;
        // Lets classRF skip the permutation of variables that do not occur in the tree.
        varUsed[v - 1] = 1;
        // A negative decrease, which rounding can produce, counts as zero, so the summed gains
        // never go down.
        const double gain = bestDecrease < 0.0 ? 0.0 : bestDecrease;
        gainSum[v - 1] += gain;
        if (levelCount[v - 1] == 1) {
            // Stores the cases on both sides of the cut instead of a value, as the tree is grown
            // on ranks alone; Xtranslate turns them into a threshold. The 0-based index bestCut is
            // position bestCut + 1, the first case on the right.
            splitCase[k - 1] = om[(v - 1) + (bestCut - 1) * nVar];
            splitCaseNext[k - 1] = om[(v - 1) + bestCut * nVar];
        } else {
            splitCase[k - 1] = bestCut;
            splitCaseNext[k - 1] = 0;
        }
        splitGain[k - 1] = gain;
        int leftEnd = 0;
        movedata(om, scratchCases, nVar, first, last, goesLeft, caseList, v, levelCount, bestCut, &leftEnd);
        const int l = n + 1, r = n + 2;
        // Sizes follow from the boundary: a node at 5..10 with leftEnd 7 gives daughters of 3 and
        // 3 cases, starting at 5 and 8.
        nodePop[l - 1] = leftEnd - first + 1;
        nodePop[r - 1] = last - leftEnd;
        nodeStart[l - 1] = first;
        nodeStart[r - 1] = leftEnd + 1;
        for (int child : {l, r}) {
            const int from = nodeStart[child - 1];
            const int to = from + nodePop[child - 1] - 1;
            // Reads the daughter's cases from caseList, so movedata must have partitioned it
            // already.
            for (int p = from; p <= to; ++p) {
                const int c = caseList[p - 1];
                nct[(classLabel[c - 1] - 1) + (child - 1) * nClass] += caseWeight[c - 1];
            }
        }
        for (int child : {l, r}) {
            nodeState[child - 1] = 2;
            // The size is the number of distinct cases; repeated draws show up in the weights, not
            // here.
            if (nodePop[child - 1] <= minNodeSize) nodeState[child - 1] = -1;
            double total = 0.0;
            for (int j = 0; j < nClass; ++j) total += nct[j + (child - 1) * nClass];
            // If one class holds the entire weight, the node is pure and is not split further. The
            // exact comparison works because the other classes then add plain zeros.
            for (int j = 0; j < nClass; ++j)
                if (nct[j + (child - 1) * nClass] == total) nodeState[child - 1] = -1;
        }
        nodeState[k - 1] = 1;
        childPair[2 * (k - 1)] = l;
        childPair[2 * (k - 1) + 1] = r;
        n += 2;
        // Nodes still waiting when the limit is reached keep state 2 and are made terminal below.
        if (n >= maxNodes) break;
    }
    int unused = 0;
    for (int k = maxNodes; k >= 1; --k) {
        if (nodeState[k - 1] == 0) ++unused;
        if (nodeState[k - 1] == 2) nodeState[k - 1] = -1;
    }
    *nodeCount = maxNodes - unused;
    // Terminal classes are chosen after growth, in node order, so their tie-break draws follow all
    // the draws of the split search.
    for (int k = 1; k <= *nodeCount; ++k) {
        if (nodeState[k - 1] != -1) continue;
        double b = 0.0;
        int t = 1;
        for (int j = 1; j <= nClass; ++j) {
            const double w = nct[(j - 1) + (k - 1) * nClass];
            if (w > b) {
                b = w;
                nodeClass[k - 1] = j;
            }
            // As in the split search, a new leader also draws. Weights 2, 5, 5 use three uniforms:
            // class 1 leads, class 2 takes over, and class 3 replaces it if the third uniform is
            // below 1/4. A class of weight 0 draws too while b is still 0.
            if (w == b) {
                t += 1;
                const double u = unif_rand();
                if (u < tieQuotient(t)) {
                    b = w;
                    nodeClass[k - 1] = j;
                }
            }
        }
    }
}

// Converts the recorded splits to the form used for prediction. It must run before the next tree
// is grown, because splitCase and splitCaseNext are reused.
void Xtranslate(const double *x, int nVar, const int *splitVar, const int *splitCase, const int *splitCaseNext,
                double *splitPoint, const int *nodeState, const int *levelCount, int nodeCount) {
    for (int k = 0; k < nodeCount; ++k) {
        if (nodeState[k] != 1) continue;
        const int m = splitVar[k];
        // A numeric threshold is the midpoint of the two values beside the cut: 2 and 3 give 2.5.
        // A categorical code is stored as a double, which holds any 32-bit integer exactly, so
        // goesLeftAt can recover its bits.
        if (levelCount[m - 1] == 1)
            splitPoint[k] = (x[(m - 1) + (splitCaseNext[k] - 1) * nVar] + x[(m - 1) + (splitCase[k] - 1) * nVar]) * 0.5;
        else
            splitPoint[k] = static_cast<double>(splitCase[k]);
    }
}

// Sends each case from the root to a terminal node and returns its class and node number. Nodes
// are 0-based inside, while childPair and terminalNode hold 1-based numbers, hence the - 1 and +
// 1.
void predictClassTree(const double *x, int nCase, int nVar, const int *childPair, const int *nodeState,
                      const double *splitPoint, const int *splitVar, const int *nodeClass, const int *levelCount,
                      int *treeClass, int *terminalNode) {
    for (int n = 0; n < nCase; ++n) {
        int k = 0;
        // The walk ends because buildtree leaves no reachable node waiting and daughters have
        // higher numbers than their parent.
        while (nodeState[k] != -1) {
            const int m = splitVar[k] - 1;
            k = goesLeftAt(x[m + n * nVar], splitPoint[k], levelCount[m]) ? childPair[2 * k] - 1
                                                                           : childPair[2 * k + 1] - 1;
        }
        treeClass[n] = nodeClass[k];
        terminalNode[n] = k + 1;
    }
}

// Computes the out-of-bag error from the votes of the trees so far. errorRate has nClass + 1
// entries: the overall rate at 0 and class c at index c, so a 1-based label indexes it directly.
void oob(int nCase, int nClass, const int *classLabel, int *oobWrong, const int *oobVotes, const int *oobCount,
         double *errorRate, int *oobClass, const double *cutoff) {
    std::vector<int> perClass(nClass, 0);
    for (int n = 0; n < nCase; ++n) oobWrong[n] = 0;
    for (int c = 0; c <= nClass; ++c) errorRate[c] = 0.0;
    int total = 0;
    std::vector<double> votes(nClass);
    for (int n = 0; n < nCase; ++n) {
        // A case that has been in every bag so far has no votes; it enters neither numerator nor
        // denominator, and its oobClass keeps its value.
        if (oobCount[n] == 0) continue;
        ++total;
        perClass[classLabel[n] - 1] += 1;
        for (int c = 0; c < nClass; ++c) votes[c] = oobVotes[c + n * nClass];
        // Votes are divided by the case's own out-of-bag count, since cases differ in the number
        // of trees that voted on them.
        voteRule(votes.data(), static_cast<double>(oobCount[n]), nClass, cutoff, &oobClass[n]);
        if (oobClass[n] != classLabel[n]) {
            errorRate[classLabel[n]] += 1.0;
            errorRate[0] += 1.0;
            oobWrong[n] = 1;
        }
    }
    // Without a counted case the quotient is 0/0, a NaN, and the same holds for a class below.
    errorRate[0] = errorRate[0] / static_cast<double>(total);
    for (int c = 1; c <= nClass; ++c) errorRate[c] = errorRate[c] / static_cast<double>(perClass[c - 1]);
}

// Adds one tree's predictions to the running test votes and classifies the test set again.
// testVotes must be zeroed before the first tree, and nVotes is the number of trees counted so
// far, since each tree votes on each test case.
void TestSetError(double *testVotes, const int *testTreeClass, const int *testLabel, int *testClass, int nTest,
                  int nClass, int nVotes, double *errorRate, int testLabelled, const int *testClassCount,
                  const double *cutoff) {
    for (int n = 0; n < nTest; ++n) testVotes[(testTreeClass[n] - 1) + n * nClass] += 1.0;
    // The vote rule runs even for an unlabelled test set, and its random numbers are used in case
    // order. Returning earlier would change the later trees.
    for (int n = 0; n < nTest; ++n)
        voteRule(testVotes + n * nClass, static_cast<double>(nVotes), nClass, cutoff, &testClass[n]);
    if (testLabelled == 0) return;
    for (int c = 0; c <= nClass; ++c) errorRate[c] = 0.0;
    for (int n = 0; n < nTest; ++n)
        if (testClass[n] != testLabel[n]) {
            errorRate[0] += 1.0;
            errorRate[testLabel[n]] += 1.0;
        }
    errorRate[0] = errorRate[0] / static_cast<double>(nTest);
    for (int c = 1; c <= nClass; ++c) errorRate[c] = errorRate[c] / static_cast<double>(testClassCount[c - 1]);
}

// Rescales the class weights in place so that a class's total weight over its cases is nCase times
// its normalised share. Weights 1 and 1 with 20 and 80 cases become 2.5 and 0.625, so each class
// sums to 50.
void normClassWt(int nCase, int nClass, int useClassWeights, double *classWeight, const int *classCount) {
    if (useClassWeights != 0) {
        double sum = 0.0;
        for (int c = 0; c < nClass; ++c) sum += classWeight[c];
        for (int c = 0; c < nClass; ++c) classWeight[c] = classWeight[c] / sum;
    } else {
        // Without given weights the shares are the observed ones, and the step below brings each
        // weight to 1 up to rounding.
        for (int c = 0; c < nClass; ++c)
            classWeight[c] = static_cast<double>(classCount[c]) / static_cast<double>(nCase);
    }
    // An empty class gets weight 0 instead of a division by zero.
    for (int c = 0; c < nClass; ++c)
        classWeight[c] = classCount[c] != 0 ? (nCase * classWeight[c]) / classCount[c] : 0.0;
}

// Fills the rows after the real cases with synthetic ones. Each value is taken from a separately
// drawn real case, so a variable keeps its set of values while its link to the other variables is
// broken. Uniforms are used variable by variable within a case.
void createClass(double *x, int nRealCase, int nCase, int nVar) {
    for (int i = nRealCase; i < nCase; ++i)
        for (int j = 0; j < nVar; ++j) {
            const double u = unif_rand();
            const int k = static_cast<int>(u * nRealCase);
            x[j + i * nVar] = x[j + k * nVar];
        }
}

// Trains the forest: for each tree it draws a sample, grows the tree, updates the votes, and
// optionally adds permutation importance and proximity; the sums are turned into averages at the
// end. Random numbers come from one stream, so the order of these steps is part of the result.
// classWeight is rescaled in place, and x is changed during importance and then restored.
void classRF(double *x, int *dims, int *classLabel, int *nClassArg, int *levelCount, int *maxLevelsArg,
             int *sampleSize, int *stratum, int *options, int *ntreeArg, int *nVarTryArg, int *useClassWeights,
             double *classWeight, double *cutoff, int *minNodeSizeArg, int *oobClass, int *oobVotes,
             double *proximity, double *importance, double *importanceSD, double *localImportance,
             int *maxNodesArg, int *nodeCount, int *nodeState, int *splitVar, int *childPair, int *nodeClass,
             double *splitPoint, double *oobErrorRate, int *hasTestArg, double *xTest, int *testLabel,
             int *nTestArg, double *testVotes, int *testClass, int *testLabelledArg, double *proxTest,
             double *testErrorRate, int *keptInBag, double *splitGain, int *condMaxSplitsArg, int *lastGroupCode,
             double *lastPermutedX, int *condVarMask) {
    const int nVar = dims[0];
    const int nRealCase = dims[1];
    const int addSyntheticClass = options[0];
    const int doImportance = options[1];
    const int doLocalImportance = options[2];
    const int doProximity = options[3];
    const int oobProx = options[4];
    const int keepForest = options[6];
    const int replace = options[7];
    const int stratify = options[8];
    const int keepInBag = options[9];
    const int keepLastPermutation = options[10];
    // With a synthetic class the case count doubles, so x, classLabel and the arrays sized by case
    // must have room for both halves.
    const int nCase = addSyntheticClass ? 2 * nRealCase : nRealCase;
    const int nClass = *nClassArg == 1 ? 2 : *nClassArg;
    const int ntree = *ntreeArg;
    // A trace interval of 0 becomes ntree + 1, which suppresses the trace and avoids a remainder
    // by zero.
    const int traceEvery = options[5] != 0 ? options[5] : ntree + 1;
    const int maxNodes = *maxNodesArg;
    const int maxLevels = *maxLevelsArg;
    const int nVarTry = *nVarTryArg;
    const int minNodeSize = *minNodeSizeArg;
    const int hasTest = *hasTestArg;
    const int nTest = *nTestArg;
    const int testLabelled = *testLabelledArg;
    const int condMaxSplits = *condMaxSplitsArg;
    (void)maxLevels;

    std::vector<double> gainSum(nVar, 0.0), leftTotals(nClass), rightTotals(nClass),
        nodeClassTotals(static_cast<size_t>(nClass) * maxNodes), levelClassTotals(static_cast<size_t>(nClass) * 32),
        classTotals(nClass), savedColumn(nCase), caseWeight(nCase);
    std::vector<int> oobCount(nCase, 0), splitCase(maxNodes), splitCaseNext(maxNodes), nodePop(maxNodes),
        nodeStartV(maxNodes), inBag(nCase), groupCode(nCase), terminalNode(nCase), testTerminalNode(nTest),
        scratchCases(nCase), caseList(nCase), goesLeft(nCase), oobWrong(nCase), varUsed(nVar), treeClass(nCase),
        permClass(nCase), permTerminalNode(nCase), classCount(nClass, 0), testTreeClass(nTest),
        masterOrder(static_cast<size_t>(nVar) * nCase), workOrder(static_cast<size_t>(nVar) * nCase),
        rankMatrix(static_cast<size_t>(nVar) * nCase), varPool(nVar), correctByClass(nClass),
        correctPermByClass(nClass), oobByClass(nClass), testClassCount(nClass, 0), pickList(nCase);
    std::vector<int> oobPairCount(doProximity ? static_cast<size_t>(nRealCase) * nRealCase : 1, 0);

    // The counts must be complete before normClassWt, which divides by them.
    for (int n = 0; n < nCase; ++n) classCount[classLabel[n] - 1] += 1;
    normClassWt(nCase, nClass, *useClassWeights, classWeight, classCount.data());

    int nStrata = 0;
    std::vector<int> strataSize;
    std::vector<std::vector<int>> strataCases;
    // Lists the 0-based cases of each stratum in ascending order. Drawing without replacement
    // permutes the lists, so they are rebuilt before each such draw.
    auto buildStrata = [&] {
        strataCases.assign(nStrata, {});
        for (int n = 0; n < nRealCase; ++n) strataCases[stratum[n] - 1].push_back(n);
    };
    if (stratify) {
        for (int n = 0; n < nRealCase; ++n) nStrata = std::max(nStrata, stratum[n]);
        strataSize.assign(nStrata, 0);
        for (int n = 0; n < nRealCase; ++n) strataSize[stratum[n] - 1] += 1;
        buildStrata();
    }

    if (hasTest)
        for (int i = 0; i < nClass * nTest; ++i) testVotes[i] = 0.0;
    for (int i = 0; i < nClass * nCase; ++i) oobVotes[i] = 0;
    for (int i = 0; i < (nClass + 1) * ntree; ++i) oobErrorRate[i] = 0.0;
    if (testLabelled) {
        for (int n = 0; n < nTest; ++n) testClassCount[testLabel[n] - 1] += 1;
        for (int i = 0; i < (nClass + 1) * ntree; ++i) testErrorRate[i] = 0.0;
    }
    if (doImportance) {
        for (int i = 0; i < nVar * (nClass + 2); ++i) importance[i] = 0.0;
        for (int i = 0; i < nVar * (nClass + 1); ++i) importanceSD[i] = 0.0;
        if (doLocalImportance)
            for (int i = 0; i < nVar * nCase; ++i) localImportance[i] = 0.0;
    }
    if (doProximity) {
        for (int i = 0; i < nRealCase * nRealCase; ++i) proximity[i] = 0.0;
        if (hasTest)
            for (int i = 0; i < nTest * (nTest + nRealCase); ++i) proxTest[i] = 0.0;
    }
    // The sort is done once; each tree works on a copy of masterOrder, while rankMatrix is shared
    // unchanged.
    makeA(x, nVar, nCase, levelCount, masterOrder.data(), rankMatrix.data());
    // Loads the host's generator state before the first draw; PutRNGstate stores it back after the
    // last.
    GetRNGstate();
    if (traceEvery <= ntree) {
        Rprintf("ntree      OOB");
        for (int c = 1; c <= nClass; ++c) Rprintf("%7i", c);
        if (testLabelled) {
            Rprintf("|    Test");
            for (int c = 1; c <= nClass; ++c) Rprintf("%7i", c);
        }
        Rprintf("\n");
    }

    // Enters one draw into the sample. A case drawn three times with class weight 1 has caseWeight
    // 3 but is a single in-bag case, so the repeats act through the weights alone.
    auto take = [&](int n) {
        const double w = classWeight[classLabel[n] - 1];
        classTotals[classLabel[n] - 1] += w;
        caseWeight[n] += w;
        inBag[n] = 1;
    };
    // Draws the sample for one tree and fills inBag, caseWeight and classTotals. Without strata it
    // draws again while a class has no weight, up to 11 samples in total, and then accepts the
    // last one.
    auto drawSample = [&] {
        int attempt = 0;
        bool missing = false;
        do {
            for (int n = 0; n < nCase; ++n) {
                inBag[n] = 0;
                caseWeight[n] = 0.0;
            }
            for (int c = 0; c < nClass; ++c) classTotals[c] = 0.0;
            if (stratify) {
                if (replace) {
                    for (int s = 0; s < nStrata; ++s)
                        for (int i = 0; i < sampleSize[s]; ++i) {
                            const double u = unif_rand();
                            const int k = static_cast<int>(u * strataSize[s]);
                            take(strataCases[s][k]);
                        }
                } else {
                    buildStrata();
                    for (int s = 0; s < nStrata; ++s) {
                        int last = strataSize[s] - 1;
                        for (int i = 0; i < sampleSize[s]; ++i) {
                            const double u = unif_rand();
                            // The factor strataSize[s] - i equals last + 1, the cases not yet
                            // taken. The chosen case is swapped behind that range, so it cannot
                            // come up twice. The sample size of a stratum must not exceed the
                            // stratum.
                            const int k = static_cast<int>(u * (strataSize[s] - i));
                            const int n = strataCases[s][k];
                            std::swap(strataCases[s][k], strataCases[s][last]);
                            last -= 1;
                            take(n);
                        }
                    }
                }
                // Stratified samples are accepted as drawn, without the check for missing classes.
                return;
            }
            if (replace) {
                for (int i = 0; i < sampleSize[0]; ++i) {
                    const double u = unif_rand();
                    take(static_cast<int>(u * nCase));
                }
            } else {
                for (int i = 0; i < nCase; ++i) pickList[i] = i;
                int last = nCase - 1;
                for (int i = 0; i < sampleSize[0]; ++i) {
                    const double u = unif_rand();
                    const int k = static_cast<int>(u * (last + 1));
                    const int n = pickList[k];
                    std::swap(pickList[k], pickList[last]);
                    last -= 1;
                    take(n);
                }
            }
            missing = false;
            for (int c = 0; c < nClass; ++c)
                if (classTotals[c] == 0.0) missing = true;
            ++attempt;
        } while (missing && attempt <= 10);
    };

    for (int t = 0; t < ntree; ++t) {
        if (addSyntheticClass) createClass(x, nRealCase, nCase, nVar);
        // Offset of the tree in the forest arrays. If the forest is not kept, each tree overwrites
        // the first slot. childPair has two entries per node, hence 2 * s.
        const int s = keepForest ? t * maxNodes : 0;
        // A tree that consists of the root alone is discarded and grown again from a new sample.
        // The arrays are cleared on each pass; gainSum needs no correction, since an unsplit root
        // adds nothing to it.
        do {
            for (int k = 0; k < maxNodes; ++k) {
                nodeState[s + k] = 0;
                splitPoint[s + k] = 0.0;
                splitGain[s + k] = 0.0;
                nodeClass[s + k] = 0;
            }
            for (int k = 0; k < 2 * maxNodes; ++k) childPair[2 * s + k] = 0;
            for (int v = 0; v < nVar; ++v) varUsed[v] = 0;
            drawSample();
            if (keepInBag)
                for (int n = 0; n < nRealCase; ++n) keptInBag[n + t * nRealCase] = inBag[n];
            // modA and movedata rearrange the order table, so each attempt needs a fresh copy.
            workOrder = masterOrder;
            int nInBag = 0;
            modA(workOrder.data(), &nInBag, nCase, nVar, levelCount, maxLevels, caseList.data(), inBag.data());
            buildtree(workOrder.data(), rankMatrix.data(), classLabel, levelCount, nVar, nClass, childPair + 2 * s,
                      splitVar + s, splitCase.data(), splitCaseNext.data(), gainSum.data(), nodeState + s,
                      nodePop.data(), nodeStartV.data(), nodeClassTotals.data(), classTotals.data(),
                      levelClassTotals.data(), scratchCases.data(), maxNodes, goesLeft.data(), minNodeSize,
                      caseList.data(), nVarTry, varUsed.data(), nodeClass + s, &nodeCount[t], caseWeight.data(),
                      rightTotals.data(), leftTotals.data(), nVar, nInBag, varPool.data(), splitGain + s);
        } while (nodeCount[t] == 1);
        Xtranslate(x, nVar, splitVar + s, splitCase.data(), splitCaseNext.data(), splitPoint + s, nodeState + s,
                   levelCount, nodeCount[t]);
        // The test set is handled before the out-of-bag votes. Both can draw random numbers for
        // ties, so exchanging them would change the results.
        if (hasTest) {
            predictClassTree(xTest, nTest, nVar, childPair + 2 * s, nodeState + s, splitPoint + s, splitVar + s,
                             nodeClass + s, levelCount, testTreeClass.data(), testTerminalNode.data());
            TestSetError(testVotes, testTreeClass.data(), testLabel, testClass, nTest, nClass, t + 1,
                         testErrorRate + t * (nClass + 1), testLabelled, testClassCount.data(), cutoff);
        }
        // In-bag cases are predicted as well, because the proximity step is given the terminal
        // nodes of the training cases; only out-of-bag cases vote below.
        predictClassTree(x, nCase, nVar, childPair + 2 * s, nodeState + s, splitPoint + s, splitVar + s,
                         nodeClass + s, levelCount, treeClass.data(), terminalNode.data());
        for (int c = 0; c < nClass; ++c) oobByClass[c] = 0;
        int nOob = 0;
        for (int n = 0; n < nCase; ++n) {
            if (inBag[n] != 0) continue;
            oobVotes[(treeClass[n] - 1) + n * nClass] += 1;
            oobCount[n] += 1;
            oobByClass[classLabel[n] - 1] += 1;
            nOob += 1;
        }
        oob(nCase, nClass, classLabel, oobWrong.data(), oobVotes, oobCount.data(), oobErrorRate + t * (nClass + 1),
            oobClass, cutoff);
        if ((t + 1) % traceEvery == 0) {
            const double *e = oobErrorRate + t * (nClass + 1);
            Rprintf("%5i: %6.2f%%", t + 1, 100.0 * e[0]);
            for (int c = 1; c <= nClass; ++c) Rprintf("%6.2f%%", 100.0 * e[c]);
            if (testLabelled) {
                const double *te = testErrorRate + t * (nClass + 1);
                Rprintf("| ");
                for (int c = 0; c <= nClass; ++c) Rprintf("%6.2f%%", 100.0 * te[c]);
            }
            Rprintf("\n");
        }
        if (doImportance) {
            for (int c = 0; c < nClass; ++c) correctByClass[c] = 0;
            int nCorrect = 0;
            // Correct out-of-bag predictions with the original data, the baseline for each
            // variable permuted below.
            for (int n = 0; n < nCase; ++n)
                if (inBag[n] == 0 && treeClass[n] == classLabel[n]) {
                    correctByClass[classLabel[n] - 1] += 1;
                    nCorrect += 1;
                }
            for (int v = 0; v < nVar; ++v) {
                // A variable absent from the tree cannot change a prediction, so it is skipped and
                // no permutation is made for it.
                if (varUsed[v] != 1) continue;
                for (int c = 0; c < nClass; ++c) correctPermByClass[c] = 0;
                int nCorrectPerm = 0;
                int nGroups = 0;
                if (condMaxSplits > 0) {
                    nGroups = groupRegTreeCross(x, nCase, nVar, nodeState + s, splitPoint + s, splitVar + s,
                                                nodeCount[t], levelCount, v, groupCode.data(), condMaxSplits,
                                                condVarMask);
                    if (keepLastPermutation && t == ntree - 1)
                        for (int n = 0; n < nCase; ++n) lastGroupCode[n + v * nCase] = groupCode[n];
                }
                // Saves the column before it is permuted in x itself. It is put back case by case
                // after the prediction, so the next variable and the next tree see the original
                // data.
                for (int n = 0; n < nCase; ++n) savedColumn[n] = x[v + n * nVar];
                if (condMaxSplits > 0)
                    permuteOOBGroup(v, x, inBag.data(), nCase, nVar, groupCode.data(), nGroups);
                else
                    permuteOOB(v, x, inBag.data(), nCase, nVar);
                if (keepLastPermutation && t == ntree - 1)
                    for (int n = 0; n < nCase; ++n) lastPermutedX[n + v * nCase] = x[v + n * nVar];
                predictClassTree(x, nCase, nVar, childPair + 2 * s, nodeState + s, splitPoint + s, splitVar + s,
                                 nodeClass + s, levelCount, permClass.data(), permTerminalNode.data());
                for (int n = 0; n < nCase; ++n) {
                    if (inBag[n] == 0) {
                        if (permClass[n] == classLabel[n]) {
                            correctPermByClass[classLabel[n] - 1] += 1;
                            nCorrectPerm += 1;
                        }
                        // A changed prediction scores -1 if the permuted one is correct and +1
                        // otherwise, also when it moves from one wrong class to another.
                        if (doLocalImportance && permClass[n] != treeClass[n]) {
                            if (permClass[n] == classLabel[n])
                                localImportance[v + n * nVar] -= 1.0;
                            else
                                localImportance[v + n * nVar] += 1.0;
                        }
                    }
                    x[v + n * nVar] = savedColumn[n];
                }
                for (int c = 0; c < nClass; ++c) {
                    if (oobByClass[c] <= 0) continue;
                    // Drop in correct predictions for the class. With 40 out-of-bag cases, 30
                    // correct before and 24 after, d is 6, which adds 0.15 to the sum and 36/40 =
                    // 0.9 to the sum of squares.
                    const double d = correctByClass[c] - correctPermByClass[c];
                    importance[v + c * nVar] += d / oobByClass[c];
                    importanceSD[v + c * nVar] += (d * d) / oobByClass[c];
                }
                if (nOob > 0) {
                    const double d = nCorrect - nCorrectPerm;
                    // The slot after the classes holds the measure over all out-of-bag cases.
                    importance[v + nClass * nVar] += d / nOob;
                    importanceSD[v + nClass * nVar] += (d * d) / nOob;
                }
            }
        }
        if (doProximity) {
            computeProximity(proximity, oobProx, terminalNode.data(), inBag.data(), oobPairCount.data(), nRealCase);
            if (hasTest) {
                computeProximity(proxTest, 0, testTerminalNode.data(), inBag.data(), oobPairCount.data(), nTest);
                // Pairs of a test and a training case go in the columns after the first nTest,
                // which hold the pairs within the test set.
                for (int i = 0; i < nTest; ++i)
                    for (int k = 0; k < nRealCase; ++k)
                        if (testTerminalNode[i] == terminalNode[k]) proxTest[i + (nTest + k) * nTest] += 1.0;
            }
        }
    }
    PutRNGstate();

    for (int v = 0; v < nVar; ++v) gainSum[v] = gainSum[v] / ntree;
    if (doImportance) {
        for (int v = 0; v < nVar; ++v) {
            if (doLocalImportance)
                for (int n = 0; n < nCase; ++n)
                    localImportance[v + n * nVar] = localImportance[v + n * nVar] / static_cast<double>(oobCount[n]);
            for (int c = 0; c <= nClass; ++c) {
                const double a = importance[v + c * nVar] / ntree;
                // Turns the sums over trees into a standard error: the root of (mean of squares -
                // squared mean) / ntree. With 4 trees and sums 0.8 and 0.2, the mean is 0.2 and
                // the error sqrt((0.05 - 0.04) / 4) = 0.05.
                importanceSD[v + c * nVar] = std::sqrt((importanceSD[v + c * nVar] / ntree - a * a) / ntree);
                importance[v + c * nVar] = a;
            }
            // The last column holds the mean gain per tree. Without permutation importance, the
            // branch below makes it the only column.
            importance[v + (nClass + 1) * nVar] = gainSum[v];
        }
    } else {
        for (int v = 0; v < nVar; ++v) importance[v] = gainSum[v];
    }
    if (doProximity) {
        // Scales the upper triangle and copies it to the lower one, so the result is symmetric.
        // With out-of-bag proximity the divisor is the pair's own count, and a pair with count 0
        // keeps its value, which avoids dividing by zero.
        for (int i = 0; i < nRealCase; ++i)
            for (int j = i + 1; j < nRealCase; ++j) {
                double v = proximity[i + j * nRealCase];
                if (oobProx) {
                    if (oobPairCount[i + j * nRealCase] > 0) v = v / oobPairCount[i + j * nRealCase];
                } else {
                    v = v / ntree;
                }
                proximity[i + j * nRealCase] = v;
                proximity[j + i * nRealCase] = v;
            }
        for (int i = 0; i < nRealCase; ++i) proximity[i + i * nRealCase] = 1.0;
        if (hasTest)
            for (int i = 0; i < nTest * (nTest + nRealCase); ++i) proxTest[i] = proxTest[i] / ntree;
    }
}

}  // namespace oracle
