// The vote rule with random tie-break, shared by forest prediction and the
// classification trainer's out-of-bag and test-set votes.
#ifndef THORNBECK_VOTE_RULE_H
#define THORNBECK_VOTE_RULE_H

#include "context/context.h"

namespace thornbeck::model {

// Chooses one case's class from its votes (one entry per class, of type
// Votes: int or double). q = (votes / divisor) / cutoff, in that order and
// in double. A class whose q exceeds the best so far is taken; then, as a
// separate test that also holds right after a new best, a q equal to the
// best raises the tie count, draws once and takes the class when the draw
// exceeds 1/ties. ties is never reset within the case, and classes with q
// = 0 tie the starting best of 0.0. A NaN q neither wins nor draws.
// `chosen` keeps its value until some class is taken. The draws come from
// `draw()`; how many there are depends on the votes alone.
template <typename Votes, typename Draw>
void chooseClass(const Votes *votes, int nClass, double divisor, const double *cutoff, int &chosen, Draw &&draw) {
    double best = 0.0;
    int ties = 1;
    for (int c = 0; c < nClass; ++c) {
        const double q = (static_cast<double>(votes[c]) / divisor) / cutoff[c];
        if (q > best) {
            chosen = c + 1;
            best = q;
        }
        if (q == best) {
            ties += 1;
            const double u = draw();
            if (u > 1.0 / static_cast<double>(ties)) {
                chosen = c + 1;
                best = q;
            }
        }
    }
}

// The same with the draws from the calling thread's stream.
template <typename Votes>
void chooseClass(const Votes *votes, int nClass, double divisor, const double *cutoff, int &chosen) {
    chooseClass(votes, nClass, divisor, cutoff, chosen, [] { return context::unifRand(); });
}

}  // namespace thornbeck::model

#endif
