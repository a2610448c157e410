// SIGINT handling. By default an interrupt ends the program at once with
// status 130, after removing every temporary output file still open, so no
// partial file is left. SIGTERM, SIGHUP and SIGPIPE (a reader of an output
// went away) remove them too, then end the program by their default action.
// While classRF runs (it checks for interrupts after every tree) the first
// interrupt is passed to the host instead and the call is abandoned at the
// next check; a second one, or the check not coming within a few seconds,
// ends the program.
#ifndef THORNBECK_CLI_INTERRUPT_H
#define THORNBECK_CLI_INTERRUPT_H

namespace thornbeck::cli {

inline constexpr int kInterruptedStatus = 130;

void installInterruptHandler();

// While a HostInterruptScope lives, SIGINT is handed to the host.
class HostInterruptScope {
public:
    HostInterruptScope();
    ~HostInterruptScope();
    HostInterruptScope(const HostInterruptScope &) = delete;
    HostInterruptScope &operator=(const HostInterruptScope &) = delete;
};

// While a CommitScope lives, SIGINT, SIGTERM and SIGHUP are held back
// (blocked), so that a set of finished outputs is renamed into place as a
// whole or not at all, and a temporary file is never made without being
// registered.
class CommitScope {
public:
    CommitScope();
    ~CommitScope();
    CommitScope(const CommitScope &) = delete;
    CommitScope &operator=(const CommitScope &) = delete;
};

// Registers a temporary file to be removed when an interrupt ends the
// program; returns a slot for unregisterTemporary, or -1 when the path does
// not fit.
int registerTemporary(const char *path);
void unregisterTemporary(int slot);

}  // namespace thornbeck::cli

#endif
