// Output files that appear whole or not at all: the text goes to a
// temporary file made with mkstemp in the target's directory, which is
// synced and renamed over the target on commit. An output that is never
// committed (an error, an interrupt) is removed. The path "-" writes to
// standard output instead, without a temporary file.
#ifndef THORNBECK_CLI_OUTPUT_FILE_H
#define THORNBECK_CLI_OUTPUT_FILE_H

#include <string>
#include <string_view>
#include <vector>

namespace thornbeck::cli {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(std::string_view text);
    // Flushes and syncs the temporary file; commit() then renames it.
    void finish();
    void commit();
    const std::string &path() const { return path_; }

private:
    void flush();
    void writeAll(std::string_view text);
    void discard();

    std::string path_;
    std::string temporary_;
    std::string buffer_;
    int fd_ = -1;
    int slot_ = -1;
    bool toStdout_ = false;
    bool finished_ = false;
    bool committed_ = false;
};

// Checks before any work that an output can be created: its directory exists
// and is writable and the path is not a directory.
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
// name. Empty paths and "-" are skipped.
void checkDistinctFiles(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs);

// Finishes every output, then renames them all with interrupts held back.
void commitAll(const std::vector<OutputFile *> &outputs);

// CSV text helpers: a field quoted when it needs to be, and a double in the
// shortest form that reads back to the same value.
std::string csvField(std::string_view text, char separator = ',');
std::string formatDouble(double value);

}  // namespace thornbeck::cli

#endif
