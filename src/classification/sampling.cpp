// Preparation of each classification tree's sample: class weights
// normalised once per call (normClassWt), the synthetic second class of the
// unsupervised mode (createClass), the stratum lists, and the four sampling
// variants with the redraw of an unstratified sample that misses a class.
#include "classification/classification.h"
#include "context/context.h"
#include "forest/weighted_draw.h"
#include "thornbeck.h"
#include "util/array_view.h"

namespace thornbeck::classification {
namespace {

// At most this many attempts for an unstratified sample that misses a class;
// the last one is used whatever it holds.
constexpr int kMaxSampleAttempts = 11;

// Books one drawn case into the outputs of a sample. A case drawn twice gets its class weight
// twice in caseWeight while inBag stays 1, so the case weights of a class add up to its entry in
// classTotals.
struct SampleTarget {
    const int *classLabel;
    const double *classWeight;
    int *inBag;
    double *caseWeight;
    double *classTotals;

    void take(int n) const {
        const int c = classLabel[n] - 1;
        const double w = classWeight[c];
        classTotals[c] += w;
        caseWeight[n] += w;
        inBag[n] = 1;
    }
};

// The weighted variants: the same draws in number and order as the
// unweighted ones (one uniform per sampled case, the strata in order), each
// proportional to the weights of the cases still in the pool.
void drawWeighted(const SampleSpec &spec, const SampleTarget &target) {
    forest::WeightedPool pool;
    if (!spec.stratify) {
        forest::fillPool(pool, spec.weightSum, spec.drawWeight, nullptr, spec.nCase);
        for (int i = 0; i < spec.sampleSize[0]; ++i) {
            const int n = forest::drawLeaf(pool, context::unifRand());
            if (!spec.replace) forest::removeLeaf(pool, n);
            target.take(n);
        }
        return;
    }
    const StrataLists &strata = spec.strata;
    for (int s = 0; s < strata.nStrata; ++s) {
        const int *list = strata.strataCases + strata.strataStart[s];
        // The pool is refilled for each stratum, so removals made in one stratum do not carry over
        // to the next.
        forest::fillPool(pool, spec.weightSum, spec.drawWeight, list, strata.strataSize[s]);
        for (int i = 0; i < spec.sampleSize[s]; ++i) {
            const int k = forest::drawLeaf(pool, context::unifRand());
            if (!spec.replace) forest::removeLeaf(pool, k);
            // The leaf k is a position within the stratum's list, not a case number, so it has to
            // be looked up before it is booked.
            target.take(list[k]);
        }
    }
}

}  // namespace

// The result is nCase * share / count per class. With 100 cases, counts 80 and 20 and equal given
// weights, the shares are 0.5 and the weights 0.625 and 2.5, so each class weighs 50 in total.
// Without given weights the share is the class frequency and every non-empty class ends near 1.
void normaliseClassWeights(int nCase, int nClass, bool useClassWeights, double *classWeight,
                           const int *classCount) {
    if (nClass <= 0) return;
    if (useClassWeights) {
        double sum = 0.0;
        for (int c = 0; c < nClass; ++c) sum += classWeight[c];
        for (int c = 0; c < nClass; ++c) classWeight[c] /= sum;
    } else {
        for (int c = 0; c < nClass; ++c)
            classWeight[c] = static_cast<double>(classCount[c]) / static_cast<double>(nCase);
    }
    // An empty class gets weight 0 instead of a division by zero.
    for (int c = 0; c < nClass; ++c)
        classWeight[c] = classCount[c] != 0 ? (static_cast<double>(nCase) * classWeight[c]) /
                                                  static_cast<double>(classCount[c])
                                            : 0.0;
}

// Each variable of a synthetic case comes from its own randomly chosen real case, which keeps the
// values of single variables but breaks the dependence between them. The draws run case by case,
// then variable by variable; changing that order changes the data for a given random stream.
void makeSyntheticCases(double *x, int nRealCase, int nCase, int nVar) {
    for (int i = nRealCase; i < nCase; ++i) {
        double *column = x + static_cast<long>(i) * nVar;
        for (int j = 0; j < nVar; ++j) {
            const int k = indexFromUniform(context::unifRand(), nRealCase);
            column[j] = x[j + static_cast<long>(k) * nVar];
        }
    }
}

// Returns the highest label, so an unused label below it still counts as a stratum, with size 0.
int countStrata(const int *stratum, int nRealCase) {
    int nStrata = 0;
    for (int n = 0; n < nRealCase; ++n)
        if (stratum[n] > nStrata) nStrata = stratum[n];
    return nStrata;
}

// Needs nStrata set beforehand and labels from 1 to nStrata. Sizes 3, 2 and 4 give the starts 0, 3
// and 5.
void layoutStrata(const int *stratum, int nRealCase, StrataLists &strata) {
    clearArray(strata.strataSize, strata.nStrata);
    for (int n = 0; n < nRealCase; ++n) strata.strataSize[stratum[n] - 1] += 1;
    int start = 0;
    for (int s = 0; s < strata.nStrata; ++s) {
        strata.strataStart[s] = start;
        start += strata.strataSize[s];
    }
}

void fillStrata(const int *stratum, int nRealCase, const StrataLists &strata) {
    // The sizes serve as fill counters: counting the same cases again leaves
    // every size as it was.
    int *filled = strata.strataSize;
    for (int s = 0; s < strata.nStrata; ++s) filled[s] = 0;
    for (int n = 0; n < nRealCase; ++n) {
        const int s = stratum[n] - 1;
        strata.strataCases[strata.strataStart[s] + filled[s]] = n;
        filled[s] += 1;
    }
}

// Outputs are cleared on every attempt, so a rejected draw leaves no trace in them, but the
// uniforms it used stay consumed.
int drawSample(const SampleSpec &spec, int *inBag, double *caseWeight, double *classTotals) {
    const SampleTarget target{spec.classLabel, spec.classWeight, inBag, caseWeight, classTotals};
    int attempts = 0;
    bool missing = false;
    do {
        ++attempts;
        missing = false;
        clearArray(inBag, spec.nCase);
        clearArray(classTotals, spec.nClass);
        clearArray(caseWeight, spec.nCase);
        if (spec.weightSum != nullptr) {
            drawWeighted(spec, target);
        } else if (!spec.stratify && spec.replace) {
            for (int i = 0; i < spec.sampleSize[0]; ++i)
                target.take(indexFromUniform(context::unifRand(), spec.nCase));
        } else if (!spec.stratify) {
            int *pool = spec.pickList;
            // Drawn cases are swapped behind the shrinking end of the pool, so none comes up
            // twice. With 5 cases and k = 1, case 1 moves to position 4 and the next draw picks
            // from 0, 4, 2, 3. The sample size must not exceed nCase.
            for (int i = 0; i < spec.nCase; ++i) pool[i] = i;
            int last = spec.nCase - 1;
            for (int i = 0; i < spec.sampleSize[0]; ++i) {
                const int k = indexFromUniform(context::unifRand(), last + 1);
                const int n = pool[k];
                pool[k] = pool[last];
                pool[last] = n;
                --last;
                target.take(n);
            }
        } else {
            const StrataLists &strata = spec.strata;
            // Drawing without replacement reorders the lists, so they are rebuilt first; the other
            // stratified draws only read them and rely on their being filled already.
            if (!spec.replace) fillStrata(spec.stratum, spec.nRealCase, strata);
            for (int s = 0; s < strata.nStrata; ++s) {
                int *list = strata.strataCases + strata.strataStart[s];
                const int size = strata.strataSize[s];
                if (spec.replace) {
                    for (int i = 0; i < spec.sampleSize[s]; ++i)
                        target.take(list[indexFromUniform(context::unifRand(), size)]);
                } else {
                    int last = size - 1;
                    for (int i = 0; i < spec.sampleSize[s]; ++i) {
                        const int k = indexFromUniform(context::unifRand(), size - i);
                        const int n = list[k];
                        list[k] = list[last];
                        list[last] = n;
                        --last;
                        target.take(n);
                    }
                }
            }
        }
        // Only unstratified samples are redrawn; a stratified one is accepted at the first
        // attempt.
        if (!spec.stratify)
            for (int c = 0; c < spec.nClass; ++c)
                if (classTotals[c] == 0.0) missing = true;
    } while (missing && attempts < kMaxSampleAttempts);
    return attempts;
}

}  // namespace thornbeck::classification
