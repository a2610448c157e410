// The program against the library: train and predict through bin/thornbeck
// and through classRF/regRF/classForest/regForest called here with arrays
// built independently from the same CSV file and the same seed; the forests,
// error trajectories, importances, proximities and predictions must agree
// exactly.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model_file.h"
#include "thornbeck.h"
#include "thornbeck_host.h"

// POSIX leaves the declaration of environ to the program. It has to stand at global scope, outside
// the namespaces below, to name the C library's variable.
extern char **environ;

namespace thornbeck::cli {
namespace {

const std::string kSource = THORNBECK_SOURCE_DIR;

// status is the exit status, or -1 when the program could not be started or did not exit normally,
// for example when a signal ended it.
struct CliRun {
    int status = -1;
    std::string out, err;
};

// Reads in binary, since the tests compare model files byte for byte. A file that cannot be opened
// reads as an empty string, so two absent files would compare equal; callers check the exit status
// before they compare.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a temporary directory of its own, which holds the models, tables and captured
// output and is removed afterwards.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "thornbeck-cli-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string. A fatal
        // failure here keeps the test body from running without a directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup cannot turn a
        // passing test into a failing one.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs the program once and waits for it. Both output streams go to files and not to pipes, so
    // a run with a lot of output cannot block on a reader that is still waiting for the other
    // stream.
    CliRun cli(std::vector<std::string> args) const {
        // args is a copy owned by this function, so the pointers collected in argv stay valid
        // until the spawn. They must be taken after this insertion, which can move the strings.
        args.insert(args.begin(), THORNBECK_CLI_BINARY);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = path("stdout"), err = path("stderr");
        // Every run in a test uses the same two files. O_TRUNC drops what the run before wrote,
        // whose text has already been copied into its CliRun.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        CliRun run;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            // The files are complete once the program has ended, so the wait has to come before
            // they are read below.
            waitpid(pid, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        run.out = slurp(out);
        run.err = slurp(err);
        return run;
    }

    std::string dir_;
};

// A small CSV parser of its own for the test: numbers, and labels that may be
// quoted but hold no commas.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // std::stod throws on text that does not begin with a number, so asking for a column of labels
    // ends the test with an exception. Trailing characters after a number would go unnoticed.
    std::vector<double> numbers(std::size_t col) const {
        std::vector<double> v;
        for (const auto &r : rows) v.push_back(std::stod(r[col]));
        return v;
    }
};

// The first line that is not empty becomes the header and the others become rows. Cells stay as
// text, so that tests can compare the digits as printed as well as the values.
Table readTable(const std::string &text) {
    Table t;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        std::string cell;
        // A blank field at the end of a line yields no cell: 1, gives one cell and not two. Code
        // that indexes the last column must not be used on such files.
        while (std::getline(cellStream, cell, ',')) {
            // Drops the first and last characters of a quoted cell. Doubled quotes inside it are
            // kept as they are.
            if (cell.size() >= 2 && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
            cells.push_back(cell);
        }
        if (first) t.header = cells;
        else t.rows.push_back(cells);
        first = false;
    }
    return t;
}

// Predictor matrix, nVar x nCase, of the first nVar columns.
std::vector<double> matrixOf(const Table &t, int nVar) {
    // Values are appended case by case, so variable m of case n is at m + n * nVar, the layout
    // that both trainers and the predictors take.
    std::vector<double> x;
    for (const auto &r : t.rows)
        for (int m = 0; m < nVar; ++m) x.push_back(std::stod(r[m]));
    return x;
}

TEST_F(EndToEnd, ClassificationMatchesTheLibrary) {
    const std::string data = kSource + "/data/iris.csv";
    // Every option here has its counterpart in the variables below: 20 trees, 2 variables tried,
    // seed 11 and 301 node slots. The single stream matters most, since the library call takes all
    // its draws from one seeded generator.
    const CliRun train = cli({"train", data, "--target", "Species", "--model", path("iris.model"), "--trees", "20",
                           "--mtry", "2", "--seed", "11", "--node-capacity", "301", "--importance", "--proximity",
                           path("prox.csv"), "--quiet", "--single-stream"});
    ASSERT_EQ(train.status, 0) << train.err;
    const Model model = readModelFile(path("iris.model"));

    const Table t = readTable(slurp(data));
    int nVar = 4, nCase = static_cast<int>(t.rows.size()), nClass = 3, ntree = 20, maxNodes = 301;
    std::vector<double> x = matrixOf(t, nVar);
    // Class numbers follow the alphabetical order of the labels. The program must number them the
    // same way, or nodeClass and the vote columns would disagree.
    std::map<std::string, int> classOf{{"setosa", 1}, {"versicolor", 2}, {"virginica", 3}};
    std::vector<int> label;
    for (const auto &r : t.rows) label.push_back(classOf.at(r[4]));
    // classRF takes the number of variables first and the number of cases second; regRF, in the
    // next test, takes them the other way round. Each tree draws as many cases as there are rows.
    int dims[2] = {nVar, nCase}, levelCount[4] = {1, 1, 1, 1}, maxLevels = 1, sampleSize = nCase, stratum = 0;
    int options[11] = {0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0};
    int nVarTry = 2, useWeights = 0, minNodeSize = 1, hasTest = 0, nTest = 0, testLabelled = 0, cond = 0;
    double classWeight[3] = {1, 1, 1}, cutoff[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    // Each tree gets maxNodes slots whatever its real size, and childPair two per slot. The votes
    // hold nClass values per case.
    std::vector<int> oobClass(nCase), oobVotes(nClass * nCase), nodeCount(ntree), nodeState(maxNodes * ntree),
        splitVar(maxNodes * ntree), childPair(2 * maxNodes * ntree), nodeClass(maxNodes * ntree);
    // importance has nClass + 2 columns of nVar values and importanceSD nClass + 1. oobError holds
    // nClass + 1 rates per tree.
    std::vector<double> proximity(nCase * nCase), importance(nVar * (nClass + 2)), importanceSD(nVar * (nClass + 1)),
        splitPoint(maxNodes * ntree), oobError((nClass + 1) * ntree), splitGain(maxNodes * ntree);
    // Single values are enough for the outputs of the parts that are not asked for here, such as
    // the test set. Switching one of those parts on would need arrays of full size.
    double local = 0, xTest = 0, testVotes = 0, proxTest = 0, testError = 0, lastX = 0;
    int testLabel = 0, testClass = 0, keptInBag = 0, lastGroup = 0, mask = 0;
    // The same seed as the train command. Another draw between this line and the call would shift
    // the whole forest.
    hostSetSeed(11);
    hostBeginCall();
    classRF(x.data(), dims, label.data(), &nClass, levelCount, &maxLevels, &sampleSize, &stratum, options, &ntree,
            &nVarTry, &useWeights, classWeight, cutoff, &minNodeSize, oobClass.data(), oobVotes.data(),
            proximity.data(), importance.data(), importanceSD.data(), &local, &maxNodes, nodeCount.data(),
            nodeState.data(), splitVar.data(), childPair.data(), nodeClass.data(), splitPoint.data(),
            oobError.data(), &hasTest, &xTest, &testLabel, &nTest, &testVotes, &testClass, &testLabelled,
            &proxTest, &testError, &keptInBag, splitGain.data(), &cond, &lastGroup, &lastX, &mask);
    hostEndCall();

    const ForestArrays &f = model.forest;
    // Asserted before the loop, which takes its bounds and its step through the compact arrays
    // from these counts.
    ASSERT_EQ(f.nodeCount, nodeCount);
    std::size_t mine = 0;  // the model's trees are compact
    for (int tree = 0; tree < ntree; ++tree)
        for (int k = 0; k < nodeCount[tree]; ++k, ++mine) {
            // The library's arrays leave unused slots after each tree. The first node of the
            // second tree is at 301 there, but at nodeCount[0] in the model.
            const std::size_t lib = static_cast<std::size_t>(tree) * maxNodes + k;
            ASSERT_EQ(f.nodeState[mine], nodeState[lib]) << tree << "," << k;
            ASSERT_EQ(f.nodeClass[mine], nodeClass[lib]);
            // A terminal node has no split, so its variable, point and children are not compared.
            if (nodeState[lib] == -1) continue;
            ASSERT_EQ(f.splitVar[mine], splitVar[lib]);
            ASSERT_EQ(f.splitPoint[mine], splitPoint[lib]);
            ASSERT_EQ(f.childPair[2 * mine], childPair[2 * lib]);
            ASSERT_EQ(f.childPair[2 * mine + 1], childPair[2 * lib + 1]);
        }
    // Exact equality of doubles is intended: the same operations in the same order must give the
    // same bits.
    EXPECT_EQ(model.oobError, oobError);
    EXPECT_EQ(model.importance, importance);
    EXPECT_EQ(model.importanceSD, importanceSD);
    // The proximity file holds the same matrix, row by row.
    const Table prox = readTable(slurp(path("prox.csv")));
    ASSERT_EQ(prox.rows.size(), static_cast<std::size_t>(nCase));
    // Column 0 holds the row label, hence j + 1. Asserting inside the loop stops at the first
    // difference and does not report one for each pair.
    for (int i = 0; i < nCase; ++i)
        for (int j = 0; j < nCase; ++j) ASSERT_EQ(std::stod(prox.rows[i][j + 1]), proximity[i + j * nCase]);

    // Prediction: the program draws its tie-breaks from the model's seed.
    const CliRun predict = cli({"predict", "--model", path("iris.model"), data, "--votes"});
    ASSERT_EQ(predict.status, 0) << predict.err;
    const Table out = readTable(predict.out);
    ASSERT_EQ(out.header, (std::vector<std::string>{"row", "prediction", "votes.setosa", "votes.versicolor",
                                                     "votes.virginica"}));
    std::vector<double> votes(nClass * nCase);
    std::vector<int> treeClass(nCase), predClass(nCase), terminal(nCase);
    int no = 0;
    // Prediction draws to break ties between classes, so the generator is set back to the model's
    // seed; training has moved it on.
    hostSetSeed(11);
    hostBeginCall();
    classForest(&nVar, &nCase, &nClass, &maxLevels, &maxNodes, &ntree, x.data(), splitPoint.data(), nullptr, cutoff,
                votes.data(), childPair.data(), nodeState.data(), levelCount, nodeClass.data(), treeClass.data(),
                predClass.data(), splitVar.data(), terminal.data(), nodeCount.data(), &no, &no, nullptr, &no);
    hostEndCall();
    // Classes count from 1, so the first name is a filler.
    const char *names[] = {"", "setosa", "versicolor", "virginica"};
    for (int n = 0; n < nCase; ++n) {
        EXPECT_EQ(out.rows[n][1], names[predClass[n]]) << "row " << n + 1;
        // classForest returns vote counts and the program prints shares, hence the division by the
        // number of trees. The printed text must read back to the same double.
        for (int c = 0; c < nClass; ++c) EXPECT_EQ(std::stod(out.rows[n][2 + c]), votes[c + n * nClass] / ntree);
    }
}

TEST_F(EndToEnd, RegressionMatchesTheLibrary) {
    const std::string data = kSource + "/data/friedman1.csv";
    const CliRun train = cli({"train", data, "--target", "y", "--model", path("f.model"), "--trees", "15", "--mtry",
                           "3", "--min-node-size", "5", "--node-capacity", "601", "--seed", "5", "--importance",
                           "--quiet", "--single-stream"});
    ASSERT_EQ(train.status, 0) << train.err;
    const Model model = readModelFile(path("f.model"));

    const Table t = readTable(slurp(data));
    int nVar = 10, nCase = static_cast<int>(t.rows.size()), ntree = 15, maxNodes = 601;
    std::vector<double> x = matrixOf(t, nVar), y = t.numbers(10);
    // Here the number of cases comes first, the reverse of classRF. Swapping the two would make
    // the library read x with the wrong shape.
    int dims[2] = {nCase, nVar}, sampleSize = nCase, minNodeSize = 5, nVarTry = 3, impOptions[3] = {1, 0, 1};
    std::vector<int> levelCount(nVar, 1);
    int maxLevels = 1, trace = 0, doProx = 0, oobProx = 0, bias = 0, keep[3] = {1, 0, 0}, replace = 1, hasTest = 0,
        nTest = 0, testLabelled = 0, cond = 0, keptInBag = 0, lastGroup = 0, mask = 0;
    // importance has two columns of nVar values. The node arrays are again maxNodes slots per
    // tree, while oobMse has one value per tree.
    std::vector<double> oobPred(nCase), importance(2 * nVar), importanceSD(nVar), nodeValue(maxNodes * ntree),
        splitPoint(maxNodes * ntree), oobMse(ntree), nodeSumSq(maxNodes * ntree), splitGain(maxNodes * ntree),
        testMse(ntree);
    std::vector<int> nodeCount(ntree), nodeState(maxNodes * ntree), left(maxNodes * ntree), right(maxNodes * ntree),
        splitVar(maxNodes * ntree), oobCount(nCase);
    double local = 0, prox = 0, xTest = 0, yTest = 0, testPred = 0, proxTest = 0, biasCoef[2] = {0, 0}, lastX = 0;
    // Matches --seed 5, again with one stream, so that the program and this call draw the same
    // bags and candidates.
    hostSetSeed(5);
    hostBeginCall();
    regRF(x.data(), y.data(), dims, &sampleSize, &minNodeSize, &maxNodes, &ntree, &nVarTry, impOptions,
          levelCount.data(), &maxLevels, &trace, &doProx, &oobProx, &bias, oobPred.data(), importance.data(), &local,
          importanceSD.data(), &prox, nodeCount.data(), nodeState.data(), left.data(), right.data(),
          nodeValue.data(), splitVar.data(), splitPoint.data(), oobMse.data(), keep, &replace, &hasTest, &xTest,
          &nTest, &yTest, &testLabelled, &testPred, &proxTest, testMse.data(), biasCoef, oobCount.data(),
          &keptInBag, nodeSumSq.data(), splitGain.data(), &cond, &lastGroup, &lastX, &mask);
    hostEndCall();

    const ForestArrays &f = model.forest;
    ASSERT_EQ(f.nodeCount, nodeCount);
    std::size_t mine = 0;  // the model's trees are compact
    for (int tree = 0; tree < ntree; ++tree)
        for (int k = 0; k < nodeCount[tree]; ++k, ++mine) {
            const std::size_t lib = static_cast<std::size_t>(tree) * maxNodes + k;
            ASSERT_EQ(f.nodeState[mine], nodeState[lib]);
            // The value and the sum of squares are compared for terminal nodes too, so they come
            // before the jump over the split fields.
            ASSERT_EQ(f.nodeValue[mine], nodeValue[lib]);
            ASSERT_EQ(f.nodeSumSq[mine], nodeSumSq[lib]);
            if (nodeState[lib] == -1) continue;
            ASSERT_EQ(f.splitVar[mine], splitVar[lib]);
            ASSERT_EQ(f.splitPoint[mine], splitPoint[lib]);
            // Regression trees keep left and right children in two arrays, where classification
            // keeps them as pairs in one.
            ASSERT_EQ(f.leftChild[mine], left[lib]);
            ASSERT_EQ(f.rightChild[mine], right[lib]);
        }
    EXPECT_EQ(model.oobError, oobMse);
    EXPECT_EQ(model.importance, importance);
    EXPECT_EQ(model.importanceSD, importanceSD);

    const CliRun predict = cli({"predict", "--model", path("f.model"), data, "--out", path("pred.csv"), "--per-tree"});
    ASSERT_EQ(predict.status, 0) << predict.err;
    const Table out = readTable(slurp(path("pred.csv")));
    std::vector<double> yPred(nCase), perTree(nCase * ntree);
    std::vector<int> terminal(nCase);
    int yes = 1, no = 0;
    // No seed is set before this call, unlike the classification test: a regression prediction is
    // a mean over the trees and has no class ties to break.
    hostBeginCall();
    regForest(x.data(), yPred.data(), &nVar, &nCase, &ntree, left.data(), right.data(), nodeState.data(), &maxNodes,
              splitPoint.data(), nodeValue.data(), splitVar.data(), nodeCount.data(), levelCount.data(), &maxLevels,
              &yes, perTree.data(), &no, nullptr, &no, terminal.data());
    hostEndCall();
    ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(nCase));
    for (int n = 0; n < nCase; ++n) {
        // Printed in the shortest form that reads back exactly.
        EXPECT_EQ(std::stod(out.rows[n][1]), yPred[n]);
        // After the row label and the prediction comes one column per tree. The library stores the
        // same values tree by tree, nCase at a time, hence n + tree * nCase.
        for (int tree = 0; tree < ntree; ++tree) EXPECT_EQ(std::stod(out.rows[n][2 + tree]), perTree[n + tree * nCase]);
    }
}

// Trains the same forest with and without --quantiles, in both ways of growing, and then compares
// the program's quantiles with those the library computes from the arrays in the model file.
TEST_F(EndToEnd, QuantilesComeFromTheModelsLeafCasesAndChangeNoTree) {
    const std::string data = kSource + "/data/friedman1.csv";
    for (const char *growth : {"--single-stream", "--block-trees"}) {
        SCOPED_TRACE(growth);
        std::vector<std::string> args = {"train", data, "--target", "y", "--trees", "12", "--seed", "9", "--quiet",
                                         growth};
        // --block-trees takes a value and --single-stream takes none. Blocks of 5 split the 12
        // trees into 5, 5 and 2, so a short last block is covered as well.
        if (std::string(growth) == "--block-trees") args.push_back("5");
        std::vector<std::string> plainArgs = args, keptArgs = args;
        plainArgs.insert(plainArgs.end(), {"--model", path("plain.model")});
        keptArgs.insert(keptArgs.end(), {"--model", path("kept.model"), "--quantiles"});
        ASSERT_EQ(cli(plainArgs).status, 0);
        const CliRun train = cli(keptArgs);
        ASSERT_EQ(train.status, 0) << train.err;
        const Model plain = readModelFile(path("plain.model"));
        Model kept = readModelFile(path("kept.model"));
        // A plain regression model is written as version 2. The response and leaf cases needed for
        // quantiles raise it to version 3.
        EXPECT_EQ(plain.fileVersion, 2u);
        EXPECT_EQ(kept.fileVersion, 3u);
        // Equal trees and errors show that keeping the leaf cases shifts none of the draws that
        // grow the forest.
        EXPECT_EQ(kept.forest.nodeCount, plain.forest.nodeCount);
        EXPECT_EQ(kept.forest.splitPoint, plain.forest.splitPoint);
        EXPECT_EQ(kept.forest.nodeValue, plain.forest.nodeValue);
        EXPECT_EQ(kept.oobError, plain.oobError);
        const Table t = readTable(slurp(data));
        EXPECT_EQ(kept.trainingResponse, t.numbers(10));
        EXPECT_EQ(kept.leafCases.size(), t.rows.size() * 12);  // one entry per draw

        const CliRun predict = cli({"predict", "--model", path("kept.model"), data, "--out", path("q.csv"),
                                    "--quantiles", "0,0.25,0.5,1"});
        ASSERT_EQ(predict.status, 0) << predict.err;
        const Table out = readTable(slurp(path("q.csv")));
        EXPECT_EQ(out.header, (std::vector<std::string>{"row", "prediction", "quantile.0", "quantile.0.25",
                                                       "quantile.0.5", "quantile.1"}));
        int nVar = 10, nCase = static_cast<int>(t.rows.size()), ntree = 12, maxLevels = 1;
        // nValues is 0 because just quantiles are asked for, so the two arrays belonging to it are
        // the one-element none.
        int nTrain = nCase, nEntries = static_cast<int>(kept.leafCases.size()), oob = 0, nProbs = 4, nValues = 0;
        int threads = 1, status = -1;
        // quantiles is filled one probability after the other, nCase values each, so probability j
        // of case n is at n + j * nCase.
        std::vector<double> x = matrixOf(t, nVar), probs = {0, 0.25, 0.5, 1}, quantiles(4 * nCase), none(1),
                            mean(nCase);
        std::vector<int> levelCount(nVar, 1), used(nCase);
        ForestArrays &f = kept.forest;
        hostBeginCall();
        thornbeck_regQuantiles(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, f.nodeCount.data(),
                               f.nodeState.data(), f.leftChild.data(), f.rightChild.data(), f.splitVar.data(),
                               f.splitPoint.data(), f.nodeValue.data(), &nTrain, kept.trainingResponse.data(),
                               reinterpret_cast<int *>(kept.leafCases.data()), &nEntries, &oob, &nProbs,
                               probs.data(), quantiles.data(), &nValues, none.data(), none.data(), mean.data(),
                               used.data(), &threads, &status);
        hostEndCall();
        ASSERT_EQ(status, 0);
        ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(nCase));
        for (int n = 0; n < nCase; ++n) {
            for (int j = 0; j < 4; ++j) EXPECT_EQ(std::stod(out.rows[n][2 + j]), quantiles[n + j * nCase]);
            // The probabilities are 0, 0.25, 0.5 and 1, so these two lines check that minimum,
            // median and maximum of each row are in order.
            EXPECT_LE(quantiles[n], quantiles[n + 2 * nCase]);
            EXPECT_LE(quantiles[n + 2 * nCase], quantiles[n + 3 * nCase]);
            // The mean that comes with the quantiles and the forest's prediction are the same
            // quantity added up in different ways, so they agree up to rounding and are compared
            // with a relative tolerance.
            EXPECT_NEAR(mean[n], std::stod(out.rows[n][1]), 1e-12 * (1 + std::fabs(mean[n])));
        }
    }
}

