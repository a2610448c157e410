// Output files, written the way the kind of file at the path asks for:
// - a regular file (or a new one) appears whole or not at all: the text goes
//   to a temporary file beside it, which is synced and renamed over it on
//   commit, and removed when the output is never committed;
// - a symbolic link is followed, and its final target is replaced in the
//   same way, so that the link stays (a dangling link gets its target made);
// - anything else that exists (a character device, a FIFO, a socket, a link
//   to an open descriptor such as /dev/stdout) is opened and written in
//   place, never renamed over, with write and close errors reported.
// The path "-" writes to standard output. docs/outputs.md says the same for
// users.
#ifndef THORNBECK_CLI_OUTPUT_FILE_H
#define THORNBECK_CLI_OUTPUT_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace thornbeck::cli {

// How an output path is to be written, decided from what is there now.
struct OutputPlan {
    enum class Kind {
        Replace,         // a temporary file beside `target`, renamed onto it
        InPlace,         // `target` opened for writing where it is
        StandardStream,  // the descriptor `stream` (1 or 2) that `target` names
    };
    Kind kind = Kind::Replace;
    std::string target;   // for Replace: the final file, links followed
    bool exists = false;  // whether `target` exists (info is its stat)
    struct stat info {};
    int stream = -1;
};

// Follows the links at `path` (at most 40) and decides. Throws InputError
// with a message that starts with `prefix` for a directory, a block device,
// a loop of links, a link in a shared sticky directory that belongs to
// another user (which the kernel would not follow either), or a path that
// cannot be looked at.
OutputPlan planOutput(const std::string &path, const std::string &prefix = "");

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(std::string_view text);
    // True while a temporary file (renamed on commit) has nothing buffered:
    // it can then be written at any offset with writeAt, by one other thread
    // at a time, and is continued with continueAt before write is used again.
    bool positioned() const { return fd_ >= 0 && !inPlace_ && !borrowed_ && !finished_ && buffer_.empty(); }
    void writeAt(std::uint64_t offset, std::string_view text);
    void continueAt(std::uint64_t offset);
    // Flushes, and for a temporary file syncs and closes it; commit() then
    // renames it. An output written in place is complete after finish().
    void finish();
    void commit();
    const std::string &path() const { return path_; }
    // True for "-" and for a path that names this program's standard output.
    bool writesToStandardOutput() const { return borrowed_ && fd_ == 1; }

private:
    void openInPlace(const OutputPlan &plan);
    void openTemporary(const OutputPlan &plan);
    void flush();
    void writeAll(std::string_view text);
    void discard();

    std::string path_;
    std::string target_;  // what the temporary file is renamed onto
    std::string temporary_;
    std::string buffer_;
    int fd_ = -1;
    int slot_ = -1;
    bool borrowed_ = false;  // fd_ is standard output or error: never closed
    bool inPlace_ = false;   // no temporary file: fd_ is the output itself
    bool regularInPlace_ = false;
    bool finished_ = false;
    bool committed_ = false;
};

// True for "-" and for a path that leads to this program's standard output
// (/dev/stdout, or a link to it): for an output that must not share it with
// the program's report. Its message is standardOutputRefusal's.
bool namesStandardOutput(const std::string &path);
std::string standardOutputRefusal(const std::string &path, const std::string &option);

// Checks before any work that an output can be written: a new or regular
// file's directory exists and is writable, and anything else is writable
// where it is (see planOutput for what is refused).
void checkOutputPath(const std::string &path, const std::string &option);

// A file named on the command line and the option (or role) that names it.
struct NamedFile {
    std::string path;
    std::string role;  // "--model", or "the data file"
};

// Refuses an output that is one of the inputs or the same file as another
// output. Files are compared by identity (device and inode, links followed),
// so that "dir/./d.csv", a symbolic or a hard link all count as "dir/d.csv";
// an output that does not exist yet is its directory's identity and its
// name, after following any dangling link. Empty paths, "-" and character
// devices (which lose nothing when written twice, like /dev/null) are
// skipped.
void checkDistinctFiles(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs);

// Finishes every output, then renames them all with interrupts held back.
void commitAll(const std::vector<OutputFile *> &outputs);

// Temporary files are named ".NAME.thornbeck-PID.XXXXXX" (NAME shortened
// when it is long), PID being the process that writes them, and are locked
// (flock) by it while they are open. Before it makes a temporary file in a
// directory, a run removes the temporary files there that a process left
// when it was killed: entries with exactly that form, regular files (links
// are never followed), owned by the same user, whose process is gone and
// whose lock nobody holds.
std::string temporaryPattern(const std::string &name, long pid);
// The owning PID of a name of that form, or -1 for any other name.
long temporaryOwner(std::string_view name);
// Removes what is described above from `directory`; returns how many files.
int removeStaleTemporaries(const std::string &directory);

// CSV text helpers: a field quoted when it needs to be, and a double in the
// shortest form that reads back to the same value.
std::string csvField(std::string_view text, char separator = ',');
std::string formatDouble(double value);

}  // namespace thornbeck::cli

#endif
