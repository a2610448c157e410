// thornbeck: train, apply and inspect random forests from the command line.
// Exit status: 0 success, 2 bad input (one line on stderr), 130 interrupt,
// 1 when memory runs out or another failure stops the program.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"

namespace thornbeck::cli {

// Accepts a tab as the word, as a backslash followed by t (which a shell may pass on unexpanded)
// or as the character itself. `option` serves only to name the option in the message.
char separatorFrom(const std::string &text, const std::string &option) {
    if (text == "tab" || text == "\\t" || text == "\t") return '\t';
    // size() counts bytes, so a character that takes two or more bytes in UTF-8 is refused like an
    // empty or longer text. The double quote and the line ends are refused because CSV already
    // uses them to enclose fields and to end rows.
    if (text.size() != 1 || text[0] == '"' || text[0] == '\n' || text[0] == '\r')
        throw InputError(option + " must be one character or \"tab\" (got " + quoted(text) + ")");
    return text[0];
}

namespace {

// Integer options take plain decimals only: the option parser would also
// read "0x10" as 16, "010" as 8 and an empty value as 0. The text is passed
// on without its plus sign and leading zeros, which the parser then reads
// as the decimal it is. Returns what is wrong with the text, or nothing.
std::string decimalProblem(std::string &text) {
    // Must come first: the next line reads text[0], and without this test an empty item of a list
    // would have no message of its own.
    if (text.empty()) return "needs a value";
    const bool negative = text[0] == '-';
    const std::size_t sign = negative || text[0] == '+' ? 1 : 0;
    // A lone sign has no digits after it and fails the first test. The second stops at anything
    // but a digit, which covers "0x10", "1e3", "1.5", a space and a second sign. The range is not
    // checked here.
    if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
        return "takes a decimal integer (got " + thornbeck::cli::quoted(text) + ")";
    // Skips the leading zeros after the sign: for "-007" the sign is 1 and first is 3, so the text
    // becomes "-7"; "+010" becomes "10".
    std::size_t first = text.find_first_not_of('0', sign);
    // With nothing but zeros there is no other digit to find, so the last zero is kept: "000"
    // gives first = 2 and the text "0". Otherwise substr would be called with npos and throw.
    if (first == std::string::npos) first = text.size() - 1;  // zero
    text = (negative ? "-" : "") + text.substr(first);
    return std::string();
}

// The function rewrites its argument, so options attach this with transform(), not check(): CLI11
// discards the changes a check makes, and the parser would then still see the leading zeros.
const CLI::Validator kDecimal(decimalProblem, "", "decimal");

// A comma-separated list of decimal integers, none of them empty, each
// within the range of an int.
const CLI::Validator kDecimalList(
    [](std::string &text) -> std::string {
        // Collects the rewritten items; the option's text is replaced only once every item has
        // passed.
        std::string normal;
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Leaves the item without plus sign and leading zeros, which the digit count below
            // relies on: "000000000005" counts as one digit, not twelve.
            std::string problem = decimalProblem(item);
            if (!problem.empty()) return problem;
            const std::size_t digits = item.size() - (item[0] == '-' ? 1 : 0);
            // The length test runs first so that stoll never sees more than ten digits, which
            // always fit a long long; a longer number would make it throw. The cast then finds
            // what an int cannot hold: 3000000000 has ten digits but comes back changed from the
            // cast, so it is refused.
            if (digits > 10 || std::stoll(item) != static_cast<int>(std::stoll(item)))
                return thornbeck::cli::quoted(item) + " is too large";
            // start is 0 only for the first item, since later ones begin after a comma; thus
            // "010,+20" is joined again as "10,20".
            normal += (start == 0 ? "" : ",") + item;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        text = normal;
        return std::string();
    },
    "", "decimal list");

// Splits a list that kDecimalList has already passed. It does no checking of its own: stoi would
// throw on an empty item or one beyond an int, and nothing in main would catch that.
std::vector<int> decimalList(const std::string &text) {
    std::vector<int> values;
    // An empty text means no values; without this line the loop would hand stoi an empty string.
    if (text.empty()) return values;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // The last item has no comma after it, so substr takes the rest of the text. For "10,20"
        // the comma is at 2, the first item is "10" and the next starts at 3.
        values.push_back(std::stoi(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) return values;
        start = comma + 1;
    }
}

// --decimal: the decimal mark of the numbers in the data files.
const CLI::Validator kDecimalMark(
    [](std::string &text) -> std::string {
        if (text == "." || text == ",") return std::string();
        return "must be . or , (got " + thornbeck::cli::quoted(text) + ")";
    },
    "", "decimal mark");

// Carries a parsed value into an optional member only when its option was on the command line. A
// given 0 thus stays distinct from an option left out, whose member keeps what it had. Call it
// after the parse, as count() is 0 before.
template <typename T>
void setIfGiven(CLI::Option *option, const T &value, std::optional<T> &target) {
    if (option->count() > 0) target = value;
}

// Runs one command and turns its outcome into the exit status. The options travel as an untyped
// pointer so that one function serves all three commands; each caller passes a lambda that casts
// back to the type it was given, and the two must match.
int runCommand(const char *name, int (*command)(const void *), const void *options) {
    int status = 0;
    try {
        status = command(options);
    } catch (const InputError &e) {
        // Pushes out what the command has already printed, so that it comes before the error line
        // when both streams go to the same place.
        std::fflush(stdout);
        // The message can quote names and fields from a file, so it goes through printable() to
        // stay on one line.
        std::fprintf(stderr, "thornbeck %s: %s\n", name, printable(e.what()).c_str());
        return 2;
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "thornbeck %s: out of memory\n", name);
        return 1;
    }
    // What was printed must have arrived (a full disk, a closed pipe).
    errno = 0;
    // fflush reports a failure of this last write, ferror one that happened earlier while the
    // command was printing. In the second case errno may still be 0 from the reset above, and the
    // text "write error" stands in.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "thornbeck %s: cannot write to standard output: %s\n", name,
                     errno != 0 ? std::strerror(errno) : "write error");
        // Replaces the command's own status, so that a caller does not take cut-off output for a
        // complete result.
        return 1;
    }
    return status;
}

}  // namespace
}  // namespace thornbeck::cli

