// The signal handlers and what they may touch: only sig_atomic_t flags, fixed
// buffers, unlink and _exit, all safe inside a signal handler.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "thornbeck_host.h"

namespace thornbeck::cli {
namespace {

constexpr int kSlots = 16;
constexpr unsigned kGraceSeconds = 5;
constexpr int kPathBytes = 4096;

char temporaryPath[kSlots][kPathBytes];
volatile std::sig_atomic_t temporaryInUse[kSlots];
volatile std::sig_atomic_t hostHandlesInterrupt = 0;
volatile std::sig_atomic_t interruptPassed = 0;

void endNow(int) {
    for (int i = 0; i < kSlots; ++i)
        if (temporaryInUse[i]) unlink(temporaryPath[i]);
    static const char message[] = "thornbeck: interrupted\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(kInterruptedStatus);
}

// SIGTERM, SIGHUP and SIGPIPE: the temporary files go as on an interrupt,
// then the signal ends the program with its default action, so that the
// caller sees what stopped it. A reader that went away (a closed pipe) is
// no news to the caller: that one ends the program quietly.
void endBySignal(int signal) {
    for (int i = 0; i < kSlots; ++i)
        if (temporaryInUse[i]) unlink(temporaryPath[i]);
    static const char terminated[] = "thornbeck: terminated\n", hungUp[] = "thornbeck: hung up\n";
    if (signal == SIGHUP) (void)!write(STDERR_FILENO, hungUp, sizeof hungUp - 1);
    else if (signal == SIGTERM) (void)!write(STDERR_FILENO, terminated, sizeof terminated - 1);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached
}

void onInterrupt(int signal) {
    if (hostHandlesInterrupt && !interruptPassed) {
        interruptPassed = 1;
        hostRequestInterrupt();
        // The trainer checks after every tree; should it not get there
        // within a few seconds (one tree on large data can take minutes),
        // end the program anyway. Nothing is being written at this stage.
        alarm(kGraceSeconds);
        return;
    }
    endNow(signal);
}

void setEndingSignalsBlocked(bool blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    struct sigaction endAction {};
    endAction.sa_handler = endBySignal;
    sigemptyset(&endAction.sa_mask);
    // A second ending signal waits until the first has cleaned up.
    sigaddset(&endAction.sa_mask, SIGINT);
    sigaddset(&endAction.sa_mask, SIGTERM);
    sigaddset(&endAction.sa_mask, SIGHUP);
    sigaddset(&endAction.sa_mask, SIGPIPE);
    sigaction(SIGTERM, &endAction, nullptr);
    sigaction(SIGHUP, &endAction, nullptr);
    // Not when SIGPIPE was ignored by whoever started the program: writes
    // then fail with EPIPE and the error is reported.
    struct sigaction pipeAction {};
    if (sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler != SIG_IGN)
        sigaction(SIGPIPE, &endAction, nullptr);
    struct sigaction alarmAction {};
    alarmAction.sa_handler = endNow;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
}

HostInterruptScope::HostInterruptScope() {
    interruptPassed = 0;
    hostClearInterrupt();
    hostHandlesInterrupt = 1;
}

HostInterruptScope::~HostInterruptScope() {
    alarm(0);
    hostHandlesInterrupt = 0;
}

CommitScope::CommitScope() { setEndingSignalsBlocked(true); }
CommitScope::~CommitScope() { setEndingSignalsBlocked(false); }

int registerTemporary(const char *path) {
    const std::size_t length = std::strlen(path);
    if (length + 1 > static_cast<std::size_t>(kPathBytes)) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (temporaryInUse[i]) continue;
        std::memcpy(temporaryPath[i], path, length + 1);
        temporaryInUse[i] = 1;  // set after the path is complete
        return i;
    }
    return -1;
}

void unregisterTemporary(int slot) {
    if (slot >= 0 && slot < kSlots) temporaryInUse[slot] = 0;
}

}  // namespace thornbeck::cli
