#include "engine/processing/bundle_readiness.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "support/pdf.h"
#include "support/platform/process_table.h"

namespace ravlo {

namespace {

// ".<name>.<32 hex digits>.tmp", the in-progress name of every copy.
constexpr std::size_t IN_PROGRESS_EXTRA = 1 + 1 + 32 + 4;
// " (9999)", the longest unique-name suffix.
constexpr std::size_t UNIQUE_SUFFIX = 7;

std::size_t digits(int value) { return value < 10 ? 1 : 1 + digits(value / 10); }

// MuPDF, like other readers, accepts the header anywhere in the first 1024 bytes.
bool has_pdf_header(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    char head[1024];
    stream.read(head, sizeof head);
    return std::string_view(head, static_cast<std::size_t>(stream.gcount())).find("%PDF-") != std::string_view::npos;
}

}  // namespace

std::optional<ListedBundle> observe_bundle(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ListedBundle listed;
    listed.path = path;
    listed.size = static_cast<std::int64_t>(st.st_size);
    listed.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    listed.device = st.st_dev;
    listed.inode = st.st_ino;
    return listed;
}

std::optional<std::string> bundle_not_ready(const ListedBundle& listed, bool check_structure) {
    const auto current = observe_bundle(listed.path);
    if (!current || current->size != listed.size || current->modified_ns != listed.modified_ns ||
        current->device != listed.device || current->inode != listed.inode)
        return std::string("Changed since it was listed");
    if (file_open_for_writing(listed.path).value_or(false)) return std::string("Still being written by another program");
    // A file that is no PDF at all is not a scan in progress (a scanner writes the header
    // first): it is processed, and fails with MuPDF's own error.
    if (check_structure && has_pdf_header(listed.path)) {
        const PdfIntegrity integrity = pdf_integrity(listed.path);
        if (!integrity.intact) return "Incomplete or damaged PDF: " + integrity.problem;
        // Read while the file is being appended to: judged on bytes that are already stale.
        const auto after = observe_bundle(listed.path);
        if (!after || after->size != listed.size || after->modified_ns != listed.modified_ns)
            return std::string("Changed since it was listed");
    }
    return std::nullopt;
}

std::size_t longest_work_name_bytes(const std::string& bundle_name, int page_count) {
    const std::string stem = std::filesystem::path(bundle_name).stem().string();
    const std::size_t set_attention = stem.size() + std::string("__bundle").size() + digits(std::max(page_count, 1)) +
                                      UNIQUE_SUFFIX + std::string(".pdf").size() + IN_PROGRESS_EXTRA;
    const std::size_t whole_attention = bundle_name.size() + UNIQUE_SUFFIX + IN_PROGRESS_EXTRA;
    return std::max(set_attention, whole_attention);
}

void check_bundle_name_length(const std::string& bundle_name, int page_count) {
    const std::size_t longest = longest_work_name_bytes(bundle_name, page_count);
    if (longest <= MAX_FILE_NAME_BYTES) return;
    const std::size_t allowed = bundle_name.size() - (longest - MAX_FILE_NAME_BYTES);
    throw InputError(fmt::format(
        "The Bundle's name is too long for the names its filing needs; shorten it to at most {} characters.",
        allowed));
}

}  // namespace ravlo
