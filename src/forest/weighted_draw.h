// Drawing cases with probability proportional to their weights, for the
// samples of both trainers. A pool is a sum tree over the weights of a list
// of cases: each leaf holds a case's weight, each inner node the sum of its
// two children, so a draw and the removal of a drawn case each cost
// O(log cases). One draw takes exactly one uniform of the stream, as the
// unweighted draw does; the arithmetic is ours (no std:: distribution).
//
// A draw with uniform u: t = u x (the root's sum); from the root, go left
// when the right subtree weighs 0.0 or t < the left subtree's sum, else
// subtract the left sum from t and go right. A subtree whose sum is
// positive therefore always holds a case of positive weight, so a case of
// weight 0 (or one removed) is never drawn while any weight remains,
// whatever the rounding of the sums. Removing a case sets its leaf to 0.0
// and adds the sums on its path again from their children.
#ifndef THORNBECK_FOREST_WEIGHTED_DRAW_H
#define THORNBECK_FOREST_WEIGHTED_DRAW_H

namespace thornbeck::forest {

// Weights of all cases equal: the draw is then the unweighted one (the
// trainers take their own unweighted path, which a weighted draw would not
// reproduce bit for bit for every weight).
bool weightsAllEqual(const double *caseWeight, int nCase);

// Leaves a pool of `capacity` cases needs: the power of two at or above it.
int poolWidth(int capacity);

struct WeightedPool {
    double *sum = nullptr;  // 2 x width doubles; node i's children are 2i and 2i + 1, the root 1
    int width = 0;          // leaves: a power of two, at least the cases of the pool
    int size = 0;           // cases in the pool (leaves 0 .. size - 1)
};

// Fills the pool with the weights of cases[0 .. count-1] (or of cases
// 0 .. count-1 when `cases` is null): leaf i holds caseWeight[cases[i]].
// `sum` must hold 2 x poolWidth(count) doubles.
void fillPool(WeightedPool &pool, double *sum, const double *caseWeight, const int *cases, int count);

// The leaf drawn with uniform u (0 <= u < 1). With every weight 0 the
// draw is leaf 0; the hosts refuse such a pool.
int drawLeaf(const WeightedPool &pool, double u);

// Takes leaf i out of the pool (sampling without replacement).
void removeLeaf(WeightedPool &pool, int leaf);

}  // namespace thornbeck::forest

#endif
