// Outputs by the kind of file at their path, in a scratch directory: regular
// files replaced whole, links followed (chains, relative targets, dangling
// links), FIFOs, sockets and descriptor links written in place, device nodes
// made with mknod (only as root; never the machine's own /dev), and the
// removal of temporary files that killed runs left behind.
#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"

namespace thornbeck::cli {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

struct stat lstatOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A PID that no process has: a child that has ended and been reaped.
long deadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<long>(child);
}

std::string temporaryName(const std::string &name, long pid, const std::string &random = "Ab3xYz") {
    std::string pattern = temporaryPattern(name, pid);
    return pattern.replace(pattern.size() - 6, 6, random);
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "thornbeck-outputs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes `text` to `name` through OutputFile and commits it.
    void put(const std::string &name, const std::string &text) const {
        OutputFile out(path(name));
        out.write(text);
        out.commit();
    }

    // Names in the directory that look like temporary files.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(dir_))
            if (entry.path().filename().string().find(".thornbeck-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    std::string dir_;
};

#define SKIP_UNLESS_ROOT(why) \
    if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root " why

TEST(TemporaryNames, OnlyTheExactFormIsRecognised) {
    EXPECT_EQ(temporaryOwner(temporaryName("pred.csv", 1234)), 1234);
    EXPECT_EQ(temporaryName("pred.csv", 1234), ".pred.csv.thornbeck-1234.Ab3xYz");
    EXPECT_EQ(temporaryOwner(temporaryName("a", 2147483647)), 2147483647);
    // Names this run must leave alone, however close.
    const char *others[] = {
        ".pred.csv.Ab3xYz",                  // the old form: no owner
        ".pred.csv.thornbeck-.Ab3xYz",       // no PID
        ".pred.csv.thornbeck-01234.Ab3xYz",  // not a PID as written
        ".pred.csv.thornbeck-0.Ab3xYz",
        ".pred.csv.thornbeck-2147483648.Ab3xYz",  // beyond any PID
        ".pred.csv.thornbeck-99999999999.Ab3xYz",
        ".pred.csv.thornbeck-12a4.Ab3xYz",
        ".pred.csv.thornbeck-1234.Ab3xY",  // five characters
        ".pred.csv.thornbeck-1234.Ab3xYzz",
        ".pred.csv.thornbeck-1234.Ab3x-z",
        ".pred.csv.thornbeck-1234-Ab3xYz",
        ".pred.csv.thornbeck-1234.Ab3xYz.bak",
        "pred.csv.thornbeck-1234.Ab3xYz",  // not hidden
        "..thornbeck-1234.Ab3xYz",         // no name
        ".pred.csv-thornbeck-1234.Ab3xYz",
        ".pred.csv.thornbeck1234.Ab3xYz",
        "",
        ".",
    };
    for (const char *name : others) EXPECT_EQ(temporaryOwner(name), -1) << name;
}

TEST(TemporaryNames, LongNamesAreShortenedBetweenCharacters) {
    std::string name = "x";
    for (int i = 0; i < 150; ++i) name += "\xc3\xa9";  // "x" and 300 bytes of "é"
    const std::string temporary = temporaryName(name, 4194304);
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_EQ(temporaryOwner(temporary), 4194304);
    // Byte 200 would be the second half of an "é": the cut comes before it.
    EXPECT_EQ(temporary.substr(0, 200), "." + name.substr(0, 199));
    EXPECT_EQ(temporary.substr(200, 11), ".thornbeck-");
}

TEST_F(Outputs, StaleTemporariesOfGoneProcessesAreRemovedAndNothingElse) {
    const long gone = deadPid();
    const std::string stale = path(temporaryName("pred.csv", gone));
    spit(stale, "partial");
    // The same name pattern where the process lives (the parent of this
    // test), or a lock shows a writer (this process, through another
    // descriptor), or the entry is not a regular file.
    const std::string living = path(temporaryName("pred.csv", static_cast<long>(getppid())));
    spit(living, "being written");
    const std::string locked = path(temporaryName("locked.csv", gone, "Lock01"));
    spit(locked, "being written elsewhere");
    const int lockFd = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
    spit(path("precious.csv"), "keep me");
    const std::string link = path(temporaryName("link.csv", gone));
    ASSERT_EQ(symlink("precious.csv", link.c_str()), 0);
    const std::string folder = path(temporaryName("dir", gone));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = path(temporaryName("fifo", gone));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Near misses with a dead owner.
    const std::string nearMiss = path(temporaryName("pred.csv", gone) + ".bak");
    spit(nearMiss, "not ours");
    const std::string oldForm = path(".pred.csv.Ab3xYz");
    spit(oldForm, "not ours either");

    EXPECT_EQ(removeStaleTemporaries(dir_), 1);
    EXPECT_FALSE(fs::exists(stale));
    for (const std::string &kept : {living, locked, nearMiss, oldForm, folder, fifo})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(path("precious.csv")), "keep me");
    close(lockFd);
    // With the lock gone, the last one goes too.
    EXPECT_EQ(removeStaleTemporaries(dir_), 1);
    EXPECT_FALSE(fs::exists(locked));
}

TEST_F(Outputs, StaleTemporariesOfAnotherUserAreLeft) {
    SKIP_UNLESS_ROOT("to give a file to another user");
    const std::string theirs = path(temporaryName("pred.csv", deadPid()));
    spit(theirs, "someone else's");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(removeStaleTemporaries(dir_), 0);
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(Outputs, MakingAnOutputCleansItsDirectory) {
    fs::create_directory(path("sub"));
    const std::string stale = path("sub/" + temporaryName("pred.csv", deadPid()));
    spit(stale, "partial");
    ASSERT_EQ(symlink("sub/out.csv", path("link").c_str()), 0);
    put("link", "x\n");
    // The directory of the file written (the link's target), not of the link.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(slurp(path("sub/out.csv")), "x\n");
}

TEST_F(Outputs, RegularFileIsReplacedWholeAndKeepsItsMode) {
    spit(path("out.csv"), "old\n");
    ASSERT_EQ(chmod(path("out.csv").c_str(), 0640), 0);
    const ino_t before = lstatOf(path("out.csv")).st_ino;
    {
        OutputFile out(path("out.csv"));
        out.write("new\n");
        out.finish();
        // Until the rename, the old file is what is there.
        EXPECT_EQ(slurp(path("out.csv")), "old\n");
        ASSERT_EQ(temporaries().size(), 1u);
        out.commit();
    }
    const struct stat after = lstatOf(path("out.csv"));
    EXPECT_EQ(slurp(path("out.csv")), "new\n");
    EXPECT_NE(after.st_ino, before);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, AnOutputNeverCommittedChangesNothing) {
    spit(path("out.csv"), "old\n");
    ASSERT_EQ(symlink("out.csv", path("link").c_str()), 0);
    {
        OutputFile direct(path("out.csv"));
        direct.write("new\n");
        OutputFile viaLink(path("link"));
        viaLink.write("new\n");
        viaLink.finish();
    }
    EXPECT_EQ(slurp(path("out.csv")), "old\n");
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, NewFileGetsTheModeOfANewFile) {
    const mode_t mask = umask(027);
    put("new.csv", "x\n");
    umask(mask);
    EXPECT_EQ(lstatOf(path("new.csv")).st_mode & 07777, 0640u);
}

TEST_F(Outputs, RootKeepsTheOwnerOfAReplacedFile) {
    SKIP_UNLESS_ROOT("to give a file to another user");
    spit(path("out.csv"), "old\n");
    ASSERT_EQ(chown(path("out.csv").c_str(), 65534, 65534), 0);
    put("out.csv", "new\n");
    EXPECT_EQ(lstatOf(path("out.csv")).st_uid, 65534u);
    EXPECT_EQ(lstatOf(path("out.csv")).st_gid, 65534u);
}

TEST_F(Outputs, LinksAreFollowedAndStay) {
    // chain -> sub/hop (relative to the link's directory) -> ../final.csv
    fs::create_directory(path("sub"));
    spit(path("final.csv"), "old\n");
    ASSERT_EQ(chmod(path("final.csv").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../final.csv", path("sub/hop").c_str()), 0);
    ASSERT_EQ(symlink("sub/hop", path("chain").c_str()), 0);
    const std::string absolute = path("absolute");
    ASSERT_EQ(symlink(path("final.csv").c_str(), absolute.c_str()), 0);

    put("chain", "one\n");
    EXPECT_EQ(slurp(path("final.csv")), "one\n");
    put("absolute", "two\n");
    EXPECT_EQ(slurp(path("final.csv")), "two\n");
    EXPECT_TRUE(fs::is_symlink(path("chain")));
    EXPECT_TRUE(fs::is_symlink(path("sub/hop")));
    EXPECT_TRUE(fs::is_symlink(absolute));
    EXPECT_EQ(fs::read_symlink(path("chain")), "sub/hop");
    EXPECT_EQ(lstatOf(path("final.csv")).st_mode & 07777, 0600u);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, DanglingLinkGetsItsTargetMade) {
    fs::create_directory(path("sub"));
    ASSERT_EQ(symlink("sub/made.csv", path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", path("chain").c_str()), 0);
    put("chain", "made\n");
    EXPECT_EQ(slurp(path("sub/made.csv")), "made\n");
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_TRUE(fs::is_symlink(path("chain")));
    // A target in a directory that does not exist is refused before work.
    ASSERT_EQ(symlink("nowhere/x.csv", path("lost").c_str()), 0);
    try {
        checkOutputPath(path("lost"), "--out");
        ADD_FAILURE() << "a link into a missing directory was accepted";
    } catch (const InputError &e) {
        EXPECT_NE(std::string(e.what()).find("--out: cannot write in " + path("nowhere")), std::string::npos)
            << e.what();
    }
}

TEST_F(Outputs, WhatCannotBeWrittenIsRefusedBeforeWork) {
    ASSERT_EQ(symlink("loop2", path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", path("loop2").c_str()), 0);
    fs::create_directory(path("dir"));
    ASSERT_EQ(symlink("dir", path("dirlink").c_str()), 0);
    spit(path("file"), "");
    const struct {
        std::string name, message;
    } cases[] = {
        {"loop1", "--out: cannot write " + path("loop1") + ": Too many levels of symbolic links"},
        {"dir", "--out: " + path("dir") + " is a directory"},
        {"dirlink", "--out: " + path("dirlink") + " is a directory"},
        {"file/x.csv", "--out: cannot write " + path("file/x.csv") + ": Not a directory"},
        {"", "--out: \"" + path("") + "\" is not a file name"},
    };
    for (const auto &c : cases) {
        try {
            checkOutputPath(path(c.name), "--out");
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const InputError &e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_THROW(OutputFile{path(c.name)}, InputError) << c.name;
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, ForeignLinkInASharedStickyDirectoryIsNotFollowed) {
    SKIP_UNLESS_ROOT("to give a link to another user");
    fs::create_directory(path("shared"));
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../victim.csv", path("shared/planted").c_str()), 0);
    ASSERT_EQ(lchown(path("shared/planted").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("../mine.csv", path("shared/mine").c_str()), 0);
    spit(path("victim.csv"), "precious\n");
    EXPECT_THROW(checkOutputPath(path("shared/planted"), "--out"), InputError);
    EXPECT_THROW(OutputFile{path("shared/planted")}, InputError);
    EXPECT_EQ(slurp(path("victim.csv")), "precious\n");
    // A link of one's own there is followed.
    put("shared/mine", "ok\n");
    EXPECT_EQ(slurp(path("mine.csv")), "ok\n");
}

TEST_F(Outputs, FifoIsWrittenInPlace) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // More than a pipe holds, in more than one piece.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ",x\n";
    // The reader is there before the writer opens the FIFO, and reads only
    // once it is open: should the FIFO not be opened, it sees the end at
    // once rather than waiting for ever.
    const int fd = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    std::string got;
    {
        checkOutputPath(path("fifo"), "--out");
        OutputFile out(path("fifo"));
        std::thread reader([&] { got = readAll(fd); });
        out.write(text.substr(0, 1000));
        out.write(text.substr(1000));
        out.commit();
        reader.join();
    }
    close(fd);
    EXPECT_EQ(got, text);
    EXPECT_TRUE(S_ISFIFO(lstatOf(path("fifo")).st_mode));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, SocketIsWrittenInPlace) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // A path longer than a socket address holds is no obstacle.
    const std::string deep = path(std::string(60, 'd') + "/" + std::string(60, 'e'));
    fs::create_directories(deep);
    const std::string name = deep + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_GT(name.size(), sizeof address.sun_path);
    // Bound through a path that fits, from the socket's own directory.
    const std::string here = fs::current_path().string();
    fs::current_path(deep);
    std::snprintf(address.sun_path, sizeof address.sun_path, "socket");
    const int bound = bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    fs::current_path(here);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);
    std::string got;
    std::thread reader([&] {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;  // no connection came
        const int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) got = readAll(connection);
        close(connection);
    });
    {
        OutputFile out(name);
        out.write("row,prediction\n1,a\n");
        out.commit();
    }
    reader.join();
    close(listener);
    EXPECT_EQ(got, "row,prediction\n1,a\n");
    EXPECT_TRUE(S_ISSOCK(lstatOf(name).st_mode));
}

TEST_F(Outputs, LinkToAnOpenDescriptorIsWrittenThroughIt) {
    // As /dev/stdout -> /proc/self/fd/1, for standard output itself and for
    // a pipe on another descriptor.
    ASSERT_EQ(symlink("/proc/self/fd/1", path("stdout").c_str()), 0);
    const OutputPlan stdoutPlan = planOutput(path("stdout"));
    EXPECT_EQ(stdoutPlan.kind, OutputPlan::Kind::StandardStream);
    EXPECT_EQ(stdoutPlan.stream, 1);
    EXPECT_TRUE(OutputFile(path("stdout")).writesToStandardOutput());

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const std::string target = "/proc/self/fd/" + std::to_string(pipeFds[1]);
    ASSERT_EQ(symlink(target.c_str(), path("pipe").c_str()), 0);
    EXPECT_EQ(planOutput(path("pipe")).kind, OutputPlan::Kind::InPlace);
    {
        OutputFile out(path("pipe"));
        EXPECT_FALSE(out.writesToStandardOutput());
        out.write("through the pipe\n");
        out.commit();
    }
    close(pipeFds[1]);
    EXPECT_EQ(readAll(pipeFds[0]), "through the pipe\n");
    close(pipeFds[0]);
    EXPECT_TRUE(fs::is_symlink(path("pipe")));
    EXPECT_TRUE(fs::is_symlink(path("stdout")));
}

TEST_F(Outputs, CharacterDevicesAreWrittenInPlaceWithTheirErrors) {
    SKIP_UNLESS_ROOT("to make device nodes with mknod");
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(symlink("full", path("full-link").c_str()), 0);
    checkOutputPath(path("null"), "--model");
    put("null", std::string(3u << 20, 'm'));
    for (const char *name : {"full", "full-link"}) {
        OutputFile out(path(name));
        out.write("a few bytes, buffered until the end\n");
        try {
            out.commit();
            ADD_FAILURE() << "writing to a full device succeeded";
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()), "cannot write " + path(name) + ": No space left on device");
        }
    }
    for (const char *name : {"null", "full"}) {
        const struct stat info = lstatOf(path(name));
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(path("full-link")));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(Outputs, BlockDeviceIsRefused) {
    SKIP_UNLESS_ROOT("to make a device node with mknod");
    // A device number set aside for local use, which no disk has.
    ASSERT_EQ(mknod(path("disk").c_str(), S_IFBLK | 0600, makedev(240, 0)), 0);
    EXPECT_THROW(checkOutputPath(path("disk"), "--out"), InputError);
    EXPECT_THROW(OutputFile{path("disk")}, InputError);
    EXPECT_TRUE(S_ISBLK(lstatOf(path("disk")).st_mode));
}

TEST_F(Outputs, DistinctFilesThroughLinksAndDevices) {
    ASSERT_EQ(symlink("same.csv", path("one").c_str()), 0);
    ASSERT_EQ(symlink("same.csv", path("two").c_str()), 0);
    spit(path("data.csv"), "a\n1\n");
    ASSERT_EQ(symlink("data.csv", path("data-link").c_str()), 0);
    // Two dangling links that would make the same file.
    EXPECT_THROW(checkDistinctFiles({}, {{path("one"), "--model"}, {path("two"), "--proximity"}}),
                 InputError);
    EXPECT_THROW(checkDistinctFiles({{path("data.csv"), "the data file"}}, {{path("data-link"), "--out"}}),
                 InputError);
    EXPECT_NO_THROW(checkDistinctFiles({{path("data.csv"), "the data file"}},
                                       {{path("one"), "--model"}, {path("other.csv"), "--proximity"}}));
    if (geteuid() != 0) return;
    // Writing twice to a character device loses nothing.
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_NO_THROW(checkDistinctFiles({}, {{path("null"), "--model"}, {path("null"), "--proximity"}}));
}

}  // namespace
}  // namespace thornbeck::cli
