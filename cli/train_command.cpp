// `thornbeck train`: reads a CSV file, checks every option against the data,
// runs classRF or regRF under the standalone host and writes the model file
// and the requested tables (the parts: train_parts.h).
#include <cstdio>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "model_file.h"
#include "output_file.h"
#include "report.h"
#include "timings.h"
#include "train_parts.h"

namespace thornbeck::cli {

// Takes a training run from checked options to written files, then prints a summary. Output paths
// are checked before the data is read, so a refused path costs no training. The prepared data and
// the results pass through every later stage: the permutation test must come before the predictors
// are freed, and building the model moves the trees out of the results. Output files are filled
// one by one and committed together at the end.
int runTrain(const TrainOptions &o) {
    const char separator = separatorFrom(o.separator, "--sep");
    checkOptionValues(o);
    const std::vector<NamedFile> outputs{{o.model, "--model"},
                                         {o.proximityFile, "--proximity"},
                                         {o.testProximityFile, "--test-proximity"},
                                         {o.localImportanceFile, "--local-importance"},
                                         {o.lastPermutationFile, "--last-permutation"},
                                         {o.oobPredictionsFile, "--oob-predictions"},
                                         {o.testPredictionsFile, "--test-predictions"}};
    // An empty path means the output was not requested. Standard output is refused because the
    // command prints its own report there.
    for (const NamedFile &out : outputs) {
        if (out.path.empty()) continue;
        if (namesStandardOutput(out.path)) throw InputError(standardOutputRefusal(out.path, out.role));
        checkOutputPath(out.path, out.role);
    }
    checkDistinctFiles({{o.data, "the data file"}, {o.testFile, "the test file"}}, outputs);

    // The clock starts here, so the option and path checks above are not counted in the "read"
    // phase.
    PhaseTimes times(o.timings);
    Prepared p = prepareData(o, separator);
    const Settings s = decideSettings(o, p);
    times.mark("read");

    std::printf("Training %s %s forest of %d trees on %lld rows and %zu variables\n",
                p.kind == ForestKind::Unsupervised ? "an" : "a", kindName(p.kind), s.ntree,
                static_cast<long long>(p.nRealCase), p.schema.size());
    // The progress table heads its class columns with numbers only, so this legend gives their
    // labels, such as "1 = a, 2 = b". The condition matches the table's: with a trace interval of
    // 0 or above ntree no row would be printed.
    if (isClassForest(p.kind) && s.traceEvery > 0 && s.traceEvery <= s.ntree) {
        std::printf("Error rates in %% by class number:");
        for (std::size_t c = 0; c < p.classLabels.size(); ++c)
            std::printf(" %zu = %s%s", c + 1, printable(p.classLabels[c]).c_str(), c + 1 < p.classLabels.size() ? "," : "\n");
    }
    // An unsupervised forest also goes to trainClassification, as two classes: the real rows and
    // the synthetic ones.
    Results r = p.kind == ForestKind::Regression ? trainRegression(p, s) : trainClassification(p, s);
    times.mark("train");
    // Each permutation grows another whole forest from p.x, so 99 permutations mean 99 more
    // trainings. The test shuffles the target in p and puts it back before returning.
    const RealVec permutationP = o.permutationTest ? permutationTestPValues(p, s, r, *o.permutationTest) : RealVec();
    if (o.permutationTest) times.mark("permutation test");
    // The predictors are not needed for what is written next.
    RealVec().swap(p.x);
    // Swapping with an empty temporary gives the memory back at once, whereas clear() would keep
    // the capacity.
    RealVec().swap(p.xTest);
    // This moves the trees out of r, so later code must take them from the model; the error and
    // importance arrays are copied and stay in r.
    Model model = buildModel(o, p, s, r);
    // The trainer's output must be a model this program can read back.
    validateModel(model, "the trained forest");

    // Each file is held by pointer, so a reference returned by `open` stays valid when the vector
    // grows.
    std::vector<std::unique_ptr<OutputFile>> files;
    auto open = [&](const std::string &path) -> OutputFile & {
        files.push_back(std::make_unique<OutputFile>(path));
        return *files.back();
    };
    writeModelFile(open(o.model), model);
    const std::vector<std::string> trainNames = numbered("", p.nRealCase);
    std::vector<std::string> rowNames = trainNames;
    if (!o.proximityFile.empty()) {
        // With a positive proximityTop only each row's largest proximities are written; otherwise
        // the full matrix of real rows is.
        if (s.proximityTop > 0) writeTopProximities(open(o.proximityFile), r, p.nRealCase, s.proximityTop);
        else writeSquare(open(o.proximityFile), r.proximity.data(), p.nRealCase, p.nRealCase, rowNames, trainNames);
    }
    if (!o.testProximityFile.empty()) {
        // The names must follow the column layout of r.proxTest: test rows first, then training
        // rows. With 3 test and 10 training rows there are 13 columns and 39 values.
        std::vector<std::string> cols = numbered("test.", p.nTest);
        const std::vector<std::string> train = numbered("train.", p.nRealCase);
        cols.insert(cols.end(), train.begin(), train.end());
        writeSquare(open(o.testProximityFile), r.proxTest.data(), p.nTest, p.nTest, numbered("", p.nTest), cols);
    }
    if (!o.localImportanceFile.empty()) writeLocalImportance(open(o.localImportanceFile), p, r);
    if (!o.lastPermutationFile.empty()) writeLastPermutation(open(o.lastPermutationFile), p, s, r);
    if (!o.oobPredictionsFile.empty()) writeOobPredictions(open(o.oobPredictionsFile), p, r);
    if (!o.testPredictionsFile.empty()) writeTestPredictions(open(o.testPredictionsFile), p, r, s.ntree);
    // These pointers only borrow; `files` keeps ownership. The commit comes after the last writer,
    // so an exception from any of them leaves this function before commitAll is reached.
    std::vector<OutputFile *> all;
    for (auto &f : files) all.push_back(f.get());
    commitAll(all);
    times.mark("write");

    std::printf("\n");
    printForestLine(stdout, model);
    printErrorSummary(stdout, model, false);
    printTestSummary(p, r, model);
    // Without a permutation test the p-values are empty, so a null pointer and a count of 0 are
    // passed.
    if (o.importance || s.localImportance)
        printImportance(stdout, model, permutationP.empty() ? nullptr : &permutationP, o.permutationTest.value_or(0));
    std::printf("Model written to %s\n", o.model.c_str());
    times.print("train");
    return 0;
}

}  // namespace thornbeck::cli
