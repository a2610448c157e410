// Outputs by the kind of file at their path: temporary file and rename for
// regular files (through links), in place for everything else.
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "errors.h"
#include "interrupt.h"

namespace thornbeck::cli {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Leaves room in a 255-byte file name for the dot, the marker, a PID and
// mkstemp's six characters.
constexpr std::size_t kMaxNameInTemporary = 200;
constexpr std::string_view kTemporaryMarker = ".thornbeck-";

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

std::string joinPath(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

[[noreturn]] void refuse(const std::string &message) { throw InputError(message); }

// "PREFIX cannot write PATH: REASON".
[[noreturn]] void refuseToWrite(const std::string &prefix, const std::string &path, int error) {
    std::string message = prefix;
    message.append("cannot write ").append(path).append(": ").append(std::strerror(error));
    throw InputError(message);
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

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What nobody should get by accident: a directory, or a disk overwritten
// with a CSV file.
void refuseUnwritable(const struct stat &info, const std::string &path, const std::string &prefix) {
    if (S_ISDIR(info.st_mode)) refuse(prefix + path + " is a directory");
    if (S_ISBLK(info.st_mode)) refuse(prefix + path + " is a block device (a disk); give a file instead");
}

// A link in /proc (/proc/self/fd/1, reached from /dev/stdout) names an open
// descriptor: only the kernel can follow it, and what it names is written in
// place. When that is this program's standard output or error, the
// descriptor itself is used, so that the text lands where the stream is
// (after what was written before, appended when the stream appends).
OutputPlan planDescriptor(const std::string &path, const std::string &prefix) {
    OutputPlan plan;
    if (stat(path.c_str(), &plan.info) != 0) refuseToWrite(prefix, path, errno);
    refuseUnwritable(plan.info, path, prefix);
    plan.exists = true;
    plan.target = path;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info {};
        if (fstat(stream, &info) == 0 && sameFile(info, plan.info)) {
            plan.kind = OutputPlan::Kind::StandardStream;
            plan.stream = stream;
            return plan;
        }
    }
    plan.kind = OutputPlan::Kind::InPlace;
    return plan;
}

std::string readLink(const std::string &link, const std::string &path, const std::string &prefix) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) refuseToWrite(prefix, path, errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A connection to a Unix socket, made through /proc/self/fd so that a path
// of any length works and the socket is the one that was looked at.
int connectSocket(const OutputPlan &plan) {
    const int pathFd = open(plan.target.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0) return -1;
    struct stat info {};
    if (fstat(pathFd, &info) != 0 || !sameFile(info, plan.info)) {
        close(pathFd);
        errno = ESTALE;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", pathFd);
    int result = -1, error = 0;
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
        const int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (s < 0) {
            error = errno;
            break;
        }
        if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            result = s;
            break;
        }
        error = errno;
        close(s);
        if (error != EPROTOTYPE) break;
    }
    close(pathFd);
    errno = error;
    return result;
}

// Directories already cleaned of stale temporary files by this run.
std::vector<std::pair<dev_t, ino_t>> &cleanedDirectories() {
    static std::vector<std::pair<dev_t, ino_t>> done;
    return done;
}

void removeStaleTemporariesOnce(const std::string &dir) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) return;
    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
    for (const auto &d : cleanedDirectories())
        if (d == id) return;
    cleanedDirectories().push_back(id);
    removeStaleTemporaries(dir);
}

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

OutputPlan planOutput(const std::string &path, const std::string &prefix) {
    OutputPlan plan;
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) refuseToWrite(prefix, path, errno);
            // A new file, or the missing target of a dangling link, which
            // is made as a redirection in the shell would make it.
            plan.target = current;
            return plan;
        }
        if (!S_ISLNK(info.st_mode)) {
            refuseUnwritable(info, path, prefix);
            plan.target = current;
            plan.exists = true;
            plan.info = info;
            if (!S_ISREG(info.st_mode)) plan.kind = OutputPlan::Kind::InPlace;
            return plan;
        }
        if (hops == kMaxLinks) refuseToWrite(prefix, path, ELOOP);
        const std::string dir = directoryOf(current);
        struct statfs fs {};
        if (statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
            return planDescriptor(path, prefix);
        // The kernel follows no link in a world-writable sticky directory
        // (/tmp) that belongs to someone other than the follower and the
        // directory's owner; neither do we, since we follow them by hand.
        struct stat dirInfo {};
        if (stat(dir.c_str(), &dirInfo) == 0 && (dirInfo.st_mode & S_ISVTX) && (dirInfo.st_mode & S_IWOTH) &&
            info.st_uid != geteuid() && info.st_uid != dirInfo.st_uid)
            refuse(prefix + "the symbolic link " + current +
                   " belongs to another user in a shared directory; it is not followed");
        const std::string to = readLink(current, path, prefix);
        current = to.front() == '/' ? to : joinPath(dir, to);
    }
}

