// The library's own time for the work bench/cli_overhead.sh asks of the
// command-line program: regRF with the program's default settings for a
// numeric target (a third of the variables tried, nodes of 5, node capacity
// 2n + 1, the seed given) on the same CSV file, then regForest on the same
// rows with that forest. The file is read outside the timed part.
//
//   bench_cli_reference DATA.csv TREES SEED
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "thornbeck.h"
#include "thornbeck_host.h"

namespace {

// The steady clock does not jump when the system time is adjusted, so a difference is real elapsed
// time.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA.csv TREES SEED (numeric columns, the last one the target)\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1]);
    std::string line;
    std::getline(in, line);
    // The header alone fixes the width: a,b,y has two commas, hence three columns, two of them
    // variables.
    int columns = 1;
    for (char c : line) columns += c == ',';
    int nVar = columns - 1;
    std::vector<double> x, y;
    while (std::getline(in, line)) {
        const char *p = line.c_str();
        // Each line adds exactly nVar values to x and one to y, whatever it holds, so the two stay
        // in step. An empty field reads as 0: 1,,3 gives 1, 0 and 3. At the end of the line p
        // stays on the terminator.
        for (int j = 0; j < columns; ++j) {
            char *end = nullptr;
            const double v = std::strtod(p, &end);
            (j < nVar ? x : y).push_back(v);
            p = *end == ',' ? end + 1 : end;
        }
    }
    int nCase = static_cast<int>(y.size()), ntree = std::atoi(argv[2]);
    // Cases come first in dims here, while classRF in bench/classification_training.cpp is given
    // variables first. The lower bound on nVarTry matters for fewer than three variables, where
    // nVar / 3 is 0.
    int dims[2] = {nCase, nVar}, sampleSize = nCase, minNodeSize = 5, maxNodes = 2 * nCase + 1,
        nVarTry = std::max(1, nVar / 3), impOptions[3] = {0, 0, 1}, maxLevels = 1, trace = 0, doProx = 0,
        oobProx = 0, bias = 0, keep[3] = {1, 0, 0}, replace = 1, hasTest = 0, nTest = 0, testLabelled = 0,
        cond = 0, keptInBag = 0, lastGroup = 0, mask = 0;
    std::vector<int> levelCount(nVar, 1);
    // Widened before multiplying: a million rows and 2000 trees need about 4 billion slots, more
    // than an int can hold.
    const std::size_t slots = static_cast<std::size_t>(maxNodes) * ntree;
    std::vector<double> oobPred(nCase), importance(nVar), importanceSD(nVar), nodeValue(slots), splitPoint(slots),
        oobMse(ntree), nodeSumSq(slots), splitGain(slots), testMse(ntree);
    std::vector<int> nodeCount(ntree), nodeState(slots), left(slots), right(slots), splitVar(slots), oobCount(nCase);
    double local = 0, prox = 0, xTest = 0, yTest = 0, testPred = 0, proxTest = 0, biasCoef[2] = {0, 0}, lastX = 0;
    hostSetSeed(std::atoi(argv[3]));
    // The arrays are allocated and filled before the clock starts, so the time covers the library
    // call and not their setup.
    auto start = std::chrono::steady_clock::now();
    hostBeginCall();
    regRF(x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry, impOptions,
          levelCount.data(), &maxLevels, &trace, &doProx, &oobProx, &bias, oobPred.data(), importance.data(), &local,
          importanceSD.data(), &prox, nodeCount.data(), nodeState.data(), left.data(), right.data(), nodeValue.data(),
          splitVar.data(), splitPoint.data(), oobMse.data(), keep, &replace, &hasTest, &xTest, &nTest, &yTest,
          &testLabelled, &testPred, &proxTest, testMse.data(), biasCoef, oobCount.data(), &keptInBag,
          nodeSumSq.data(), splitGain.data(), &cond, &lastGroup, &lastX, &mask);
    hostEndCall();
    const double trainSeconds = seconds(start);

    std::vector<double> yPred(nCase, 0.0);
    std::vector<int> terminal(nCase);
    // Arguments for features not in use share these two variables.
    int no = 0;
    double unused = 0.0;
    start = std::chrono::steady_clock::now();
    hostBeginCall();
    // The tree arrays go in just as regRF left them, so maxNodes and ntree must still have the
    // values used in training.
    regForest(x.data(), yPred.data(), &nVar, &nCase, &ntree, left.data(), right.data(), nodeState.data(), &maxNodes,
              splitPoint.data(), nodeValue.data(), splitVar.data(), nodeCount.data(), levelCount.data(), &maxLevels,
              &no, &unused, &no, &unused, &no, terminal.data());
    hostEndCall();
    const double predictSeconds = seconds(start);
    // For example, 10,000 rows through 500 trees in 0.5 s make 10 million case-trees per second.
    std::printf("library alone: regRF %d trees on %d rows %.3f s; regForest %.3f s (%.2f million case-trees/s)\n",
                ntree, nCase, trainSeconds, predictSeconds,
                static_cast<double>(nCase) * ntree / predictSeconds / 1e6);
    return 0;
}
