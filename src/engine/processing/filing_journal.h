#pragma once
// The record a Bundle's filing leaves beside its recovery copy before it places anything,
// and the clean-up that the next run makes from such records. A filing that a crash broke
// off between its first placement and the Bundle's removal has placed copies that nothing
// else records; the next run removes them again (only those that still hold exactly what
// the filing wrote), so the Bundle is filed once, as a whole. A filing that got past the
// Bundle's removal stands: its Sets are indexed and its record goes.
//
// The sweep then removes what this program's own interrupted steps leave: hidden
// in-progress copies beside the files a filing planned, in the recovery folders and beside
// progress.json, and the work folders of runs whose process is gone.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/store/database.h"

namespace ravlo {

inline constexpr const char* FILING_INTENT_SUFFIX = ".ravlo-filing.json";
inline constexpr const char* WORK_FOLDER_PREFIX = "ravlo_live_";

struct IntendedPlacement {
    std::filesystem::path path;
    std::string sha256;  // what the filing writes there
};

struct FilingIntent {
    std::string operation_id;
    std::filesystem::path bundle;     // the Bundle in the Waiting folder
    std::string bundle_sha256;        // what it held when it was filed
    std::filesystem::path recovery;   // its recovery copy
    std::filesystem::path marker;     // its manual-set marker
    std::vector<IntendedPlacement> placements;
    std::vector<std::filesystem::path> new_folders;  // folders the placements will make, outermost first
};

// ".<recovery copy's name>.ravlo-filing.json" beside the recovery copy.
std::filesystem::path filing_intent_path(const std::filesystem::path& recovery_copy);

// The folders between `root` (exclusive) and `destination`'s folder that do not exist yet,
// outermost first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& root,
                                                   const std::filesystem::path& destination);

// Writes the record durably (temporary, fsync, atomic rename, folder fsync) before the first
// placement; a failure stops the filing before anything is placed.
void write_filing_intent(const FilingIntent& intent);
// Removes the record once the filing is complete (a record that cannot be removed is
// dealt with by the next run).
void remove_filing_intent(const std::filesystem::path& recovery_copy) noexcept;

// Clean-up of every filing record under "recovery_path"/live_processing and the sweep of
// this program's hidden temporaries and work folders; returns one message per thing done,
// for the run's log. Runs under the archive lock, before any Bundle is processed.
std::vector<std::string> clean_up_interrupted_filings(const Database& database,
                                                      const std::map<std::string, std::string>& settings);

// "ravlo_live_<process id>_": the name a run's work folders begin with (a TemporaryFolder
// in the system's temporary folder), so the sweep can tell whose they are.
std::string work_folder_prefix();
// Removes the work folders of processes that no longer run; returns how many.
int sweep_work_folders();

}  // namespace ravlo