bool namesStandardOutput(const std::string &path) {
    if (path == "-") return true;
    if (path.empty()) return false;
    try {
        const OutputPlan plan = planOutput(path);
        return plan.kind == OutputPlan::Kind::StandardStream && plan.stream == STDOUT_FILENO;
    } catch (const InputError &) {
        return false;  // reported by checkOutputPath
    }
}

std::string standardOutputRefusal(const std::string &path, const std::string &option) {
    if (path == "-") return option + " needs a file name";
    return option + " needs a file name: " + path + " is the standard output, where the report goes";
}

void checkOutputPath(const std::string &path, const std::string &option) {
    if (path == "-") return;
    if (path.empty() || path.back() == '/')
        throw InputError(option + ": " + quoted(path) + " is not a file name");
    const OutputPlan plan = planOutput(path, option + ": ");
    switch (plan.kind) {
        case OutputPlan::Kind::StandardStream:
            return;
        case OutputPlan::Kind::InPlace:
            if (access(plan.target.c_str(), W_OK) != 0)
                throw InputError(option + ": cannot write " + path + ": " + std::strerror(errno));
            return;
        case OutputPlan::Kind::Replace: {
            const std::string dir = directoryOf(plan.target);
            if (access(dir.c_str(), W_OK | X_OK) != 0)
                throw InputError(option + ": cannot write in " + dir + ": " + std::strerror(errno));
            return;
        }
    }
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

enum class Found { No, Yes, Skip };

Found identityOfExisting(const struct stat &info, FileIdentity &id) {
    if (S_ISCHR(info.st_mode)) return Found::Skip;
    id = {info.st_dev, info.st_ino, ""};
    return Found::Yes;
}

// No when neither the file nor its directory can be found (an input that
// does not exist is reported when it is opened).
Found inputIdentity(const std::string &path, FileIdentity &id) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return identityOfExisting(info, id);
    if (stat(directoryOf(path).c_str(), &info) != 0) return Found::No;
    id = {info.st_dev, info.st_ino, baseName(path)};
    return Found::Yes;
}

// The file an output will change: through links, and for a new file the
// place it will be made.
Found outputIdentity(const std::string &path, FileIdentity &id) {
    OutputPlan plan;
    try {
        plan = planOutput(path);
    } catch (const InputError &) {
        return Found::No;  // reported by checkOutputPath
    }
    if (plan.kind == OutputPlan::Kind::StandardStream) {
        struct stat info {};
        if (fstat(plan.stream, &info) != 0) return Found::No;
        return identityOfExisting(info, id);
    }
    if (plan.exists) return identityOfExisting(plan.info, id);
    struct stat info {};
    if (stat(directoryOf(plan.target).c_str(), &info) != 0) return Found::No;
    id = {info.st_dev, info.st_ino, baseName(plan.target)};
    return Found::Yes;
}

}  // namespace

void checkDistinctFiles(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs) {
    std::vector<std::pair<FileIdentity, const NamedFile *>> seen;
    auto named = [](const NamedFile &f) { return !f.path.empty() && f.path != "-"; };
    for (const NamedFile &in : inputs) {
        FileIdentity id;
        if (named(in) && inputIdentity(in.path, id) == Found::Yes) seen.emplace_back(id, &in);
    }
    const std::size_t nInputs = seen.size();
    for (const NamedFile &out : outputs) {
        FileIdentity id;
        if (!named(out) || outputIdentity(out.path, id) != Found::Yes) continue;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!(seen[i].first == id)) continue;
            const NamedFile &other = *seen[i].second;
            throw InputError(out.role + ": " + out.path + " is the same file as " +
                             (i < nInputs ? other.role : "the output of " + other.role) + " " + other.path);
        }
        seen.emplace_back(id, &out);
    }
}