TEST_F(EndToEnd, UnsupervisedProximityMatchesTheLibrary) {
    const std::string data = kSource + "/data/iris.csv";
    const CliRun train = cli({"train", data, "--exclude", "Species", "--model", path("u.model"), "--trees", "10",
                           "--mtry", "2", "--seed", "3", "--node-capacity", "601", "--proximity", path("p.csv"),
                           "--quiet", "--single-stream"});
    ASSERT_EQ(train.status, 0) << train.err;
    EXPECT_EQ(readModelFile(path("u.model")).kind, ForestKind::Unsupervised);

    const Table t = readTable(slurp(data));
    // Each real case gets a synthetic partner, so 150 rows become 300 cases in two classes. The
    // 601 slots are 2 * 300 + 1, the same as --node-capacity above.
    int nVar = 4, nReal = static_cast<int>(t.rows.size()), nCase = 2 * nReal, nClass = 2, ntree = 10, maxNodes = 601;
    std::vector<double> x = matrixOf(t, nVar);
    // The synthetic half starts as the R package starts it: the real cases,
    // each numeric value nudged up, x + |x| 2^-52 + 2^-1074.
    for (int n = 0; n < nReal; ++n)
        for (int m = 0; m < nVar; ++m) {
            const double v = x[m + n * nVar];
            // The relative step moves 1 to the next double above it, but does nothing for 0; there
            // the smallest subnormal makes the difference. Without the same start the trees could
            // not be expected to match exactly.
            x.push_back((v + std::fabs(v) * 0x1p-52) + 0x1p-1074);
        }
    std::vector<int> label(nCase, 1);
    // Real cases are class 1 and synthetic ones class 2. The split at nReal must match the order
    // in which x was filled.
    std::fill(label.begin() + nReal, label.end(), 2);
    // dims counts the real cases alone, although x, label and the sample size cover both halves.
    int dims[2] = {nVar, nReal}, levelCount[4] = {1, 1, 1, 1}, maxLevels = 1, sampleSize = nCase, stratum = 0;
    int options[11] = {1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0};
    int nVarTry = 2, useWeights = 0, minNodeSize = 1, hasTest = 0, nTest = 0, testLabelled = 0, cond = 0;
    double classWeight[2] = {1, 1}, cutoff[2] = {0.5, 0.5};
    std::vector<int> oobClass(nCase), oobVotes(nClass * nCase), nodeCount(ntree), nodeState(maxNodes * ntree),
        splitVar(maxNodes * ntree), childPair(2 * maxNodes * ntree), nodeClass(maxNodes * ntree);
    // Proximities are kept between real cases only, so the matrix is nReal by nReal and not nCase
    // by nCase.
    std::vector<double> proximity(nReal * nReal), importance(nVar), splitPoint(maxNodes * ntree),
        oobError((nClass + 1) * ntree), splitGain(maxNodes * ntree);
    double sd = 0, local = 0, xTest = 0, testVotes = 0, proxTest = 0, testError = 0, lastX = 0;
    int testLabel = 0, testClass = 0, keptInBag = 0, lastGroup = 0, mask = 0;
    hostSetSeed(3);
    hostBeginCall();
    classRF(x.data(), dims, label.data(), &nClass, levelCount, &maxLevels, &sampleSize, &stratum, options, &ntree,
            &nVarTry, &useWeights, classWeight, cutoff, &minNodeSize, oobClass.data(), oobVotes.data(),
            proximity.data(), importance.data(), &sd, &local, &maxNodes, nodeCount.data(), nodeState.data(),
            splitVar.data(), childPair.data(), nodeClass.data(), splitPoint.data(), oobError.data(), &hasTest,
            &xTest, &testLabel, &nTest, &testVotes, &testClass, &testLabelled, &proxTest, &testError, &keptInBag,
            splitGain.data(), &cond, &lastGroup, &lastX, &mask);
    hostEndCall();
    const Table prox = readTable(slurp(path("p.csv")));
    ASSERT_EQ(prox.rows.size(), static_cast<std::size_t>(nReal));
    for (int i = 0; i < nReal; ++i)
        for (int j = 0; j < nReal; ++j) ASSERT_EQ(std::stod(prox.rows[i][j + 1]), proximity[i + j * nReal]);
}

