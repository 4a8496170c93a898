/*
 * Answers two questions from Linux's /proc: whether a process is still the one seen earlier, and
 * which regular files are being held open for writing. A process is identified by its boot and
 * start time, since its number alone can be reused. Open files are found by walking the
 * descriptors of each process and comparing device and inode, not names. Where /proc gives no
 * answer the result is nullopt, which callers must keep apart from a plain no.
 */
#include "support/platform/process_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravlo {

namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) return std::nullopt;
    return text.str();
}

// The kernel makes this id anew at each boot. The line break at its end is removed so that it can
// be joined into a mark.
std::optional<std::string> boot_id() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot). The command
// name (field 2) may hold blanks and parentheses, so fields are counted after its last ")".
std::optional<std::string> start_ticks(long long process_id) {
    auto text = read_small_file("/proc/" + std::to_string(process_id) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a b) c) S 1 ..." the text after the last ")" starts with S, which is field 3, hence
    // the start of the count.
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    for (int number = 3; fields >> field; ++number) {
        if (number == 22) return field;
    }
    return std::nullopt;
}

// Keeps the walk to process and descriptor numbers, passing over names such as "self", "." and
// "..".
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The access mode of an open descriptor, from the "flags:" line (octal) of its fdinfo.
std::optional<int> descriptor_flags(const std::string& fdinfo_path) {
    auto text = read_small_file(fdinfo_path);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("flags:", 0) != 0) continue;
        char* end = nullptr;
        // The number is octal: 0100001 has the access mode 1, which is O_WRONLY. If no digit
        // follows, end does not move and the flags count as unknown.
        const long value = std::strtol(line.c_str() + 6, &end, 8);
        if (end == line.c_str() + 6) return std::nullopt;
        return static_cast<int>(value);
    }
    return std::nullopt;
}

}  // namespace

bool process_is_running(long long process_id) {
    // kill gives 0 and negative numbers a meaning of their own (process groups), and a number too
    // large for pid_t could be cut down to another process's.
    if (process_id <= 0 || process_id > static_cast<long long>(INT32_MAX)) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but
    // belongs to someone else. A process that has ended but was not yet waited for still counts as
    // running.
    if (::kill(static_cast<pid_t>(process_id), 0) == 0) return true;
    return errno == EPERM;
}

std::optional<std::string> process_start_mark(long long process_id) {
    if (process_id <= 0) return std::nullopt;
    auto boot = boot_id();
    auto ticks = start_ticks(process_id);
    if (!boot || !ticks) return std::nullopt;
    // Start ticks count from boot and can repeat after a restart, so the boot id is put in front.
    // Equal marks mean the same process, even when its number has been reused since.
    return *boot + ":" + *ticks;
}

std::optional<std::string> own_process_start_mark() { return process_start_mark(::getpid()); }

namespace {

// Visits every open descriptor of every process that names a file opened for writing;
// `visit` returns true to stop. Returns false when no process's descriptors could be read.
template <class Visit>
bool walk_written_files(Visit&& visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool any_process = false;
    bool stop = false;
    while (!stop) {
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        if (!all_digits(entry->d_name)) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) continue;  // gone meanwhile, or not ours to read
        // Set as soon as one descriptor folder opens, even if it holds no written file; this is
        // what separates "nothing found" from "could not look".
        any_process = true;
        while (dirent* fd = ::readdir(fds)) {
            if (!all_digits(fd->d_name)) continue;
            struct stat opened {};
            // stat follows the descriptor link to the open file itself, so this works even if the
            // file was renamed or deleted. Pipes, sockets and devices are passed over.
            if (::stat((base + "/fd/" + fd->d_name).c_str(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
            auto flags = descriptor_flags(base + "/fdinfo/" + fd->d_name);
            // The access mode is a small number under a mask, not a set of bits, and O_RDONLY is
            // 0, so it has to be masked and compared. Read-write descriptors count as writing.
            if (!flags || (*flags & O_ACCMODE) == O_RDONLY) continue;
            if (visit(FileIdentity{opened.st_dev, opened.st_ino})) {
                stop = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return any_process;
}

}  // namespace

std::optional<bool> file_open_for_writing(const std::filesystem::path& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return false;  // nothing there to be written
    // Comparing device and inode also finds a writer that opened the file through a hard link or
    // another path.
    const FileIdentity wanted{target.st_dev, target.st_ino};
    bool found = false;
    const bool readable = walk_written_files([&](const FileIdentity& id) { return found = id == wanted; });
    // A match is certain whatever else could not be read. Without one, false speaks only for the
    // processes whose descriptors were readable, and nullopt means there were none.
    if (!found && !readable) return std::nullopt;
    return found;
}

std::optional<std::set<FileIdentity>> files_open_for_writing() {
    std::set<FileIdentity> written;
    if (!walk_written_files([&](const FileIdentity& id) {
            // Returning false keeps the walk going to the end; the set takes a file opened by
            // several processes once. For many paths this needs one walk instead of one for each.
            written.insert(id);
            return false;
        }))
        return std::nullopt;
    return written;
}

}  // namespace ravlo
