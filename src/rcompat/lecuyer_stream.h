// The R host's "L'Ecuyer-CMRG" generator (MRG32k3a, a combined multiple
// recursive generator) with its seeding and its stream advance, as plain
// functions on a state value. Nothing here calls a host service, so worker
// threads may draw from states of their own.
#ifndef THORNBECK_RCOMPAT_LECUYER_STREAM_H
#define THORNBECK_RCOMPAT_LECUYER_STREAM_H

#include <cstdint>

namespace thornbeck::rcompat {

// The six ints the R host keeps after the kind code in .Random.seed: the
// first component's last three values (oldest first), then the second's.
// They are unsigned numbers stored in signed ints, as R stores them.
struct LecuyerState {
    std::int32_t seed[6];
};

// The state that set.seed(seed, kind = "L'Ecuyer-CMRG") leaves.
LecuyerState lecuyerSeeded(std::int32_t seed);

// The next unif_rand() the R host returns under this kind; advances state.
// Always strictly inside (0, 1).
double lecuyerUniform(LecuyerState &state);

// The start of the next stream, 2^127 steps further on: what
// parallel::nextRNGStream returns for this state.
LecuyerState lecuyerNextStream(const LecuyerState &state);

// The start of the next substream, 2^76 steps further on: what
// parallel::nextRNGSubStream returns for this state.
LecuyerState lecuyerNextSubstream(const LecuyerState &state);

// The state `steps` draws of lecuyerUniform further on, reached by raising
// the one-step matrices to that power: a part of a long run of draws can
// start where the draws before it would leave the stream.
LecuyerState lecuyerAdvanced(const LecuyerState &state, std::uint64_t steps);

// Whether the R host accepts this state when it reads .Random.seed: the
// first component's values below 4294967087 and not all zero, the second's
// below 4294944443. (The R host does not refuse an all-zero second
// component, and neither does this.) On any other state the R host throws
// the state away and seeds afresh from the clock.
bool lecuyerStateValid(const LecuyerState &state);

}  // namespace thornbeck::rcompat

#endif