// --proximity-top K writes each row's K largest proximities: those of the
// row of the full matrix that --proximity writes, as written there.
TEST_F(EndToEnd, TopProximitiesAreTheLargestOfEachRowOfTheFullMatrix) {
    // Trains twice with the same options, once writing the full matrix and once the four largest
    // per row, and rebuilds the short table from the full one.
    const std::string data = kSource + "/data/iris.csv";
    struct Case {
        std::vector<std::string> extra;
        const char *name;
    };
    const Case cases[] = {{{"--target", "Species"}, "classification"},
                          {{"--target", "Species", "--oob-proximity"}, "out-of-bag pairs"},
                          {{"--target", "Sepal.Length", "--single-stream"}, "regression, one stream"},
                          {{"--exclude", "Species", "--oob-proximity", "--threads", "3"}, "unsupervised"}};
    for (const Case &c : cases) {
        // The seed and tree count are shared, so both runs grow the same forest and their
        // proximities can be compared.
        std::vector<std::string> common{"train", data, "--trees", "30", "--seed", "8", "--quiet"};
        common.insert(common.end(), c.extra.begin(), c.extra.end());
        std::vector<std::string> full = common, top = common;
        full.insert(full.end(), {"--model", path("full.model"), "--proximity", path("full.csv")});
        top.insert(top.end(), {"--model", path("top.model"), "--proximity", path("top.csv"), "--proximity-top", "4"});
        const CliRun a = cli(full), b = cli(top);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        const Table matrix = readTable(slurp(path("full.csv")));
        const Table largest = readTable(slurp(path("top.csv")));
        ASSERT_EQ(largest.header, (std::vector<std::string>{"row", "neighbour", "proximity"}));
        std::vector<std::string> expected, got;
        const std::size_t n = matrix.rows.size();
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::pair<double, std::size_t>> row;
            for (std::size_t j = 0; j < n; ++j) {
                const double v = std::stod(matrix.rows[i][j + 1]);
                // A case is not its own neighbour, and pairs that never met in a leaf are left
                // out. The number parsed here serves for the ordering alone.
                if (j != i && v > 0) row.emplace_back(v, j);
            }
            // Larger proximities come first, and equal ones go by the lower row number. Ties are
            // common, since proximities are shares of 30 trees, and without this second key the
            // expected rows would be undetermined.
            std::sort(row.begin(), row.end(), [](const auto &l, const auto &r) {
                return l.first != r.first ? l.first > r.first : l.second < r.second;
            });
            // A row with fewer than four positive proximities contributes fewer lines. The text of
            // the full matrix is copied over, so the two files must also agree in their printed
            // digits.
            for (std::size_t s = 0; s < row.size() && s < 4; ++s)
                expected.push_back(std::to_string(i + 1) + "," + std::to_string(row[s].second + 1) + "," +
                                   matrix.rows[i][row[s].second + 1]);
        }
        for (const auto &r : largest.rows) got.push_back(r[0] + "," + r[1] + "," + r[2]);
        EXPECT_EQ(got, expected) << c.name;
    }
}

