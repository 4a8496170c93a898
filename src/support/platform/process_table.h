#pragma once
// What this computer's process table tells about other processes: whether a process id
// still names a running process, a mark of when that process started (so a process id
// the system has handed to a new process is not taken for the old one), and whether any
// process holds a file open for writing. Read from /proc here; where the table cannot be
// read, the answers say "cannot tell" rather than guessing.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

namespace ravlo {

// True when a process with this id runs on this computer (also one we may not signal).
bool process_is_running(long long process_id);

// A text that names one process for the lifetime of this computer's current boot: the boot
// id and the process's start time in clock ticks since boot. Two processes that reuse one
// id have different marks. nullopt when the process is gone or the table cannot be read.
std::optional<std::string> process_start_mark(long long process_id);
std::optional<std::string> own_process_start_mark();

// Whether some process (this one included) has the file open for writing, judged from every
// process's open descriptors and their access flags. nullopt when the table cannot be read
// at all (then the platform cannot tell).
std::optional<bool> file_open_for_writing(const std::filesystem::path& path);

// The (device, inode) of every file some process has open for writing, for checking many
// files with one pass over the table; nullopt when the table cannot be read.
using FileIdentity = std::pair<dev_t, ino_t>;
std::optional<std::set<FileIdentity>> files_open_for_writing();

}  // namespace ravlo
