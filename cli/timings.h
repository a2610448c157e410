// --timings: wall time spent in each phase of a command (reading, the
// library's work, writing) and the peak memory, printed on stderr, so that
// the program's own share can be told from the library's.
#ifndef THORNBECK_CLI_TIMINGS_H
#define THORNBECK_CLI_TIMINGS_H

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace thornbeck::cli {

class PhaseTimes {
public:
    explicit PhaseTimes(bool enabled) : enabled_(enabled) {}

    // Adds the time since the last mark (or since construction) to `phase`.
    void mark(const char *phase) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        for (auto &entry : phases_)
            if (entry.first == phase) {
                entry.second += seconds;
                return;
            }
        phases_.emplace_back(phase, seconds);
    }

    void print(const char *command) const {
        if (!enabled_) return;
        std::string text;
        for (const auto &[phase, seconds] : phases_) {
            char item[64];
            std::snprintf(item, sizeof item, "%s%s %.3f s", text.empty() ? "" : ", ", phase.c_str(), seconds);
            text += item;
        }
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "thornbeck %s: timings: %s; peak memory %ld MB\n", command, text.c_str(),
                     usage.ru_maxrss / 1024);
    }

private:
    bool enabled_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, double>> phases_;
};

}  // namespace thornbeck::cli

#endif