TEST_F(EndToEnd, NodeCapacityBeyondAnyTreeIsLowered) {
    // 150 rows: no tree has more than 299 nodes, and 301 slots let the grower
    // examine every one; a larger capacity must give the same file.
    const std::string data = kSource + "/data/iris.csv";
    for (const char *target : {"Species", "Sepal.Length"}) {
        std::vector<std::string> models;
        // 301 is 2 * 150 + 1. The other capacity, taken literally, would ask for billions of slots
        // per tree, so the run succeeds only if the program lowers it.
        for (const char *capacity : {"301", "2000000001"}) {
            const std::string model = path(std::string(target) + capacity);
            const CliRun r = cli({"train", data, "--target", target, "--model", model, "--trees", "5", "--seed", "2",
                                  "--min-node-size", "1", "--node-capacity", capacity, "--quiet"});
            ASSERT_EQ(r.status, 0) << r.err;
            models.push_back(slurp(model));
        }
        // Whole files are compared, so whatever the model records about its capacity must be the
        // lowered value as well.
        EXPECT_EQ(models[0], models[1]) << target;
    }
}

// The default capacity holds every tree whatever the node size: it once
// was 2 drawn / (size - 4) + 1, and on friedman1 with a node size of 10 every
// tree stopped at exactly 101 nodes.
TEST_F(EndToEnd, DefaultNodeCapacityCutsNoTree) {
    const std::string data = kSource + "/data/friedman1.csv";
    for (const char *size : {"1", "5", "10", "40"}) {
        std::vector<std::string> models;
        // An empty string stands for leaving the option out, which puts the default to the test
        // against a capacity that no tree can reach.
        for (const char *capacity : {"", "2000000001"}) {
            const std::string model = path(std::string("capacity") + capacity + "-" + size);
            std::vector<std::string> args{"train", data, "--target", "y", "--model", model, "--trees", "8",
                                          "--seed", "4", "--min-node-size", size, "--quiet"};
            if (*capacity) args.insert(args.end(), {"--node-capacity", capacity});
            const CliRun r = cli(args);
            ASSERT_EQ(r.status, 0) << r.err;
            models.push_back(slurp(model));
        }
        EXPECT_EQ(models[0], models[1]) << "node size " << size;
    }
}

