// The null distribution of permutation importance taken from the variables
// of importance 0 or below, and the p-values it gives (importance_test.h).
#include "permutation/importance_test.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace thornbeck::permutation {

int nullFromImportance(const double *importance, int nVar, double *null) {
    int size = 0;
    for (int v = 0; v < nVar; ++v) {
        const double value = importance[v];
        if (!(value <= 0.0)) continue;  // positive or NaN
        null[size++] = value;
        if (value < 0.0) null[size++] = -value;
    }
    std::sort(null, null + size);
    return size;
}

void pValuesFromNull(const double *importance, int nVar, const double *null, int nullSize, double *p) {
    for (int v = 0; v < nVar; ++v) {
        if (nullSize == 0 || std::isnan(importance[v])) {
            p[v] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // Null values at or below the importance: they do not count against it.
        const long atOrBelow = std::upper_bound(null, null + nullSize, importance[v]) - null;
        p[v] = static_cast<double>(nullSize - atOrBelow) / static_cast<double>(nullSize);
    }
}

}  // namespace thornbeck::permutation
