// Temporary-file-and-rename outputs.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "errors.h"
#include "interrupt.h"

namespace thornbeck::cli {
namespace {

std::string directoryOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void ioFailure(const std::string &what, const std::string &path) {
    throw InputError("cannot " + what + " " + path + ": " + std::strerror(errno));
}

void syncDirectory(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void checkOutputPath(const std::string &path, const std::string &option) {
    if (path == "-") return;
    if (path.empty() || path.back() == '/') throw InputError(option + ": " + quoted(path) + " is not a file name");
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw InputError(option + ": " + path + " is a directory");
    const std::string dir = directoryOf(path);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError(option + ": cannot write in " + dir + ": " + std::strerror(errno));
}

namespace {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // for a file not yet there: its name in the directory

    bool operator==(const FileIdentity &other) const {
        return device == other.device && inode == other.inode && name == other.name;
    }
};

// False when neither the file nor its directory can be found (an input that
// does not exist is reported when it is opened).
bool identityOf(const std::string &path, FileIdentity &id) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        id = {info.st_dev, info.st_ino, ""};
        return true;
    }
    if (stat(directoryOf(path).c_str(), &info) != 0) return false;
    id = {info.st_dev, info.st_ino, baseName(path)};
    return true;
}

}  // namespace

void checkDistinctFiles(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs) {
    std::vector<std::pair<FileIdentity, const NamedFile *>> seen;
    auto known = [](const NamedFile &f, FileIdentity &id) {
        return !f.path.empty() && f.path != "-" && identityOf(f.path, id);
    };
    for (const NamedFile &in : inputs) {
        FileIdentity id;
        if (known(in, id)) seen.emplace_back(id, &in);
    }
    const std::size_t nInputs = seen.size();
    for (const NamedFile &out : outputs) {
        FileIdentity id;
        if (!known(out, id)) continue;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!(seen[i].first == id)) continue;
            const NamedFile &other = *seen[i].second;
            throw InputError(out.role + ": " + out.path + " is the same file as " +
                             (i < nInputs ? other.role : "the output of " + other.role) + " " + other.path);
        }
        seen.emplace_back(id, &out);
    }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    if (path_ == "-") {
        toStdout_ = true;
        fd_ = STDOUT_FILENO;
        return;
    }
    std::string pattern = directoryOf(path_) + "/." + baseName(path_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    {
        // No signal between making the file and registering it for removal.
        CommitScope hold;
        fd_ = mkstemp(name.data());
        if (fd_ >= 0) {
            temporary_ = name.data();
            slot_ = registerTemporary(temporary_.c_str());
        }
    }
    if (fd_ < 0) ioFailure("create a file next to", path_);
    if (slot_ < 0) {
        discard();
        throw InputError("cannot write " + path_ + ": path too long or too many outputs");
    }
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() {
    if (toStdout_) return;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    unregisterTemporary(slot_);
    slot_ = -1;
}

void OutputFile::writeAll(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("write", toStdout_ ? std::string("standard output") : path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void OutputFile::flush() {
    writeAll(buffer_);
    buffer_.clear();
}

void OutputFile::write(std::string_view text) {
    constexpr std::size_t kBuffered = 1u << 20;
    if (text.size() >= kBuffered) {
        // Large pieces (a whole model) go out without a copy.
        flush();
        writeAll(text);
        return;
    }
    buffer_.append(text);
    if (buffer_.size() >= kBuffered) flush();
}

void OutputFile::finish() {
    if (finished_) return;
    flush();
    if (!toStdout_) {
        if (fsync(fd_) != 0) ioFailure("write", path_);
        if (close(fd_) != 0) {
            fd_ = -1;
            ioFailure("write", path_);
        }
        fd_ = -1;
    }
    finished_ = true;
}

void OutputFile::commit() {
    finish();
    if (toStdout_) {
        committed_ = true;
        return;
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) ioFailure("write", path_);
    committed_ = true;
    unregisterTemporary(slot_);
    slot_ = -1;
    syncDirectory(directoryOf(path_));
}

void commitAll(const std::vector<OutputFile *> &outputs) {
    for (OutputFile *o : outputs) o->finish();
    CommitScope hold;
    for (OutputFile *o : outputs) o->commit();
}

std::string csvField(std::string_view text, char separator) {
    bool needsQuotes = text.empty() ? false : (text.front() == ' ' || text.back() == ' ');
    for (char c : text)
        if (c == separator || c == '"' || c == '\n' || c == '\r') needsQuotes = true;
    if (!needsQuotes) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string formatDouble(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace thornbeck::cli