TEST_F(EndToEnd, SameSeedSameModelFile) {
    const std::string data = kSource + "/data/iris.csv";
    auto train = [&](const std::string &name, const std::string &seed) {
        const CliRun r = cli({"train", data, "--target", "Species", "--model", path(name), "--trees", "30", "--seed",
                           seed, "--quiet"});
        // This is an EXPECT because the lambda returns a string; ASSERT macros return without a
        // value and do not compile in such a function.
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(path(name));
    };
    const std::string a = train("a.model", "8"), b = train("b.model", "8"), c = train("c.model", "9");
    // Equality covers the whole file, so nothing in it may depend on the time or on the output
    // path, which differs between the two runs.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// Predicts the same rows from two files that differ in column order, in an extra column and in the
// presence of the target, and expects identical output.
TEST_F(EndToEnd, NewDataIsMatchedByColumnNameAndLevelLabel) {
    std::ofstream(path("train.csv")) << "colour,size,y\nred,1,a\nblue,2,b\nred,3,a\nblue,4,b\nred,5,a\nblue,6,b\n"
                                        "green,2,a\ngreen,5,b\n";
    // The same rows with the columns in another order, an extra column and
    // no target.
    std::ofstream(path("same.csv")) << "size,note,colour\n1,x,red\n2,x,blue\n3,x,red\n4,x,blue\n5,x,red\n6,x,blue\n"
                                       "2,x,green\n5,x,green\n";
    ASSERT_EQ(cli({"train", path("train.csv"), "--target", "y", "--model", path("m"), "--trees", "25", "--seed",
                   "4", "--quiet"})
                  .status,
              0);
    const CliRun show = cli({"show", "--model", path("m")});
    ASSERT_EQ(show.status, 0);
    // Levels are listed alphabetically, blue green red, and not in the order of the file, which
    // starts with red. Codes are therefore not tied to the order of the rows.
    EXPECT_NE(show.out.find("colour  categorical       3  blue green red"), std::string::npos) << show.out;
    // 25 trees grow in blocks of one tree by default.
    EXPECT_NE(show.out.find("Grown in 25 blocks of 1 tree on the streams of seed 4"), std::string::npos) << show.out;
    const CliRun first = cli({"predict", "--model", path("m"), path("train.csv"), "--votes", "--nodes"});
    const CliRun second = cli({"predict", "--model", path("m"), path("same.csv"), "--votes", "--nodes"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    // Votes and terminal nodes are printed too, so a column read in the wrong place would show
    // even where the predicted class happened to agree.
    EXPECT_EQ(first.out, second.out);
    // Only the first file has the column y, so it alone is scored. The second must produce no
    // message, neither for the absent target nor for the extra column.
    EXPECT_NE(first.err.find("Error rate against column \"y\""), std::string::npos);
    EXPECT_TRUE(second.err.empty()) << second.err;
}

// A categorical column of 45 levels, stumps only (node capacity 3): each
// tree's root splits on it, so a row's terminal node (2 or 3) says where
// the split sent its level. Levels of the training data go as the level
// set of the root says; a label the training data never had goes right
// under --unseen-levels right and to the daughter that held more in-bag
// cases under mode (the model's in-bag counts, read back here), and is
// refused under the default, error. The policy given to train is the
// model's; predict may override it.
TEST_F(EndToEnd, WideFactorsRouteUnseenLevelsAsTheModelSays) {
    std::ofstream train(path("train.csv"));
    train << "k,y\n";
    // 7 and 45 have no common factor, so the 450 rows go through all 45 levels ten times. The
    // response depends mainly on the level, which gives the root a clear split.
    for (int i = 0; i < 450; ++i) train << "k" << (i * 7) % 45 << "," << ((i * 7) % 45) % 6 + (i % 5) * 0.1 << "\n";
    train.close();
    // The unseen label is in row 2, between two known ones; the refusal below must name that row.
    std::ofstream(path("new.csv")) << "k\nk3\nnever\nk40\n";
    struct Case {
        const char *trained, *given;  // --unseen-levels of train, and of predict ("" none)
        const char *used;             // the policy that applies
    } cases[] = {{"right", "", "right"}, {"mode", "", "mode"}, {"error", "mode", "mode"}, {"mode", "right", "right"},
                 {"error", "", "error"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.trained) + " / " + c.given);
        ASSERT_EQ(cli({"train", path("train.csv"), "--target", "y", "--model", path("m"), "--trees", "8", "--seed",
                       "2", "--node-capacity", "3", "--unseen-levels", c.trained, "--quiet"})
                      .status,
                  0);
        std::vector<std::string> args{"predict", "--model", path("m"), path("new.csv"), "--nodes"};
        if (*c.given) args.insert(args.end(), {"--unseen-levels", c.given});
        const CliRun run = cli(args);
        // Under error the whole prediction is refused with status 2, and there are no nodes to
        // examine.
        if (std::string(c.used) == "error") {
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find("row 2, column \"k\": level \"never\" was not seen in training"),
                      std::string::npos)
                << run.err;
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        const Model m = readModelFile(path("m"));
        EXPECT_EQ(m.fileVersion, 3u);
        // One word count per tree, hence 8 entries.
        ASSERT_EQ(m.forest.levelSetWords.size(), 8u);
        ASSERT_EQ(m.forest.nodeInBag.size(), m.forest.nodes());
        const Table nodes = readTable(run.out);
        ASSERT_EQ(nodes.rows.size(), 3u);
        std::size_t start = 0;
        for (int t = 0; t < 8; ++t) {
            const int count = m.forest.nodeCount[t];
            ASSERT_EQ(count, 3);
            // 45 levels need 45 bits and so two 32-bit words. With three nodes per tree the root's
            // set is the only one.
            EXPECT_EQ(m.forest.levelSetWords[t], 2);
            // Level l (1-based) of the column is bit (l - 1) % 32 of word
            // (l - 1) / 32 of the root's set.
            const std::size_t offset = static_cast<std::size_t>(m.forest.splitPoint[start]);
            auto goesLeft = [&](int level) {
                // Each tree before this one used two words, so its sets begin at 2 * t, and the
                // split point is an offset from there. Level 40, for example, is bit 7 of the
                // second word. A set bit sends the level left.
                return ((m.forest.levelSets[2 * t + offset + (level - 1) / 32] >> ((level - 1) % 32)) & 1u) != 0;
            };
            const std::vector<std::string> &levels = m.columns[0].levels;
            for (const auto &[row, label] : {std::pair<std::size_t, const char *>{0, "k3"}, {2, "k40"}}) {
                // The code of a level is its position in the model's list, so the label is looked
                // up there and not derived from its digits: k3 need not be level 3 or 4.
                const auto at = std::find(levels.begin(), levels.end(), label);
                ASSERT_NE(at, levels.end());
                const int level = static_cast<int>(at - levels.begin()) + 1;
                // The first two columns are the row and the prediction, so tree t is in column 2 +
                // t. Node numbers are 1-based: 2 is the left daughter and 3 the right.
                EXPECT_EQ(nodes.rows[row][2 + t], goesLeft(level) ? "2" : "3") << "tree " << t + 1;
            }
            // The comparison is strict, so daughters with equally many in-bag cases send an unseen
            // level right.
            const bool leftHeldMore = m.forest.nodeInBag[start + 1] > m.forest.nodeInBag[start + 2];
            const bool toLeft = std::string(c.used) == "mode" && leftHeldMore;
            EXPECT_EQ(nodes.rows[1][2 + t], toLeft ? "2" : "3") << "tree " << t + 1;
            // nodeInBag and splitPoint are compact, so the next root follows directly after this
            // tree's nodes.
            start += static_cast<std::size_t>(count);
        }
    }
}

// Quantiles of a model with text columns of 40 and 300 labels, split by
// level sets: the program's are the library's from the model's arrays,
// routed with the sets, and unseen labels go as --unseen-levels says (an
// error by default).
TEST_F(EndToEnd, QuantilesOfWideFactorsRouteUnseenLevelsAsTheModelSays) {
    {
        std::ofstream train(path("train.csv"));
        train << "a,b,u,y\n";
        for (int i = 0; i < 900; ++i) {
            // 17 shares no factor with 40, nor 7 with 300, so the 900 rows contain every label of
            // both columns. The new rows can then be unseen only where that is intended.
            const int a = (i * 17) % 40, b = (i * 7) % 300;
            train << "a" << a << ",b" << b << "," << (i * 13) % 50 << "," << (a % 9) + (b % 11) * 0.5 + (i % 4) * 0.25
                  << "\n";
        }
        std::ofstream rows(path("new.csv"));
        rows << "a,b,u\n";
        // Column a is unseen in rows with i % 5 = 1 and column b in those with i % 7 = 2. At i =
        // 16 both are unseen at once.
        for (int i = 0; i < 40; ++i)
            rows << (i % 5 == 1 ? std::string("zz") : "a" + std::to_string((i * 3) % 40)) << ","
                 << (i % 7 == 2 ? std::string("never") : "b" + std::to_string((i * 29) % 300)) << "," << i % 50
                 << "\n";
    }
    const std::vector<std::string> probArgs = {"--quantiles", "0.1,0.5,0.9"};
    std::map<std::string, std::vector<double>> byPolicy;
    for (const char *policy : {"error", "right", "mode"}) {
        SCOPED_TRACE(policy);
        const CliRun train = cli({"train", path("train.csv"), "--target", "y", "--model", path("m"), "--trees", "10",
                                  "--block-trees", "4", "--seed", "5", "--quantiles", "--unseen-levels", policy,
                                  "--quiet"});
        ASSERT_EQ(train.status, 0) << train.err;
        std::vector<std::string> args = {"predict", "--model", path("m"), path("new.csv"), "--out", path("q.csv")};
        args.insert(args.end(), probArgs.begin(), probArgs.end());
        const CliRun predict = cli(args);
        if (std::string(policy) == "error") {
            EXPECT_EQ(predict.status, 2);
            EXPECT_NE(predict.err.find("level \"zz\" was not seen in training"), std::string::npos) << predict.err;
            // The refusal must come before any output file is created.
            EXPECT_FALSE(std::filesystem::exists(path("q.csv")));
            continue;
        }
        ASSERT_EQ(predict.status, 0) << predict.err;
        Model m = readModelFile(path("m"));
        ForestArrays &f = m.forest;
        long words = 0;
        for (int w : f.levelSetWords) words += w;
        // If no split used a level set, unseen labels would not be routed by one and the
        // comparisons below would prove nothing about it.
        ASSERT_GT(words, 0);
        // The new rows by the model's labels; unseen ones as the program codes them.
        const Table t = readTable(slurp(path("new.csv")));
        int nVar = 3, nCase = static_cast<int>(t.rows.size()), ntree = 10, maxLevels = m.maxLevels();
        std::vector<double> x;
        for (const auto &row : t.rows)
            for (int v = 0; v < nVar; ++v) {
                const std::vector<std::string> &levels = m.columns[v].levels;
                if (levels.empty()) {
                    x.push_back(std::stod(row[v]));
                    continue;
                }
                const auto at = std::find(levels.begin(), levels.end(), row[v]);
                // Known labels count from 1, which leaves 0 free as the code for a label that
                // training did not have.
                x.push_back(at == levels.end() ? 0.0 : static_cast<double>(at - levels.begin() + 1));
            }
        std::vector<int> levelCount = m.levelCounts();
        int nTrain = static_cast<int>(m.trainingResponse.size()), nEntries = static_cast<int>(m.leafCases.size());
        int oob = 0, nProbs = 3, nValues = 0, threads = 1, status = -1;
        // The policy that train recorded is passed on by hand, since the library function knows
        // the arrays and not the model file.
        int unseen = std::string(policy) == "mode" ? THORNBECK_UNSEEN_MODE : THORNBECK_UNSEEN_RIGHT;
        std::vector<double> probs = {0.1, 0.5, 0.9}, quantiles(3 * nCase), none(1), mean(nCase);
        std::vector<int> used(nCase);
        hostBeginCall();
        thornbeck_regQuantilesSets(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree,
                                   f.nodeCount.data(), f.nodeState.data(), f.leftChild.data(), f.rightChild.data(),
                                   f.splitVar.data(), f.splitPoint.data(), f.nodeValue.data(),
                                   f.levelSetWords.data(), reinterpret_cast<int *>(f.levelSets.data()),
                                   f.nodeInBag.data(), &unseen, &nTrain, m.trainingResponse.data(),
                                   reinterpret_cast<int *>(m.leafCases.data()), &nEntries, &oob, &nProbs,
                                   probs.data(), quantiles.data(), &nValues, none.data(), none.data(), mean.data(),
                                   used.data(), &threads, &status);
        hostEndCall();
        ASSERT_EQ(status, 0);
        const Table out = readTable(slurp(path("q.csv")));
        ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(nCase));
        std::vector<double> printed;
        for (int j = 0; j < 3; ++j)
            for (int n = 0; n < nCase; ++n) {
                // Collected one probability after the other, in the order of the library's array,
                // so that the lists of the two policies can be compared as a whole.
                printed.push_back(std::stod(out.rows[n][2 + j]));
                EXPECT_EQ(printed.back(), quantiles[n + j * nCase]) << "row " << n + 1 << " p " << probs[j];
            }
        byPolicy[policy] = printed;
    }
    // Some unseen label goes to another daughter under mode than right.
    EXPECT_NE(byPolicy["right"], byPolicy["mode"]);
}

// Prediction runs in blocks of rows as it reads them; over a block boundary
// the classes, tie-breaks included, must be those of one call on all rows.
TEST_F(EndToEnd, PredictionInBlocksEqualsOneCall) {
    {
        std::ofstream train(path("train.csv"));
        train << "a,b,y\n";
        // Every third row is p and the others q, with two weak predictors, so two trees often
        // disagree.
        for (int i = 0; i < 200; ++i) train << i % 7 << "," << (i * 13) % 11 << "," << ((i * 7) % 3 == 0 ? "p" : "q") << "\n";
        // Enough rows, and bytes, for several blocks (a block is taken after
        // each megabyte read, once it holds 65536 rows).
        std::ofstream rows(path("rows.csv"));
        rows << "a,b,note\n";
        // The unused column adds bulk: at 16 or 17 bytes a row the file comes to more than three
        // megabytes, and so to more than one block.
        for (int i = 0; i < 200000; ++i) rows << (i * 5) % 7 << "," << (i * 3) % 11 << ",unused text\n";
    }
    // Two trees: many cases get one vote each, a tie broken by a draw.
    ASSERT_EQ(cli({"train", path("train.csv"), "--target", "y", "--model", path("m"), "--trees", "2", "--seed", "6",
                   "--quiet"})
                  .status,
              0);
    const CliRun predict = cli({"predict", "--model", path("m"), path("rows.csv"), "--out", path("pred.csv")});
    ASSERT_EQ(predict.status, 0) << predict.err;
    Model model = readModelFile(path("m"));
    int nVar = 2, nCase = 200000, nClass = 2, maxLevels = 1, ntree = 2, no = 0, threads = 1, status = -1;
    std::vector<double> x;
    // Repeats the formulas that wrote rows.csv; the two must be changed together.
    for (int i = 0; i < nCase; ++i) x.insert(x.end(), {static_cast<double>((i * 5) % 7), static_cast<double>((i * 3) % 11)});
    std::vector<int> levelCount = model.levelCounts(), treeClass(nCase), predClass(nCase), terminal(nCase);
    std::vector<double> votes(nClass * nCase);
    ForestArrays &f = model.forest;
    // Seeded once for all 200000 rows. The program must therefore carry its stream on from block
    // to block; starting it afresh in each would change the ties after the first boundary.
    hostSetSeed(model.settings.seed);
    hostBeginCall();
    thornbeck_classPredictTrees(x.data(), &nVar, &nCase, levelCount.data(), &maxLevels, &ntree, f.nodeCount.data(),
                                f.nodeState.data(), f.childPair.data(), f.splitVar.data(), f.splitPoint.data(),
                                f.nodeClass.data(), &nClass, model.cutoff.data(), votes.data(), predClass.data(), &no,
                                treeClass.data(), &no, terminal.data(), &no, nullptr, &threads, &status);
    hostEndCall();
    ASSERT_EQ(status, 0);
    const Table out = readTable(slurp(path("pred.csv")));
    ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(nCase));
    int ties = 0;
    for (int n = 0; n < nCase; ++n) {
        ASSERT_EQ(out.rows[n][0], std::to_string(n + 1));
        ASSERT_EQ(out.rows[n][1], model.classLabels[predClass[n] - 1]) << "row " << n + 1;
        // With two trees and two classes a tie is one vote each. Counting these rows shows how
        // many predictions really hung on a draw.
        ties += votes[2 * n] == votes[2 * n + 1];
    }
    EXPECT_GT(ties, 10000);  // the draws were put to the test
}

