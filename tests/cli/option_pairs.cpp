// Trains with every pairing of the trainer's options on small random CSV
// files that hold numeric and categorical columns, and checks what a user
// would: a run either succeeds with every requested file in place and a
// model that reads back and predicts, or ends with status 2, one line on
// stderr and no file left behind. Nothing else (a crash, an abort, a
// sanitizer report, another status) is accepted.
//
//   option_pairs THORNBECK_BINARY pairs [SEED]
//       every option with every forest kind, and every two options
//       together; each combination must succeed exactly when both options
//       apply to the kind of forest trained
//   option_pairs THORNBECK_BINARY random SECONDS [SEED]
//       random sets of options on random data shapes for that long; only
//       the outcome rules above are checked
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "model_file.h"

// POSIX leaves this declaration to the program. run() hands it to posix_spawn so that the child
// sees the same environment as the harness.
extern char **environ;

namespace thornbeck::cli {
namespace {

// The values double as bit positions in Feature::kinds and as indexes into kKindNames here and the
// `want` table in check(), so reordering them means reordering those too.
enum Kind { kClassification, kRegression, kUnsupervised };
constexpr const char *kKindNames[] = {"classification", "regression", "unsupervised"};
// Bit masks over Kind: 1 is classification, 2 regression, 4 unsupervised. kClassKinds is therefore
// both kinds that vote on classes, without regression.
constexpr unsigned kAllKinds = 7, kClassKinds = 1 | 4;

// The shape of one random data set.
struct Data {
    int rows = 0, testRows = 0;
    std::vector<std::string> header;
    // Cells are kept as ready-made text in header order, so that writeCsv can match a cell to its
    // column by index.
    std::vector<std::vector<std::string>> train, test;
};

// One option (or a small group that belongs together) with the kinds of
// forest it applies to. Outputs are named by the option's own file key.
struct Feature {
    // Shown nowhere in the output; check() compares it with "trace" to decide whether to add
    // --quiet.
    const char *name;
    // Bit k is set when the option applies to the Kind with value k; applies() reads it.
    unsigned kinds;
    // Arguments for the kind; `file` turns a key into a path in the run's
    // folder, and registers the file with its expected line count.
    std::function<std::vector<std::string>(Kind, const Data &, const std::function<std::string(const char *, long)> &)>
        args;
};

// Our own generator, so that the data is the same with every standard
// library (a std:: distribution is not).
struct Stream {
    std::mt19937_64 engine;
    explicit Stream(std::uint64_t seed) : engine(seed) {}
    // Gives 0 to n - 1; n must be positive, since zero would divide by zero. The bias of the
    // remainder is negligible for the small n used here.
    int below(int n) { return static_cast<int>(engine() % static_cast<std::uint64_t>(n)); }
    // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. The
    // result is exact and lies in [0, 1), so 1 is never returned.
    double unit() { return static_cast<double>(engine() >> 11) * 0x1p-53; }
};

Data makeData(Stream &s, int rows, int testRows) {
    Data d;
    d.rows = rows;
    d.testRows = testRows;
    d.header = {"x1", "x2", "k", "g", "h", "cls", "num", "st"};
    // Called for training and test rows alike, with i starting again at 0 for each set.
    auto row = [&](int i) {
        char a[32], b[32], c[32];
        std::snprintf(a, sizeof a, "%.4f", s.unit() * 10 - 5);
        // Three significant digits bring in repeated values and, near the top of the range,
        // exponent notation: 999.7 is written as 1e+03.
        std::snprintf(b, sizeof b, "%.3g", s.unit() * 1000);
        std::snprintf(c, sizeof c, "%.5f", s.unit() * 3);
        // Every class and stratum appears; the strata hold at least a third
        // of the rows each.
        const char *cls[] = {"p", "q", "r"};
        const char *level[] = {"a", "b", "c", "d"};
        // The braces matter: an initializer list is evaluated left to right, so the draws happen
        // in a fixed order. As arguments of an ordinary function call their order would be up to
        // the compiler, and one seed could give different data.
        return std::vector<std::string>{a, b, std::to_string(s.below(5)), level[s.below(4)],
                                        s.below(3) == 0 ? "no" : "yes", i < 3 ? cls[i] : cls[s.below(3)], c,
                                        "s" + std::to_string(i % 3 + 1)};
    };
    // Training rows are drawn before test rows from one stream, so a change in `rows` also changes
    // the test data.
    for (int i = 0; i < rows; ++i) d.train.push_back(row(i));
    for (int i = 0; i < testRows; ++i) d.test.push_back(row(i));
    return d;
}

// Leaves out the column named `without`; an empty name drops nothing, because no header is empty.
// Cells are written unquoted, which works as long as none holds a comma or a quote.
void writeCsv(const std::string &path, const Data &d, const std::vector<std::vector<std::string>> &rows,
              const std::string &without) {
    std::ofstream out(path);
    std::string line;
    // The comma depends on whether anything has been written yet, not on c, so dropping the first
    // column would not leave a leading comma. This relies on the first written cell being
    // non-empty.
    for (std::size_t c = 0; c < d.header.size(); ++c)
        if (d.header[c] != without) line += (line.empty() ? "" : ",") + d.header[c];
    out << line << "\n";
    for (const auto &r : rows) {
        line.clear();
        for (std::size_t c = 0; c < r.size(); ++c)
            if (d.header[c] != without) line += (line.empty() ? "" : ",") + r[c];
        out << line << "\n";
    }
}

// Jobs hold pointers to elements of the returned vector, so the caller must keep it alive and
// unchanged while they run.
std::vector<Feature> features() {
    using Args = std::vector<std::string>;
    using File = std::function<std::string(const char *, long)>;
    // Table order has meaning: check() adds options in this order, and the first one to give an
    // option wins. With sample-size and tiny-sample together, the run gets --sample-size 8 and the
    // 2 is dropped.
    return {
        {"strata", 1, [](Kind, const Data &, const File &) { return Args{"--strata", "st"}; }},
        {"sample-size", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--sample-size", "8"}; }},
        {"tiny-sample", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--sample-size", "2"}; }},
        {"without-replacement", kAllKinds,
         [](Kind, const Data &, const File &) { return Args{"--without-replacement"}; }},
        {"class-weights", 1, [](Kind, const Data &, const File &) { return Args{"--class-weights", "1,2.5,0.5"}; }},
        {"named-cutoff", kClassKinds,
         [](Kind k, const Data &, const File &) {
             // The cutoffs are given by class name, and an unsupervised forest has its own two
             // classes in place of p, q and r. Both lists add up to 1.
             return Args{"--cutoff", k == kUnsupervised ? "original=0.4,synthetic=0.6" : "p=0.3,q=0.3,r=0.4"};
         }},
        {"importance", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--importance"}; }},
        {"local-importance", kAllKinds,
         [](Kind, const Data &d, const File &f) { return Args{"--local-importance", f("local", d.rows + 1)}; }},
        {"conditional", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--conditional", "x1"}; }},
        {"cond-max-splits", kAllKinds,
         [](Kind, const Data &, const File &) { return Args{"--conditional", "g,k", "--cond-max-splits", "2"}; }},
        {"last-permutation", kAllKinds,
         [](Kind k, const Data &d, const File &f) {
             // Unsupervised output has twice as many data lines: 30 rows give 61 lines with the
             // header, against 31 for the other kinds.
             return Args{"--last-permutation", f("lastperm", (k == kUnsupervised ? 2 : 1) * d.rows + 1)};
         }},
        {"perm-repeats", 2, [](Kind, const Data &, const File &) { return Args{"--perm-repeats", "3"}; }},
        {"proximity", kAllKinds,
         [](Kind, const Data &d, const File &f) { return Args{"--proximity", f("prox", d.rows + 1)}; }},
        {"oob-proximity", kAllKinds,
         [](Kind, const Data &d, const File &f) {
             // Uses the same key as the proximity feature, so the two together name one file,
             // which is registered once.
             return Args{"--proximity", f("prox", d.rows + 1), "--oob-proximity"};
         }},
        {"labelled-test", kAllKinds,
         [](Kind, const Data &d, const File &f) {
             // The -1 marks test.csv as an input, which has no line count to check; testpred is an
             // output with a header and one line per test row.
             return Args{"--test", f("test.csv", -1), "--test-predictions", f("testpred", d.testRows + 1)};
         }},
        {"unlabelled-test", kAllKinds,
         [](Kind, const Data &, const File &f) { return Args{"--test", f("testx.csv", -1)}; }},
        {"test-proximity", kAllKinds,
         [](Kind, const Data &d, const File &f) {
             // Next to unlabelled-test, the earlier --test testx.csv is the one kept. The expected
             // count still holds, since both test files have the same number of rows.
             return Args{"--test", f("test.csv", -1), "--proximity", f("prox", d.rows + 1), "--test-proximity",
                         f("testprox", d.testRows + 1)};
         }},
        {"oob-predictions", kAllKinds,
         [](Kind, const Data &d, const File &f) { return Args{"--oob-predictions", f("oob", d.rows + 1)}; }},
        {"bias-correction", 2, [](Kind, const Data &, const File &) { return Args{"--bias-correction"}; }},
        {"keep-inbag", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--keep-inbag"}; }},
        {"node-capacity", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--node-capacity", "7"}; }},
        {"min-node-size", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--min-node-size", "3"}; }},
        {"mtry", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--mtry", "2"}; }},
        {"categorical", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--categorical", "k"}; }},
        {"exclude", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--exclude", "x2"}; }},
        {"trace", kAllKinds, [](Kind, const Data &, const File &) { return Args{"--trace", "2"}; }},
    };
}

struct Outcome {
    // Stays -1 when the child could not be started, which check() reports as a failure because it
    // accepts just 0 and 2.
    int status = -1;
    std::string err;
};

// args[0] must be a path to the program, since posix_spawn does not search PATH. Blocks until the
// child ends, then returns its status and all it wrote to stderr.
Outcome run(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<char *> argv;
    // argv needs writable char pointers, so the strings are copied. The copy must not be resized
    // after its pointers are taken and has to live until the spawn.
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With a file instead of a pipe, the child can be waited for first and read afterwards; a long
    // report cannot block it on a full pipe. Each run in the same folder overwrites the file.
    const std::string err = dir + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Outcome o;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // Waits for this pid and not for just any child, because other workers have children of
        // their own at the same time. A signal that interrupts the wait leads to another try.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by signal is mapped as shells do it: an abort, signal 6, becomes 134. Such a value
        // can't be mistaken for the accepted 0 or 2.
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    o.err = text.str();
    return o;
}

// Names starting with a dot are included, which the check for leftover temporary files needs.
// "stderr" is removed because run() creates it itself, and it would otherwise look like a file
// left by the trainer.
std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    names.erase("stderr");
    return names;
}

// A last line without a newline still counts. A missing file gives 0, which never matches an
// expected count, as those include a header.
long lineCount(const std::string &path) {
    std::ifstream in(path);
    long n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// One training run with the given kind and features; returns "" when every
// check holds, else what went wrong. `expectSuccess`: 1 must succeed, 0
// must be refused, -1 either.
std::string check(const std::string &binary, const std::string &dir, Kind kind, const std::vector<const Feature *> &on,
                  const Data &d, int expectSuccess) {
    // The inputs are written before the folder is first listed, so they belong to the state a
    // refused run must leave unchanged.
    writeCsv(dir + "/train.csv", d, d.train, "");
    writeCsv(dir + "/test.csv", d, d.test, "");
    // Drops the target column of the kind being trained; an unsupervised run has no target, so its
    // copy keeps all columns.
    writeCsv(dir + "/testx.csv", d, d.test, kind == kClassification ? "cls" : kind == kRegression ? "num" : "");
    std::vector<std::pair<std::string, long>> expected;  // output path, lines
    // Returns the same path for the same key and registers an output once, however many features
    // ask for it. A negative count means the path is not checked by line count.
    auto file = [&](const char *key, long lines) {
        const std::string path = dir + "/" + key;
        if (lines >= 0) {
            bool known = false;
            for (const auto &e : expected) known = known || e.first == path;
            if (!known) expected.emplace_back(path, lines);
        }
        return path;
    };
    std::vector<std::string> args{binary, "train", dir + "/train.csv", "--model", file("m.model", -1), "--trees",
                                  "4", "--seed", "17"};
    if (kind == kClassification) args.insert(args.end(), {"--target", "cls"});
    if (kind == kRegression) args.insert(args.end(), {"--target", "num"});
    if (kind == kUnsupervised) args.insert(args.end(), {"--type", "unsupervised"});
    std::set<std::string> given;
    bool traced = false;
    for (const Feature *f : on) {
        const std::vector<std::string> more = f->args(kind, d, file);
        // An option given by two features is kept once, as the first gave it.
        for (std::size_t i = 0; i < more.size(); ++i) {
            // An item has a value when the next one does not start with "--". In {"--proximity",
            // path, "--oob-proximity"} the first takes the path and the last stands alone, so no
            // value in the table may start with "--".
            const bool valued = i + 1 < more.size() && more[i + 1].rfind("--", 0) != 0;
            if (given.insert(more[i]).second) {
                args.push_back(more[i]);
                if (valued) args.push_back(more[i + 1]);
            }
            // The value is stepped over even when its option was dropped as a repeat; otherwise it
            // would be taken for an option in the next round.
            if (valued) ++i;
        }
        traced = traced || std::string(f->name) == "trace";
    }
    // Left out when tracing is asked for, so that the two are not combined.
    if (!traced) args.push_back("--quiet");
    std::string command;
    for (std::size_t i = 1; i < args.size(); ++i) command += " " + args[i];

    const std::set<std::string> before = listing(dir);
    const Outcome t = run(args, dir);
    auto fail = [&](const std::string &what) { return "thornbeck" + command + "\n    " + what; };
    if (t.status == 2) {
        if (expectSuccess == 1) return fail("refused: " + t.err);
        // The first newline must be the last character, which rejects both a second line and a
        // missing newline. The empty test has to stay: for an empty text, size() - 1 wraps to
        // npos, which equals the failed find, and the text would pass.
        if (t.err.empty() || t.err.find('\n') != t.err.size() - 1)
            return fail("status 2 needs one line on stderr, got: " + t.err);
        if (listing(dir) != before) return fail("a refused run left a file behind");
        return "";
    }
    // Also catches crashes (128 and up) and a child that never started (-1).
    if (t.status != 0) return fail("status " + std::to_string(t.status) + ": " + t.err);
    if (expectSuccess == 0) return fail("trained although an option does not apply to " +
                                        std::string(kKindNames[kind]) + " forests");
    for (const std::string &name : listing(dir))
        if (name[0] == '.') return fail("temporary file left: " + name);
    // Reached only after success, so a requested output that was not written shows up here as 0
    // lines.
    for (const auto &[path, lines] : expected)
        if (lineCount(path) != lines)
            return fail(path + ": " + std::to_string(lineCount(path)) + " lines, expected " + std::to_string(lines));
    try {
        const Model m = readModelFile(dir + "/m.model");
        // Indexed by Kind, so it must keep the order of that enum.
        const ForestKind want[] = {ForestKind::Classification, ForestKind::Regression, ForestKind::Unsupervised};
        if (m.kind != want[kind]) return fail("the model is of another kind");
    } catch (const InputError &e) {
        return fail(std::string("the model does not read back: ") + e.what());
    }
    // The training rows hold every level the model knows.
    const Outcome p = run({binary, "predict", "--model", dir + "/m.model", dir + "/train.csv", "--votes", "--nodes",
                           "--per-tree", "--proximity", dir + "/pred-prox", "--out", dir + "/pred"},
                          dir);
    // Unlike training, prediction has no accepted refusal: a model just trained must predict its
    // own training rows, whatever options shaped it.
    if (p.status != 0) return fail("predict: status " + std::to_string(p.status) + ": " + p.err);
    if (lineCount(dir + "/pred") != d.rows + 1 || lineCount(dir + "/pred-prox") != d.rows + 1)
        return fail("predict wrote the wrong number of rows");
    return "";
}

struct Job {
    Kind kind;
    std::vector<const Feature *> on;
    // Passed on to check(): 1 must succeed, 0 must be refused, -1 leaves both open.
    int expectSuccess;
    int rows, testRows;
    // Seeds the data set alone; the trainer gets a fixed --seed in check().
    std::uint64_t seed;
};

// For kinds 5 and regression, 5 >> 1 is 2, whose low bit is 0: does not apply. For unsupervised, 5
// >> 2 is 1: applies.
bool applies(const Feature &f, Kind k) { return (f.kinds >> k) & 1u; }

// Workers pull jobs until `next` returns false, and it must go on returning false, as each worker
// asks for itself. It is called under the lock, so it may change shared state without guarding it.
// Returns the exit code for main.
int runJobs(const std::string &binary, const std::function<bool(Job &)> &next, int workers) {
    // mkdtemp replaces the six X's in place, so this must be a writable string that ends in them.
    std::string root = (std::filesystem::temp_directory_path() / "thornbeck-pairs-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::mutex lock;
    std::atomic<int> failures{0}, done{0};
    auto work = [&](int id) {
        // A folder per worker keeps the before-and-after listings in check() free of other
        // workers' files.
        const std::string dir = root + "/w" + std::to_string(id);
        while (true) {
            Job job;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (!next(job)) return;
            }
            // Starts each job with an empty folder, since outputs of the previous job could pass
            // for this one's or hide a missing file.
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
            Stream s(job.seed);
            // The data depends on the job's own seed and sizes, not on which worker takes it or
            // when.
            const Data d = makeData(s, job.rows, job.testRows);
            const std::string problem = check(binary, dir, job.kind, job.on, d, job.expectSuccess);
            ++done;
            if (!problem.empty()) {
                // Shares the lock with `next`. A failure is reported and the remaining jobs still
                // run.
                std::lock_guard<std::mutex> hold(lock);
                std::printf("FAIL (%s, %d rows): %s\n", kKindNames[job.kind], job.rows, problem.c_str());
                ++failures;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(work, i);
    // All workers must be finished before the root is removed, because their folders lie inside
    // it.
    for (std::thread &t : pool) t.join();
    std::filesystem::remove_all(root);
    std::printf("%d runs, %d failed\n", done.load(), failures.load());
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace thornbeck::cli

int main(int argc, char **argv) {
    using namespace thornbeck::cli;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BINARY pairs [SEED] | BINARY random SECONDS [SEED]\n", argv[0]);
        return 1;
    }
    const std::string binary = argv[1], mode = argv[2];
    // Outlives the jobs, which point into it.
    static const std::vector<Feature> all = features();
    const int workers = 4;
    if (mode == "pairs") {
        // Without a seed the pairs are run with 1, so repeated runs use the same data.
        const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
        std::vector<Job> jobs;
        // Every option alone with every kind, then every two options with a
        // kind that both apply to (turn about), or, when there is none, with
        // a kind one of them does not apply to.
        for (const Feature &f : all)
            for (Kind k : {kClassification, kRegression, kUnsupervised})
                jobs.push_back({k, {&f}, applies(f, k) ? 1 : 0, 0, 0, 0});
        // Advances only for pairs that share a kind, so successive pairs go through their common
        // kinds in turn.
        int turn = 0;
        for (std::size_t a = 0; a < all.size(); ++a)
            for (std::size_t b = a + 1; b < all.size(); ++b) {
                std::vector<Kind> both;
                for (Kind k : {kClassification, kRegression, kUnsupervised})
                    if (applies(all[a], k) && applies(all[b], k)) both.push_back(k);
                // Without a common kind, this picks one that the first option does not apply to.
                // Strata (classification) with bias-correction (regression) is trained as
                // regression and must be refused because of strata.
                const Kind k = both.empty() ? (applies(all[a], kClassification) ? kRegression : kClassification)
                                            : both[turn++ % both.size()];
                jobs.push_back({k, {&all[a], &all[b]}, both.empty() ? 0 : 1, 0, 0, 0});
            }
        std::size_t i = 0;
        for (Job &j : jobs) {
            // Gives 30 to 40 training rows and, below, 5 to 8 test rows; as 11 and 4 share no
            // factor, the combination of sizes repeats only after 44 jobs.
            j.rows = 30 + static_cast<int>(i % 11);
            j.testRows = 5 + static_cast<int>(i % 4);
            // The index is added so that jobs get different data, and the large factor keeps the
            // ranges of neighbouring run seeds apart. i advances here, after both sizes have used
            // it.
            j.seed = seed * 1000003 + i++;
        }
        std::size_t at = 0;
        // The comma expression copies the next job into j and then yields true; `at` needs no
        // guard because runJobs calls this under its lock.
        return runJobs(binary, [&](Job &j) { return at < jobs.size() ? (j = jobs[at++], true) : false; }, workers);
    }
    if (mode == "random" && argc > 3) {
        const double seconds = std::atof(argv[3]);
        const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10)
                                            : static_cast<std::uint64_t>(std::random_device{}());
        // The seed is printed so that the sequence of jobs can be drawn again; how many of them
        // run depends on the time.
        std::printf("random option sets for %g s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
        // Gets the seed out at once, even when stdout is buffered and the program is later killed.
        std::fflush(stdout);
        Stream s(seed);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        return runJobs(
            binary,
            [&](Job &j) {
                // Checked only when a job is handed out, so runs already started finish after the
                // deadline.
                if (std::chrono::steady_clock::now() >= end) return false;
                j.kind = static_cast<Kind>(s.below(3));
                j.on.clear();
                // Each option is taken with a chance of one in four, which may also leave the set
                // empty.
                for (const Feature &f : all)
                    if (s.below(4) == 0) j.on.push_back(&f);
                j.expectSuccess = -1;
                // Gives 3 to 62 rows; with three as the minimum, makeData can still place each
                // class once.
                j.rows = 3 + s.below(60);
                j.testRows = 1 + s.below(10);
                j.seed = s.engine();
                return true;
            },
            workers);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
}
