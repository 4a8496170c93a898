/*
 * Checks process lookup and the search for files held open for writing against real processes. A
 * forked child opens a file, reports through one pipe whether that worked, and then blocks on a
 * second pipe until the parent closes its end. The tests query the table while the child is alive
 * and again after it has been waited for, so the before and after states don't depend on sleeps.
 */
#include "support/platform/process_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/temp_dir.h"
#include "support/unique_fd.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;

// A child process that opens `path` with `flags` and keeps it open until told to end.
class HoldingChild {
public:
    HoldingChild(const fs::path& path, int flags) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(end_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(end_[1]);
            int fd = ::open(path.c_str(), flags, 0644);
            char ok = fd >= 0 ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            char ignored;
            // Blocks until the parent closes its write end. The child's own copy had to be closed
            // first, or this read would never see end of file.
            while (::read(end_[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(end_[0]);
        char ok = '0';
        if (::read(ready[0], &ok, 1) != 1 || ok != '1') opened_ = false;
        ::close(ready[0]);
    }
    ~HoldingChild() { finish(); }
    // Reaps the child, so afterwards its pid is no longer in the table even as a zombie. A second
    // call, such as the destructor's after an explicit one, does nothing because pid_ is then -1.
    void finish() {
        if (pid_ <= 0) return;
        ::close(end_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    bool opened() const { return opened_; }

private:
    pid_t pid_ = -1;
    int end_[2] = {-1, -1};
    bool opened_ = true;
};

TEST(ProcessTable, RunningProcessesAndTheirStartMarks) {
    EXPECT_TRUE(process_is_running(::getpid()));
    EXPECT_FALSE(process_is_running(0));
    EXPECT_FALSE(process_is_running(-5));
    const auto own = own_process_start_mark();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own, process_start_mark(::getpid()));  // stable for one process

    test::TempDir folder;
    HoldingChild child(folder.path() / "x", O_RDONLY | O_CREAT);
    const auto child_mark = process_start_mark(child.pid());
    ASSERT_TRUE(child_mark.has_value());
    EXPECT_NE(child_mark, own);
    // The marks share the boot id and differ in the start time.
    EXPECT_EQ(child_mark->substr(0, child_mark->find(':')), own->substr(0, own->find(':')));
    // Copied first because finish() resets pid() to -1, which would test nothing about the ended
    // child.
    const pid_t gone = child.pid();
    child.finish();
    EXPECT_FALSE(process_is_running(gone));
    EXPECT_FALSE(process_start_mark(gone).has_value());
}

TEST(ProcessTable, FilesOpenForWritingByAnyProcess) {
    test::TempDir folder;
    const fs::path file = folder.write("scan.pdf", "%PDF-1.7\n");
    EXPECT_EQ(file_open_for_writing(file), false);
    EXPECT_EQ(file_open_for_writing(folder.path() / "missing.pdf"), false);
    {
        HoldingChild reader(file, O_RDONLY);
        ASSERT_TRUE(reader.opened());
        EXPECT_EQ(file_open_for_writing(file), false);
    }
    // The access mode is a value, not a single write bit: on Linux O_WRONLY is 1 and O_RDWR is 2,
    // so both need a round.
    for (int flags : {O_WRONLY | O_APPEND, O_RDWR, O_WRONLY}) {
        HoldingChild writer(file, flags);
        ASSERT_TRUE(writer.opened());
        EXPECT_EQ(file_open_for_writing(file), true) << flags;
        // Another name for the same file (a hard link) is the same file.
        fs::create_hard_link(file, folder.path() / "link.pdf");
        EXPECT_EQ(file_open_for_writing(folder.path() / "link.pdf"), true);
        // The next round creates the same name, and create_hard_link throws if it exists.
        fs::remove(folder.path() / "link.pdf");
        writer.finish();
        EXPECT_EQ(file_open_for_writing(file), false) << flags;
    }
    // This process counts too.
    UniqueFd own(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(own.open());
    EXPECT_EQ(file_open_for_writing(file), true);
}

}  // namespace
}  // namespace ravlo