TEST_F(EndToEnd, BlankTargetColumnIsTreatedAsAbsent) {
    std::ofstream(path("train.csv")) << "x,y\n1,a\n2,a\n3,b\n4,b\n5,a\n6,b\n";
    // An empty field and NA both count as blank.
    std::ofstream(path("blank.csv")) << "x,y\n1,\n2,NA\n6,\n";
    std::ofstream(path("absent.csv")) << "x\n1\n2\n6\n";
    std::ofstream(path("partly.csv")) << "x,y\n1,a\n2,\n6,b\n";
    ASSERT_EQ(cli({"train", path("train.csv"), "--target", "y", "--model", path("m"), "--trees", "9", "--seed", "2",
                   "--quiet"})
                  .status,
              0);
    const CliRun absent = cli({"predict", "--model", path("m"), path("absent.csv"), "--votes"});
    const CliRun blank = cli({"predict", "--model", path("m"), path("blank.csv"), "--votes"});
    const CliRun partly = cli({"predict", "--model", path("m"), path("partly.csv"), "--votes"});
    ASSERT_EQ(absent.status, 0) << absent.err;
    ASSERT_EQ(blank.status, 0) << blank.err;
    ASSERT_EQ(partly.status, 0) << partly.err;
    // The target's state may change the messages but not the predictions, so standard output is
    // the same for an absent, a blank and a partly filled column.
    EXPECT_EQ(blank.out, absent.out);
    EXPECT_EQ(partly.out, absent.out);
    // A wholly blank column gives exactly this note and no error rate. A partly filled one,
    // checked next, is described by its number of blank fields and the first row that has one.
    EXPECT_EQ(blank.err, "thornbeck predict: note: column \"y\" is blank; the predictions are not scored against it\n");
    EXPECT_NE(partly.err.find("column \"y\" has 1 blank field (the first in row 2)"), std::string::npos) << partly.err;
    // The same for a test set given to train.
    const CliRun train = cli({"train", path("train.csv"), "--target", "y", "--model", path("m2"), "--trees", "9",
                              "--seed", "2", "--quiet", "--test", path("blank.csv")});
    ASSERT_EQ(train.status, 0) << train.err;
    // train reports the blank column on its standard output, as part of the test set summary,
    // where predict uses standard error.
    EXPECT_NE(train.out.find("Test set: 3 rows predicted (" + path("blank.csv") + ": column \"y\" is blank; not scored)"),
              std::string::npos)
        << train.out;
}

TEST_F(EndToEnd, WriteErrorsOnStandardOutputAreFailures) {
    const std::string data = kSource + "/data/iris.csv";
    // An ordinary run first, so that the model which show and predict need exists and their
    // failures can be put down to the output.
    ASSERT_EQ(cli({"train", data, "--target", "Species", "--model", path("m"), "--trees", "3", "--quiet"}).status, 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"show", "--model", path("m")},
          std::vector<std::string>{"train", data, "--target", "Species", "--model", path("m2"), "--trees", "3"},
          std::vector<std::string>{"predict", "--model", path("m"), data}}) {
        std::vector<std::string> full = args;
        full.insert(full.begin(), THORNBECK_CLI_BINARY);
        std::string command = "exec";
        // Single quotes keep the shell from splitting or expanding the arguments. The exec makes
        // the program replace the shell, so the status below is the program's own.
        for (const std::string &a : full) command += " '" + a + "'";
        // On Linux each write to /dev/full fails with the error for a full device. Since output is
        // buffered, the failure may surface as late as the final flush, which the program has to
        // check too.
        command += " > /dev/full 2> " + path("err");
        const int status = std::system(command.c_str());
        // Tells a normal exit with an error status from a crash, which would not count as
        // reporting the failure.
        ASSERT_TRUE(WIFEXITED(status)) << args[0];
        EXPECT_NE(WEXITSTATUS(status), 0) << args[0];
        EXPECT_NE(slurp(path("err")).find("No space left on device"), std::string::npos) << args[0] << ": " << slurp(path("err"));
    }
}

TEST_F(EndToEnd, ThreadCountChangesNeitherTheModelNorThePredictions) {
    // More rows than one prediction chunk holds, so that predict splits them.
    std::ofstream csv(path("many.csv"));
    csv << "a,b,c,k,y,z\n";
    std::uint64_t state = 12345;
    auto uniform = [&] {
        // A linear congruential generator in unsigned 64-bit arithmetic, where overflow wraps by
        // definition. The data are thus the same on each run, without relying on the library under
        // test.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the upper 53 bits and divides by 2 to the 53rd, which gives a value from 0 up to
        // but not including 1, exact in a double.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < 5000; ++i) {
        const double a = uniform(), b = uniform(), c = uniform();
        const char *k = uniform() < 0.3 ? "p" : (uniform() < 0.5 ? "q" : "r");
        csv << a << "," << b << "," << c << "," << k << "," << (a + b > 1.0 ? "yes" : "no") << ","
            << a * 3 + b + (k[0] == 'p' ? 1.0 : 0.0) + 0.1 * uniform() << "\n";
    }
    csv.close();
    // y gives a classification forest and z a regression forest. The column that is not the target
    // stays in as a predictor.
    for (const char *target : {"y", "z"}) {
        std::vector<std::string> models, predictions;
        // 17 trees in blocks of 3 make six blocks, the last with two trees, so 7 threads are more
        // than there are blocks to hand out.
        for (const char *threads : {"1", "2", "7"}) {
            const std::string model = path(std::string(target) + threads + ".model");
            const CliRun train = cli({"train", path("many.csv"), "--target", target, "--model", model, "--trees",
                                      "17", "--block-trees", "3", "--seed", "21", "--threads", threads,
                                      "--importance", "--quiet"});
            ASSERT_EQ(train.status, 0) << train.err;
            models.push_back(slurp(model));
            // The model grown on one thread is used throughout, so a difference in the predictions
            // can come only from the thread count of predict.
            const CliRun predict = cli({"predict", "--model", path(std::string(target) + "1.model"), path("many.csv"),
                                        "--threads", threads, "--votes", "--per-tree", "--nodes"});
            ASSERT_EQ(predict.status, 0) << predict.err;
            predictions.push_back(predict.out);
        }
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(models[i], models[0]) << target << " thread case " << i;
            EXPECT_EQ(predictions[i], predictions[0]) << target << " thread case " << i;
        }
        // A memory limit that holds few blocks at once changes no byte. The
        // limit is found from the refusals: what the program holds (its
        // build decides how much), then what training needs beside it.
        const std::string limited = path(std::string(target) + "limited.model");
        auto trainWithin = [&](const std::string &limit) {
            return cli({"train", path("many.csv"), "--target", target, "--model", limited, "--trees", "17",
                        "--block-trees", "3", "--seed", "21", "--threads", "7", "--importance", "--memory-limit",
                        limit, "--quiet"});
        };
        auto megabytesIn = [](const std::string &message) {
            // Reads the size that follows the word about in a refusal; 6 is the length of that
            // word with its space. If the word is absent the result is 0.
            const std::size_t at = message.find("about ");
            const double value = at == std::string::npos ? 0.0 : std::atof(message.c_str() + at + 6);
            // Whichever unit comes first after the number is the one that belongs to it, since the
            // message may go on to mention another size. Gigabytes are converted, so 1.5 GB gives
            // 1536.
            return message.find(" GB", at) < message.find(" MB", at) ? 1024 * value : value;
        };
        std::string limit = "1M";
        CliRun train = trainWithin(limit);
        // Two refusals are allowed for, one for what the program holds and one for what training
        // needs on top. A third leaves the status at 2 and fails the assertion after the loop.
        for (int step = 0; step < 2 && train.status == 2; ++step) {
            EXPECT_NE(train.err.find("the memory limit is"), std::string::npos) << train.err;
            // The cast cuts off the fraction, and the 2 more than makes up for it and for rounding
            // in the message: 37.6 MB becomes a limit of 39M.
            limit = std::to_string(static_cast<int>(megabytesIn(train.err)) + 2) + "M";
            train = trainWithin(limit);
        }
        ASSERT_EQ(train.status, 0) << train.err;
        EXPECT_EQ(slurp(limited), models[0]) << target << " with a memory limit of " << limit;
    }
}

