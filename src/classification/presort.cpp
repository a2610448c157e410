// The presorted order matrix and the rank matrix of the classification
// trainer: every numeric variable is sorted once per training call (makeA),
// and each tree restricts a copy of the order to its in-bag cases (modA).
#include "classification/classification.h"
#include "context/context.h"
#include "model/routing.h"
#include "thornbeck.h"

namespace thornbeck::classification {

template <class Layout>
void presortRow(const double *x, const int *levelCount, const Layout &layout, int v, int *orderMatrix,
                int *rankMatrix, double *values, int *cases, void (*sort)(double *, int *, int, int)) {
    const int nVar = layout.nVar;
    const int nCase = layout.nCase;
    const long step = layout.step();
    int *order = orderMatrix + layout.rowStart(v);
    if (levelCount[v] != 1) {
        // Categorical rows hold each case's level, indexed by case.
        for (int j = 0; j < nCase; ++j) order[j * step] = model::levelOf(x[v + static_cast<long>(j) * nVar]);
        return;
    }
    for (int j = 0; j < nCase; ++j) {
        values[j] = x[v + static_cast<long>(j) * nVar];
        cases[j] = j + 1;
    }
    sort(values, cases, 1, nCase);
    for (int p = 0; p < nCase; ++p) order[p * step] = cases[p];
    // Dense ranks; the first case's rank is written with the first step
    // of the walk, so a single case leaves its rank unwritten.
    int *rank = rankMatrix + layout.rowStart(v);
    if (nCase > 1) rank[(cases[0] - 1) * step] = 1;
    for (int p = 0; p + 1 < nCase; ++p) {
        const int previous = rank[(cases[p] - 1) * step];
        rank[(cases[p + 1] - 1) * step] = values[p + 1] > values[p] ? previous + 1 : previous;
    }
}

template <class Layout>
void buildPresort(const double *x, const int *levelCount, const Layout &layout, int *orderMatrix,
                  int *rankMatrix) {
    const int nCase = layout.nCase;
    // Transient memory of the call: nothing to give back if the call is
    // abandoned.
    double *values = reinterpret_cast<double *>(context::transientAlloc(nCase > 0 ? nCase : 1, sizeof(double)));
    int *cases = reinterpret_cast<int *>(context::transientAlloc(nCase > 0 ? nCase : 1, sizeof(int)));
    for (int v = 0; v < layout.nVar; ++v)
        presortRow(x, levelCount, layout, v, orderMatrix, rankMatrix, values, cases, context::sortWithIndex);
}

template <class Layout>
int restrictToSample(const int *master, int *working, const int *levelCount, int maxLevels, int *caseList,
                     const int *inBag, const Layout &layout) {
    const int nCase = layout.nCase;
    const long step = layout.step();
    int nInBag = 0;
    for (int n = 0; n < nCase; ++n)
        if (inBag[n] != 0) ++nInBag;
    for (int v = 0; v < layout.nVar; ++v) {
        if (levelCount[v] != 1) continue;
        const int *from = master + layout.rowStart(v);
        int *to = working + layout.rowStart(v);
        // Writing never overtakes reading, so master may be working.
        int written = 0;
        for (int p = 0; p < nCase && written < nInBag; ++p) {
            const int c = from[p * step];
            if (inBag[c - 1] != 0) to[(written++) * step] = c;
        }
    }
    if (maxLevels > 1) {
        int written = 0;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] != 0) caseList[written++] = n + 1;
    }
    return nInBag;
}

void restrictToSampleRows(const int *master, const TreeInputs &in, const ContiguousRows &layout,
                          const int *inBag, int nInBag) {
    const int nCase = layout.nCase;
    for (int v = 0; v < layout.nVar; ++v) {
        if (in.levelCount[v] != 1) continue;
        const int *from = master + layout.rowStart(v);
        int *to = numericOrderRow(in, layout, v);
        int written = 0;
        for (int p = 0; p < nCase && written < nInBag; ++p) {
            const int c = from[p];
            if (inBag[c - 1] != 0) to[written++] = c;
        }
    }
    if (in.maxLevels > 1) {
        int written = 0;
        for (int n = 0; n < nCase; ++n)
            if (inBag[n] != 0) in.caseList[written++] = n + 1;
    }
}

template void presortRow<ContiguousRows>(const double *, const int *, const ContiguousRows &, int, int *, int *,
                                         double *, int *, void (*)(double *, int *, int, int));
template void buildPresort<InterleavedRows>(const double *, const int *, const InterleavedRows &, int *,
                                            int *);
template void buildPresort<ContiguousRows>(const double *, const int *, const ContiguousRows &, int *, int *);
template int restrictToSample<InterleavedRows>(const int *, int *, const int *, int, int *, const int *,
                                               const InterleavedRows &);
template int restrictToSample<ContiguousRows>(const int *, int *, const int *, int, int *, const int *,
                                              const ContiguousRows &);

}  // namespace thornbeck::classification