std::string temporaryPattern(const std::string &name, long pid) {
    std::size_t keep = name.size();
    if (keep > kMaxNameInTemporary) {
        keep = kMaxNameInTemporary;
        // Cut before a whole UTF-8 character, not inside one.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string pattern(1, '.');
    pattern.append(name, 0, keep).append(kTemporaryMarker).append(std::to_string(pid)).append(".XXXXXX");
    return pattern;
}

long temporaryOwner(std::string_view name) {
    // ".", at least one character of the name, the marker, the PID, "." and
    // the six characters mkstemp chose.
    constexpr std::size_t kRandom = 6;
    if (name.size() < 2 + kTemporaryMarker.size() + 1 + 1 + kRandom || name.front() != '.') return -1;
    for (std::size_t i = name.size() - kRandom; i < name.size(); ++i)
        if (!isAsciiAlnum(name[i])) return -1;
    std::size_t end = name.size() - kRandom - 1;  // the dot before them
    if (name[end] != '.') return -1;
    std::size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    if (begin == end || end - begin > 10 || name[begin] == '0') return -1;
    long pid = 0;
    std::from_chars(name.data() + begin, name.data() + end, pid);
    if (pid <= 0 || pid > INT_MAX) return -1;
    if (begin < 1 + 1 + kTemporaryMarker.size()) return -1;
    if (name.substr(begin - kTemporaryMarker.size(), kTemporaryMarker.size()) != kTemporaryMarker) return -1;
    return pid;
}

int removeStaleTemporaries(const std::string &directory) {
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR *dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return 0;
    }
    const long self = static_cast<long>(getpid());
    const uid_t user = geteuid();
    int removed = 0;
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        const long owner = temporaryOwner(name);
        if (owner < 0 || owner == self) continue;
        // EPERM: the process lives, under another user.
        if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != user)
            continue;
        int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // The lock shows a writer that is alive where its PID means
        // something else (another PID namespace); it is held while the
        // file goes, so that two cleaning runs do not both act.
        if (fstat(fd, &opened) == 0 && sameFile(opened, info) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlinkat(dirFd, name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(dir);
    return removed;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    if (path_ == "-") {
        borrowed_ = inPlace_ = true;
        fd_ = STDOUT_FILENO;
        return;
    }
    const OutputPlan plan = planOutput(path_);
    switch (plan.kind) {
        case OutputPlan::Kind::StandardStream:
            borrowed_ = inPlace_ = true;
            fd_ = plan.stream;
            return;
        case OutputPlan::Kind::InPlace:
            openInPlace(plan);
            return;
        case OutputPlan::Kind::Replace:
            openTemporary(plan);
            return;
    }
}

void OutputFile::openInPlace(const OutputPlan &plan) {
    inPlace_ = true;
    if (S_ISSOCK(plan.info.st_mode)) {
        fd_ = connectSocket(plan);
        if (fd_ < 0) ioFailure("write", path_);
        return;
    }
    // A regular file here is one an open descriptor names (/dev/fd/3):
    // written from its start, as a redirection would.
    regularInPlace_ = S_ISREG(plan.info.st_mode);
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (regularInPlace_ ? O_TRUNC : 0);
    // Opening a FIFO waits for its reader.
    do fd_ = open(plan.target.c_str(), flags);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) ioFailure("write", path_);
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !sameFile(info, plan.info)) {
        close(fd_);
        fd_ = -1;
        throw InputError("cannot write " + path_ + ": it was replaced while being opened");
    }
}

void OutputFile::openTemporary(const OutputPlan &plan) {
    target_ = plan.target;
    const std::string dir = directoryOf(target_);
    removeStaleTemporariesOnce(dir);
    const std::string pattern =
        joinPath(dir, temporaryPattern(baseName(target_), static_cast<long>(getpid())));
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
    if (fd_ < 0) ioFailure("create a file next to", target_);
    if (slot_ < 0) {
        discard();
        throw InputError("cannot write " + path_ + ": path too long or too many outputs");
    }
    // Held until the file is closed (or the process ends, however it ends):
    // a later run then knows the file is no longer being written.
    (void)flock(fd_, LOCK_EX | LOCK_NB);
    // mkstemp makes the file private. A file that is replaced keeps its
    // permission bits (not set-user-ID and the like) and, where root
    // replaces it, its owner; a new one gets the mode a new file would get.
    mode_t mode = 0;
    if (plan.exists) {
        if (geteuid() == 0 && (plan.info.st_uid != 0 || plan.info.st_gid != getegid()))
            (void)!fchown(fd_, plan.info.st_uid, plan.info.st_gid);
        mode = plan.info.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() {
    if (borrowed_) return;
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
            ioFailure("write", path_ == "-" ? std::string("standard output") : path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void OutputFile::flush() {
    // What the program printed to standard output comes first.
    if (writesToStandardOutput()) std::fflush(stdout);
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

void OutputFile::writeAt(std::uint64_t offset, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void OutputFile::continueAt(std::uint64_t offset) {
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) ioFailure("write", path_);
}

void OutputFile::finish() {
    if (finished_) return;
    flush();
    if (!borrowed_) {
        // Devices, FIFOs and sockets have nothing to sync (and some refuse).
        if ((!inPlace_ || regularInPlace_) && fsync(fd_) != 0) ioFailure("write", path_);
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) ioFailure("write", path_);
    }
    finished_ = true;
}

void OutputFile::commit() {
    finish();
    if (inPlace_) {
        committed_ = true;
        return;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) ioFailure("write", path_);
    committed_ = true;
    unregisterTemporary(slot_);
    slot_ = -1;
    syncDirectory(directoryOf(target_));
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