// --case-weights: weights all 1 give the model grown without the column; a
// row of weight 0 is in no tree's bag; heavier rows are in more bags. The
// importance table gains the p-values and intervals, as the library gives
// them for the model's importances.
TEST_F(EndToEnd, CaseWeightsDrawRowsByTheirWeight) {
    std::ofstream csv(path("w.csv"));
    csv << "a,b,c,y,ones,w\n";
    for (int i = 0; i < 120; ++i) {
        // 37, 53 and 71 share no factor with 120, so each column runs through the same 120 values
        // in its own order, without repeats.
        const double a = (i * 37 % 120) / 120.0, b = (i * 53 % 120) / 120.0, c = (i * 71 % 120) / 120.0;
        // The weight of row i is i % 4, so the four groups of 30 rows weigh 0, 1, 2 and 3.
        csv << a << "," << b << "," << c << "," << 4 * a + b << ",1," << (i % 4 == 0 ? 0 : i % 4) << "\n";
    }
    csv.close();
    const std::vector<std::string> common{"--target", "y", "--trees", "60", "--seed", "3", "--keep-inbag", "--quiet"};
    auto train = [&](const std::string &model, std::vector<std::string> extra) {
        std::vector<std::string> args{"train", path("w.csv"), "--model", path(model)};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return cli(args);
    };
    // The weight column is not a predictor, and w is excluded here, so the predictors are those of
    // the plain model, which excludes both columns by name.
    ASSERT_EQ(train("ones.model", {"--case-weights", "ones", "--exclude", "w"}).status, 0);
    ASSERT_EQ(train("plain.model", {"--exclude", "ones", "w"}).status, 0);
    // Byte equality means that constant weights must neither change a draw nor leave a trace in
    // the model file.
    EXPECT_EQ(slurp(path("ones.model")), slurp(path("plain.model")));

    const CliRun weighted = train("w.model", {"--case-weights", "w", "--exclude", "ones", "--importance"});
    ASSERT_EQ(weighted.status, 0) << weighted.err;
    const Model model = readModelFile(path("w.model"));
    ASSERT_EQ(model.keptInBag.size(), 120u * 60u);
    std::vector<double> share(4, 0.0);
    // The bags are stored tree by tree with 120 entries each, so k % 120 is the row and its
    // remainder by 4 the weight. The sums compare draws between groups of equal size.
    for (std::size_t k = 0; k < model.keptInBag.size(); ++k) share[k % 120 % 4] += model.keptInBag[k];
    EXPECT_EQ(share[0], 0.0);
    EXPECT_LT(share[1], share[2]);
    EXPECT_LT(share[2], share[3]);

    // The table: variable, mse.increase, se, p.value, lower, upper, gain.
    std::vector<double> overall, pValue(3);
    std::vector<std::string> printed;
    std::istringstream lines(weighted.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string name, imp, se, p, lower, upper;
        cells >> name >> imp >> se >> p >> lower >> upper;
        // The program prints other lines as well. A line that does not begin with one of the three
        // predictors is passed over; failed reads just leave the strings empty.
        if (name != "a" && name != "b" && name != "c") continue;
        overall.push_back(std::stod(imp));
        printed.push_back(p);
        // 1.96 standard errors on either side make a 95 percent interval under the normal
        // distribution. The table is rounded, so the tolerance grows with the standard error.
        EXPECT_NEAR(std::stod(lower), std::stod(imp) - 1.959963984540054 * std::stod(se), 1e-4 * std::stod(se) + 1e-9);
        EXPECT_NEAR(std::stod(upper), std::stod(imp) + 1.959963984540054 * std::stod(se), 1e-4 * std::stod(se) + 1e-9);
    }
    ASSERT_EQ(overall.size(), 3u) << weighted.out;
    EXPECT_NE(weighted.out.find("p.value"), std::string::npos);
    int nVar = 3, nullSize = 0;
    // The first three values are the increases in error, the column the p-values are computed
    // from; the second measure follows them in the same array.
    std::vector<double> imp(model.importance.begin(), model.importance.begin() + 3);
    thornbeck_importanceTest(imp.data(), &nVar, pValue.data(), &nullSize);
    for (int v = 0; v < 3; ++v) {
        // The library answers NaN where it can give no p-value, and the table must then show NA
        // and not a number.
        if (std::isnan(pValue[v])) {
            EXPECT_EQ(printed[v], "NA");
        } else {
            EXPECT_NEAR(std::stod(printed[v]), pValue[v], 1e-5);
        }
    }
}

// --permutation-test N: the importance p-values from N forests grown on the
// target permuted, (1 + reached) / (N + 1): the strong variable's is the
// least possible. Neither the model nor the p-values depend on the threads,
// and the test leaves the data as they were: the model is the one grown
// without it.
TEST_F(EndToEnd, PermutationTestPValuesFromForestsOnPermutedTargets) {
    const std::string data = kSource + "/data/friedman1.csv";
    auto train = [&](const std::string &model, const char *threads, bool test) {
        std::vector<std::string> args{"train", data, "--target", "y", "--model", path(model), "--trees", "20",
                                      "--seed", "4", "--importance", "--threads", threads, "--quiet"};
        if (test) args.insert(args.end(), {"--permutation-test", "9"});
        return cli(args);
    };
    const CliRun one = train("one.model", "1", true);
    const CliRun three = train("three.model", "3", true);
    const CliRun plain = train("plain.model", "2", false);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(three.status, 0) << three.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Cuts the output before the line that names the model file, since the two runs write to
    // different paths.
    const auto table = [](const std::string &out) { return out.substr(0, out.find("Model written to")); };
    EXPECT_EQ(table(one.out), table(three.out));
    // The run with the test used one thread and the plain one two, so this shows at once that
    // neither the test nor the thread count reaches the model.
    EXPECT_EQ(slurp(path("one.model")), slurp(path("plain.model")));
    std::map<std::string, double> p;
    std::istringstream lines(one.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string name, imp, se, value;
        cells >> name >> imp >> se >> value;
        // Predictors are named x and a number, which tells their lines from the rest of the
        // output. The cast matters because isdigit is undefined for negative char values.
        if (name.size() >= 2 && name[0] == 'x' && std::isdigit(static_cast<unsigned char>(name[1])))
            p[name] = std::stod(value);
    }
    ASSERT_EQ(p.size(), 10u) << one.out;
    for (const auto &[name, value] : p) {
        // With 9 forests the p-value is (1 + reached) / 10, so it lies between 0.1, when no
        // permuted forest reaches the importance, and 1.0.
        EXPECT_GE(value, 0.1) << name;
        EXPECT_LE(value, 1.0) << name;
        // Only tenths are possible, so ten times the value must be a whole number up to rounding.
        EXPECT_NEAR(value * 10, std::round(value * 10), 1e-9) << name;
    }
    EXPECT_EQ(p["x4"], 0.1);  // the strongest of the five informative variables
    EXPECT_NE(one.out.find("share of 9 forests grown on the target permuted"), std::string::npos);
}

// With one stream, threads share each regression tree and a classification
// forest grows on one thread; either way the forest is the same.
TEST_F(EndToEnd, SingleStreamForestDoesNotDependOnThreads) {
    const std::string data = kSource + "/data/iris.csv";
    for (const char *target : {"Species", "Sepal.Length"}) {
        std::vector<std::string> models;
        // The classification forest and the regression forest use threads differently here, so
        // both targets are run, each compared with its own result on one thread.
        for (const char *threads : {"1", "3"}) {
            const std::string model = path(std::string(target) + threads + ".model");
            const CliRun r = cli({"train", data, "--target", target, "--model", model, "--trees", "6", "--seed",
                                  "5", "--single-stream", "--threads", threads, "--importance", "--quiet"});
            ASSERT_EQ(r.status, 0) << r.err;
            models.push_back(slurp(model));
        }
        EXPECT_EQ(models[0], models[1]) << target;
    }
}

// The model records the class weights the trainer used: the given ones
// divided by their sum and by each class's share of the cases, or 1 each.
TEST_F(EndToEnd, ClassWeightsAreRecordedAsTheTrainerNormalisedThem) {
    {
        std::ofstream csv(path("two.csv"));
        csv << "x,y\n";
        // 30 rows of a and 10 of b. Given weights 1 and 3 have shares 0.25 and 0.75, which become
        // 40 * 0.25 / 30 = 1/3 and 40 * 0.75 / 10 = 3.
        for (int i = 0; i < 40; ++i) csv << i % 9 << "," << (i < 30 ? "a" : "b") << "\n";
    }
    const struct {
        std::vector<std::string> options;
        std::vector<double> weights;
        const char *shown;
    } cases[] = {
        {{"--target", "y", "--class-weights", "1,3"}, {(40 * 0.25) / 30, (40 * 0.75) / 10}, "Class weights: 0.3333 3.0000;"},
        {{"--target", "y", "--class-weights", "b=6,a=2"}, {(40 * 0.25) / 30, (40 * 0.75) / 10}, "Class weights: 0.3333 3.0000;"},
        {{"--target", "y"}, {(40 * (30 / 40.0)) / 30, (40 * (10 / 40.0)) / 10}, "Class weights: 1.0000 1.0000;"},
        {{}, {1.0, 1.0}, "Class weights: 1.0000 1.0000;"},  // unsupervised: as many synthetic cases as real ones
    };
    // The weights b=6,a=2 must end up the same as 1,3: they are put in class order and then
    // divided by their sum, 2 / 8 and 6 / 8.
    for (const auto &c : cases) {
        std::vector<std::string> args{"train", path("two.csv"), "--model", path("m"), "--trees", "3", "--seed", "5", "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun train = cli(args);
        ASSERT_EQ(train.status, 0) << train.err;
        // Compared exactly, so the expected values are written with the operations in the
        // trainer's own order. Simplifying 40 * (30 / 40.0) / 30 to 1 might differ in the last
        // bit.
        EXPECT_EQ(readModelFile(path("m")).settings.classWeight, c.weights) << args.back();
        const CliRun show = cli({"show", "--model", path("m")});
        EXPECT_NE(show.out.find(c.shown), std::string::npos) << show.out;
    }
}

// Integer options are decimal: an empty value is refused rather than read
// as 0, and neither a hexadecimal nor an octal reading is taken.
TEST_F(EndToEnd, IntegerOptionsAreDecimal) {
    const std::string data = kSource + "/data/iris.csv";
    const std::vector<std::string> train{"train", data, "--target", "Species", "--model", path("m"), "--quiet"};
    auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    // The leading zeros would mean octal to a parser that guesses the base: 010 would be 8 and not
    // 10. A plus sign is accepted.
    ASSERT_EQ(cli(with(train, {"--trees", "010", "--seed", "+0012", "--sample-size", "0099"})).status, 0);
    const Model m = readModelFile(path("m"));
    EXPECT_EQ(m.settings.ntree, 10);
    EXPECT_EQ(m.settings.seed, 12);
    EXPECT_EQ(m.settings.sampleSize, std::vector<std::int32_t>{99});
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {with(train, {"--seed", ""}), "thornbeck train: --seed: needs a value\n"},
        {with(train, {"--trees", ""}), "thornbeck train: --trees: needs a value\n"},
        {with(train, {"--trees", "0x10"}), "thornbeck train: --trees: takes a decimal integer (got \"0x10\")\n"},
        {with(train, {"--block-trees", "1e2"}), "thornbeck train: --block-trees: takes a decimal integer (got \"1e2\")\n"},
        {with(train, {"--sample-size", "5,"}), "thornbeck train: --sample-size: needs a value\n"},
        {{"predict", "--model", path("m"), data, "--threads", "", "--out", path("out.csv")},
         "thornbeck predict: --threads: needs a value\n"},
        {{"predict", "--model", path("m"), data, "--seed", " 5", "--out", path("out.csv")},
         "thornbeck predict: --seed: takes a decimal integer (got \" 5\")\n"},
        {{"show", "--model", path("m"), "--rows", ""}, "thornbeck show: --rows: needs a value\n"},
    };
    // Removes the model of the run above, so that the check at the end shows that none of the
    // refused commands wrote one. It also means predict and show must complain about the option
    // before they look for the model.
    std::filesystem::remove(path("m"));
    for (const auto &c : refused) {
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        // The whole of standard error is compared, so a refusal is this one line with no usage
        // text after it.
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("m")));
    EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
}

