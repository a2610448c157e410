// The sum-tree pool of weighted draws (see weighted_draw.h).
#include "forest/weighted_draw.h"

namespace thornbeck::forest {

bool weightsAllEqual(const double *caseWeight, int nCase) {
    for (int n = 1; n < nCase; ++n)
        if (caseWeight[n] != caseWeight[0]) return false;
    return true;
}

int poolWidth(int capacity) {
    int width = 1;
    while (width < capacity) width *= 2;
    return width;
}

void fillPool(WeightedPool &pool, double *sum, const double *caseWeight, const int *cases, int count) {
    pool.sum = sum;
    pool.size = count;
    pool.width = poolWidth(count);
    const int width = pool.width;
    for (int i = 0; i < width; ++i)
        sum[width + i] = i < count ? caseWeight[cases != nullptr ? cases[i] : i] : 0.0;
    // Inner nodes bottom up, each from its own two children: a subtree of
    // zero weights sums to exactly 0.0.
    for (int node = width - 1; node >= 1; --node) sum[node] = sum[2 * node] + sum[2 * node + 1];
}

int drawLeaf(const WeightedPool &pool, double u) {
    const double *sum = pool.sum;
    double t = u * sum[1];
    int node = 1;
    while (node < pool.width) {
        const int left = 2 * node;
        // Strict: a t equal to the left sum goes right, so each leaf owns a
        // half-open share [start, start + weight) of the root's sum.
        if (sum[left + 1] == 0.0 || t < sum[left]) {
            node = left;
        } else {
            t -= sum[left];
            node = left + 1;
        }
    }
    return node - pool.width;
}

void removeLeaf(WeightedPool &pool, int leaf) {
    double *sum = pool.sum;
    int node = pool.width + leaf;
    sum[node] = 0.0;
    for (node /= 2; node >= 1; node /= 2) sum[node] = sum[2 * node] + sum[2 * node + 1];
}

}  // namespace thornbeck::forest