// Declares the options of the three commands, parses, copies the optional values over and runs the
// one command chosen. The parser holds references to the option structs and the local variables,
// so these must outlive app.parse. What is wrong with the command line itself is reported here,
// what goes wrong inside a command by runCommand.
int main(int argc, char **argv) {
    using namespace thornbeck::cli;
    // Comes before any command can open an output, so that a registered temporary file is removed
    // whenever a handled signal ends the program.
    installInterruptHandler();

    CLI::App app{"thornbeck: train random forests on CSV data, predict with them and inspect them.", "thornbeck"};
    // Exactly one command must be given, otherwise the parse fails. The last line of main relies
    // on this.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Print the help of every command");

    // The parser writes only to members whose option is given; the others keep the defaults of the
    // struct.
    TrainOptions train;
    // Landing places for options whose absence matters. Their zeros are not defaults: setIfGiven
    // copies a value on only when the option was used.
    int mtry = 0, minNodeSize = 0, nodeCapacity = 0, seed = 0, trace = 0;
    CLI::App *t = app.add_subcommand("train", "Train a forest on a CSV file and write it to a model file");
    t->add_option("data", train.data, "Training data: CSV with a header row")->required();
    t->add_option("--target", train.target,
                  "Column to predict: classification when it is categorical, regression when numeric; "
                  "without it the forest is unsupervised");
    t->add_option("--model", train.model, "Model file to write")->required();
    t->add_option("--type", train.type, "Force classification, regression or unsupervised")
        ->check(CLI::IsMember({"auto", "classification", "regression", "unsupervised"}));
    t->add_option("--sep", train.separator, "Field separator: one character, or tab (default ,)");
    std::string trainDecimal = ".";
    t->add_option("--decimal", trainDecimal,
                  "Decimal mark of the numbers: . or , (as in 0,5, with --sep ';'); predict needs the same")
        ->transform(kDecimalMark);
    // The delimiter splits "a,b" into two column names, as for the other options that take lists
    // of columns.
    t->add_option("--categorical", train.categorical, "Columns to treat as categorical although numeric")
        ->delimiter(',');
    t->add_option("--numeric", train.numeric,
                  "Columns to read as numbers (every field must be a finite number)")
        ->delimiter(',');
    t->add_option("--exclude", train.exclude, "Columns to leave out")->delimiter(',');
    t->add_option("--trees", train.trees, "Number of trees (default 500)")
        ->transform(kDecimal);
    auto *mtryOpt = t->add_option("--mtry", mtry,
                                  "Variables tried at each split (default: square root of the variable count for "
                                  "classification, a third for regression)")
        ->transform(kDecimal);
    auto *minOpt = t->add_option("--min-node-size", minNodeSize,
                                 "Minimum node size (default 1 for classification, 5 for regression)")
        ->transform(kDecimal);
    auto *capOpt = t->add_option("--node-capacity", nodeCapacity,
                                 "Node slots per tree (default: enough for the sample; odd for classification)")
        ->transform(kDecimal);
    std::vector<std::string> sampleSize;  // each a list; given again, the lists add up
    // Has no delimiter, so kDecimalList sees each argument as a whole list and can reject an empty
    // item in it. The splitting into numbers waits until after the parse.
    t->add_option("--sample-size", sampleSize,
                  "Cases drawn per tree; with --strata one value per stratum (comma-separated)")
        ->transform(kDecimalList)
        ->type_name("INT[,INT...]");
    t->add_flag("--without-replacement", train.withoutReplacement, "Draw the sample without replacement");
    t->add_option("--strata", train.strata, "Column whose values are the strata of a stratified sample");
    t->add_option("--case-weights", train.caseWeights,
                  "Column of case weights: each row is drawn into a tree's sample with probability "
                  "proportional to its weight (not a predictor)");
    t->add_option("--class-weights", train.classWeights,
                  "Class weights: one per class in class order, or label=weight,... (classification)");
    t->add_option("--cutoff", train.cutoffs,
                  "Vote cutoffs: one per class in class order, or label=cutoff,... (classification)");
    t->add_flag("--importance", train.importance, "Permutation importance, printed at the end");
    t->add_option("--local-importance", train.localImportanceFile,
                  "Write per-row importance to this CSV file (implies --importance)");
    t->add_option("--perm-repeats", train.permRepeats, "Permutations per variable and tree (regression)")
        ->transform(kDecimal);
    int permutationTest = 0;
    auto *permutationOpt = t->add_option("--permutation-test", permutationTest,
                  "Importance p-values from N forests grown again on the target permuted (with --importance; "
                  "default: from the variables of importance 0 or below)")
        ->transform(kDecimal)
        ->type_name("N");
    t->add_option("--conditional", train.conditional,
                  "Permute within groups formed by the splits on these variables (conditional importance)")
        ->delimiter(',');
    // Written straight into the struct, which has its own default; the pointer is kept only to
    // record below whether the option was given.
    auto *condOpt = t->add_option("--cond-max-splits", train.condMaxSplits,
                                  "Most conditioning splits forming the groups, 1 to 30 (default 30)")
        ->transform(kDecimal);
    t->add_option("--last-permutation", train.lastPermutationFile,
                  "Write the last tree's permuted values (and group codes) to this CSV file");
    t->add_option("--proximity", train.proximityFile, "Write the row proximities to this CSV file");
    t->add_flag("--oob-proximity", train.oobProximity, "Count only out-of-bag pairs in the proximities");
    int proximityTop = 0;
    auto *topOpt = t->add_option("--proximity-top", proximityTop,
                                 "Write only each row's K largest proximities to the --proximity file (row, "
                                 "neighbour, proximity), without the rows x rows matrix")
        ->type_name("K")
        ->transform(kDecimal);
    t->add_option("--test", train.testFile, "Test data (CSV); scored when it has the target column");
    t->add_option("--test-proximity", train.testProximityFile,
                  "Write the test rows' proximities (to test and training rows) to this CSV file");
    t->add_option("--oob-predictions", train.oobPredictionsFile, "Write the out-of-bag predictions to this CSV file");
    t->add_option("--test-predictions", train.testPredictionsFile, "Write the test predictions to this CSV file");
    t->add_flag("--bias-correction", train.biasCorrection, "Linear bias correction (regression)");
    t->add_flag("--keep-inbag", train.keepInBag, "Keep every tree's in-bag flags in the model");
    t->add_flag("--quantiles", train.quantiles,
                "Keep every tree's training cases per leaf in the model, for predict --quantiles (regression)");
    auto *seedOpt = t->add_option("--seed", seed, "Seed of the random stream (default: a random seed, printed)")
        ->transform(kDecimal);
    auto *traceOpt = t->add_option("--trace", trace, "Print a progress row every this many trees (default: ten rows)")
        ->transform(kDecimal);
    t->add_flag("--quiet", train.quiet, "No progress table");
    t->add_flag("--timings", train.timings, "Print the time of reading, training and writing, and the peak memory, on stderr");
    int threads = 0, blockTrees = 0, predictThreads = 0;
    auto *threadsOpt = t->add_option("--threads", threads,
                                     "Threads growing the blocks of trees, or with --single-stream sharing "
                                     "each regression tree (a single-stream classification forest grows on "
                                     "one thread); default: every core; the forest does not depend on it")
        ->transform(kDecimal);
    auto *blockOpt = t->add_option("--block-trees", blockTrees,
                                   "Trees per block, each block on its own stream of the seed (default: the "
                                   "trees / 64 rounded up, at most 10); the forest "
                                   "depends on it")
        ->transform(kDecimal);
    t->add_option("--memory-limit", train.memoryLimit,
                  "Memory the program may take while training, as bytes or with K, M, G or T (powers of "
                  "1024), e.g. 6G; blocks of trees grow at once only while they fit, which changes no tree "
                  "(default: what the system can give, less a twentieth)");
    t->add_flag("--single-stream", train.singleStream,
                "Grow the forest as one trainer run on the seed's default stream");
    t->add_option("--factor-splits", train.factorSplits,
                  "How a node orders a categorical column's levels before it scans their splits: exact (by "
                  "the node's response; the best of all subsets for regression and two classes), order (by "
                  "level, as numbers) or tree (beyond 32 levels, by the level's response over the tree's "
                  "in-bag cases); default exact");
    t->add_option("--unseen-levels", train.unseenLevels,
                  "New data (--test, and predict unless it says otherwise) with a level no training row has: "
                  "error, right (to the right daughter) or mode (to the daughter that held more training "
                  "cases); default error");

    PredictOptions predict;
    int predictSeed = 0;
    CLI::App *p = app.add_subcommand("predict", "Predict the rows of a CSV file with a model");
    p->add_option("--model", predict.model, "Model file")->required();
    p->add_option("data", predict.data, "Data to predict: CSV with the model's columns")->required();
    p->add_option("--out", predict.out, "Write the predictions to this file (default: standard output)");
    p->add_option("--sep", predict.separator, "Field separator: one character, or tab (default ,)");
    std::string predictDecimal = ".";
    p->add_option("--decimal", predictDecimal, "Decimal mark of the numbers: . or , (default .)")
        ->transform(kDecimalMark);
    p->add_option("--unseen-levels", predict.unseenLevels,
                  "Rows with a level no training row has: error, right or mode (default: as the model was "
                  "trained)");
    p->add_flag("--votes", predict.votes, "Add the vote fraction of every class");
    p->add_flag("--per-tree", predict.perTree, "Add every tree's prediction");
    p->add_flag("--nodes", predict.nodes, "Add every tree's terminal node");
    p->add_option("--quantiles", predict.quantiles,
                  "Add the quantiles at these probabilities, e.g. 0.1,0.5,0.9 (a model trained with --quantiles)");
    p->add_option("--proximity", predict.proximityFile, "Write the proximities of the rows to this CSV file");
    auto *predictThreadsOpt =
        p->add_option("--threads", predictThreads, "Threads (default: every core); the results do not depend on it")
        ->transform(kDecimal);
    auto *predictSeedOpt =
        p->add_option("--seed", predictSeed, "Seed for breaking vote ties (default: the model's seed)")
        ->transform(kDecimal);
    p->add_flag("--timings", predict.timings,
                "Print the time of loading, reading, predicting and writing, and the peak memory, on stderr");

    ShowOptions show;
    CLI::App *s = app.add_subcommand("show", "Describe what a model file holds");
    // --model is required in each command separately, and each binds it to its own struct.
    s->add_option("--model", show.model, "Model file")->required();
    // transform() puts its validator ahead of those already there, so kDecimal runs before the
    // range check although it is written after it: "010" is rewritten to "10" and then checked as
    // ten.
    s->add_option("--rows", show.trajectoryRows, "Rows of the error trajectory (default 10)")
        ->check(CLI::Range(1, 1000000))
        ->transform(kDecimal);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help requests derive from ParseError in CLI11, so they must be caught before it;
        // otherwise asking for help would end with status 2. exit() prints the help and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Names the command the parser had reached, so that the line starts "thornbeck train:" as
        // errors from runCommand do. app.exit() is not used here because it would choose its own
        // status and wording.
        std::string where = "thornbeck";
        for (CLI::App *sub : app.get_subcommands()) where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s\n", where.c_str(), printable(e.what()).c_str());
        return 2;
    }
    setIfGiven(mtryOpt, mtry, train.mtry);
    setIfGiven(permutationOpt, permutationTest, train.permutationTest);
    setIfGiven(minOpt, minNodeSize, train.minNodeSize);
    setIfGiven(capOpt, nodeCapacity, train.nodeCapacity);
    setIfGiven(seedOpt, seed, train.seed);
    setIfGiven(traceOpt, trace, train.traceEvery);
    setIfGiven(predictSeedOpt, predictSeed, predict.seed);
    setIfGiven(threadsOpt, threads, train.threads);
    setIfGiven(blockOpt, blockTrees, train.blockTrees);
    setIfGiven(topOpt, proximityTop, train.proximityTop);
    setIfGiven(predictThreadsOpt, predictThreads, predict.threads);
    train.condMaxSplitsGiven = condOpt->count() > 0;
    // Repeated options add up in order: "10,20" followed by "5" gives 10, 20, 5.
    for (const std::string &list : sampleSize)
        for (int v : decimalList(list)) train.sampleSize.push_back(v);
    // kDecimalMark has let only "." or "," through, so the first character is the whole mark.
    train.decimal = trainDecimal[0];
    predict.decimal = predictDecimal[0];

    // The lambda captures nothing, which lets it convert to the plain function pointer runCommand
    // takes.
    if (t->parsed())
        return runCommand("train", [](const void *o) { return runTrain(*static_cast<const TrainOptions *>(o)); },
                          &train);
    if (p->parsed())
        return runCommand("predict",
                          [](const void *o) { return runPredict(*static_cast<const PredictOptions *>(o)); }, &predict);
    // Needs no test: a successful parse means one command was given, and the other two have been
    // ruled out.
    return runCommand("show", [](const void *o) { return runShow(*static_cast<const ShowOptions *>(o)); }, &show);
}
