// The model file's leaf-case section: a regression forest trained with
// --quantiles keeps every tree's training cases per leaf and the training
// responses, for quantile prediction. A file that has it is version 3,
// with this as one of the optional sections (see docs/model-format.md). A
// model that needs nothing of version 3 is written as version 2, byte for
// byte as before.
#ifndef THORNBECK_CLI_MODEL_LEAF_CASES_H
#define THORNBECK_CLI_MODEL_LEAF_CASES_H

#include <cstdint>
#include <string>
#include <string_view>

#include "model_file.h"

namespace thornbeck::cli {

bool hasLeafCases(const Model &m);

// The section's decoded bytes: the nCase training responses (f64), then
// the entries (u32) as four byte planes.
std::string encodeLeafCases(const Model &m);

// The most bytes the section may decode to for the model whose head and
// trees are read: nCase responses, and per tree at most its draws plus one
// entry per node.
std::uint64_t leafCaseSectionBound(const Model &m);

// Reads the section into m; throws InputError (through `corrupt`) when its
// size does not fit nCase and whole entries.
void decodeLeafCases(std::string_view bytes, Model &m, const std::string &source);

// The leaf cases fit the trees (by the library's checker) and the
// responses are finite; throws InputError naming the fault.
void checkLeafCases(const Model &m, const std::string &source);

}  // namespace thornbeck::cli

#endif
