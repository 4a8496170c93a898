#pragma once
// Whether a Bundle in the Waiting folder may be processed now. The age rule of the waiting
// list is only the first test: a scanner may keep its file open and pause for minutes, or
// write the page tree last. A Bundle that another process still has open for writing, that
// changed since the run listed it, or that MuPDF can open only by repairing it, waits for a
// later run, untouched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/errors.h"

namespace ravlo {

// What the run's listing saw of one Bundle.
struct ListedBundle {
    std::filesystem::path path;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// The Bundle as it is now; nullopt when nothing readable is there.
std::optional<ListedBundle> observe_bundle(const std::filesystem::path& path);

// Why the Bundle must wait for another run, or nullopt when it may be processed now:
// "Changed since it was listed", "Still being written by another program", or (when
// `check_structure`) "Incomplete or damaged PDF: " and what MuPDF found.
std::optional<std::string> bundle_not_ready(const ListedBundle& listed, bool check_structure = true);

// A Bundle that must wait; the run leaves it in the Waiting folder, untouched, and says why.
class BundleNotReady : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// The longest file name this platform's folders take.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The longest name the filing of this Bundle makes beside its own name: the in-progress
// copy of a Set sent to Attention under a unique name ("<stem>__bundle<N> (9999).pdf").
std::size_t longest_work_name_bytes(const std::string& bundle_name, int page_count);

// Throws InputError when a name the filing needs would be longer than the platform allows,
// so the Bundle is refused before the AI is paid (and again every run until it is renamed).
void check_bundle_name_length(const std::string& bundle_name, int page_count);

}  // namespace ravlo
