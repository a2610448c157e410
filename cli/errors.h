// Errors of the command-line layer. An InputError is something the person
// running the program can fix (a bad file, column or option); it ends the
// command with one line on stderr and status 2.
#ifndef THORNBECK_CLI_ERRORS_H
#define THORNBECK_CLI_ERRORS_H

#include <stdexcept>
#include <string>

namespace thornbeck::cli {

class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string &message) : std::runtime_error(message) {}
};

// Quotes a name for a message: column "Sepal.Length".
inline std::string quoted(const std::string &name) { return "\"" + name + "\""; }

}  // namespace thornbeck::cli

#endif