// Decimal commas: refused with a hint when read with the point, read as
// the same numbers with --decimal , (so the same forest as with points),
// and predict needs the same option.
TEST_F(EndToEnd, DecimalCommaFiles) {
    {
        std::ofstream points(path("points.csv")), commas(path("commas.csv"));
        points << "a;b;y\n";
        commas << "a;b;y\n";
        for (int i = 0; i < 40; ++i) {
            // For i = 13 the row is 6.3, 1.15 and 13.25 in one file and 6,3, 1,15 and 13,25 in the
            // other. The fields are separated by semicolons, so the commas stay inside them.
            const std::string a = std::to_string(i % 7) + "." + std::to_string(i % 10);
            const std::string b = std::to_string(i % 3) + "." + std::to_string(i * 7 % 10) + "5";
            const std::string y = std::to_string(i) + ".25";
            points << a << ";" << b << ";" << y << "\n";
            // Replaces the first point, which each of these strings has exactly once; without one,
            // replace would throw.
            auto comma = [](std::string t) { return t.replace(t.find('.'), 1, ","); };
            commas << comma(a) << ";" << comma(b) << ";" << comma(y) << "\n";
        }
    }
    const std::vector<std::string> common{"--target", "y", "--sep", ";", "--trees", "7", "--seed", "3", "--quiet"};
    auto train = [&](const std::string &data, const std::string &model, std::vector<std::string> more) {
        std::vector<std::string> args{"train", path(data), "--model", path(model)};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), more.begin(), more.end());
        return cli(args);
    };
    const CliRun refused = train("commas.csv", "refused.model", {});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("give --decimal , to read decimal commas"), std::string::npos) << refused.err;
    // A refused file must leave no model behind.
    EXPECT_FALSE(std::filesystem::exists(path("refused.model")));
    ASSERT_EQ(train("points.csv", "p.model", {}).status, 0);
    ASSERT_EQ(train("commas.csv", "c.model", {"--decimal", ","}).status, 0);
    // Equal files mean that the numbers were read to the same doubles, and also that the model
    // does not record how its data were written.
    EXPECT_EQ(slurp(path("p.model")), slurp(path("c.model")));
    const CliRun byPoint = cli({"predict", "--model", path("p.model"), path("points.csv"), "--sep", ";"});
    const CliRun byComma = cli({"predict", "--model", path("p.model"), path("commas.csv"), "--sep", ";", "--decimal", ","});
    ASSERT_EQ(byPoint.status, 0) << byPoint.err;
    ASSERT_EQ(byComma.status, 0) << byComma.err;
    EXPECT_EQ(byPoint.out, byComma.out);
    EXPECT_EQ(byPoint.err, byComma.err);
    // The model does not carry the decimal option over, so predict has to be told again.
    // Forgetting it is an error here because the predictors themselves cannot be read.
    const CliRun forgot = cli({"predict", "--model", path("p.model"), path("commas.csv"), "--sep", ";", "--out", path("o.csv")});
    EXPECT_EQ(forgot.status, 2);
    EXPECT_NE(forgot.err.find("(the column is numeric in the model; give --decimal , to read decimal commas)"),
              std::string::npos)
        << forgot.err;
    EXPECT_FALSE(std::filesystem::exists(path("o.csv")));
    // Only the target written with commas: predicted, not scored, and said so.
    {
        std::ofstream mixed(path("mixed.csv"));
        // The predictors use points and can be read, so prediction goes ahead. The target is not
        // needed for it, so an unreadable target costs the score and not the run.
        mixed << "a;b;y\n1.5;0.25;3,5\n2.5;1.75;4,5\n";
    }
    const CliRun unscored = cli({"predict", "--model", path("p.model"), path("mixed.csv"), "--sep", ";"});
    ASSERT_EQ(unscored.status, 0) << unscored.err;
    EXPECT_EQ(unscored.err, "thornbeck predict: note: column \"y\" holds \"3,5\", not a number (give --decimal , to read "
                            "decimal commas); the predictions are not scored against it\n");
}

// A class in the target column of new data that the model does not know
// counts as an error, and a note says which classes and how many rows.
TEST_F(EndToEnd, UnseenClassesInPredictDataAreNoted) {
    const std::string data = kSource + "/data/iris.csv";
    ASSERT_EQ(cli({"train", data, "--target", "Species", "--model", path("m"), "--trees", "5", "--seed", "1", "--quiet"}).status, 0);
    std::ofstream(path("new.csv")) << "Sepal.Length,Sepal.Width,Petal.Length,Petal.Width,Species\n"
                                      "5.1,3.5,1.4,0.2,setosa\n5.1,3.5,1.4,0.2,rose\n6.3,3.3,6,2.5,virginica\n"
                                      "5.1,3.5,1.4,0.2,rose\n5.1,3.5,1.4,0.2,tulip\n";
    const CliRun r = cli({"predict", "--model", path("m"), path("new.csv"), "--out", path("out.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Classes are listed in the order of their first appearance, each with its number of rows, and
    // the noun follows the number: 2 rows but 1 row.
    EXPECT_EQ(r.err, "thornbeck predict: note: column \"Species\" holds classes not seen in training: \"rose\" (2 rows), "
                     "\"tulip\" (1 row); those rows count as errors\n");
    // The three rows of rose and tulip are the errors; setosa and virginica are predicted
    // correctly, which makes 3 of 5.
    EXPECT_EQ(r.out, "Error rate against column \"Species\": 60.00% (3 of 5 rows)\n");
    // Over several blocks of rows (a block is taken after each megabyte
    // read, once it holds 65536 rows) the counts add up.
    {
        std::ofstream many(path("many.csv"));
        many << "Sepal.Length,Sepal.Width,Petal.Length,Petal.Width,Species\n";
        const char *classes[] = {"setosa", "tulip", "rose", "tulip"};
        // Out of every four rows two are tulip and one is rose, so 200000 rows hold 100000 and
        // 50000. A count kept per block would come out smaller.
        for (int i = 0; i < 200000; ++i) many << "5.1,3.5,1.4,0.2," << classes[i % 4] << "\n";
    }
    const CliRun many = cli({"predict", "--model", path("m"), path("many.csv"), "--out", path("out.csv")});
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.err, "thornbeck predict: note: column \"Species\" holds classes not seen in training: \"tulip\" "
                        "(100000 rows), \"rose\" (50000 rows); those rows count as errors\n");
    // Known classes only: no note.
    std::ofstream(path("known.csv")) << "Sepal.Length,Sepal.Width,Petal.Length,Petal.Width,Species\n5.1,3.5,1.4,0.2,setosa\n";
    // Also shows that a scored run writes nothing to standard error; the error rate goes to
    // standard output when the predictions go to a file.
    EXPECT_EQ(cli({"predict", "--model", path("m"), path("known.csv"), "--out", path("out.csv")}).err, "");
}

TEST_F(EndToEnd, HelpOnEveryCommand) {
    for (const char *command : {"train", "predict", "show"}) {
        // Help is asked for without any of the required options, so it must be handled before they
        // are checked.
        const CliRun r = cli({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("--model"), std::string::npos) << command;
    }
    // Being called with no command is a usage error with status 2, unlike an explicit request for
    // help, which exits with 0.
    EXPECT_EQ(cli({}).status, 2);
}

}  // namespace
}  // namespace thornbeck::cli
