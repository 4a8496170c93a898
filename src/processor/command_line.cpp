/*
 * Turns the processor's arguments into one live run and an exit code. The arguments are read
 * first, so a bad one ends the call with 2 before a database is opened. Then the path is settled,
 * its folder made and the database migrated before the run starts; an exception from this second
 * part becomes a line on `err` and exit code 1.
 */
#include "processor/command_line.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>

#include "engine/config/config.h"
#include "engine/processing/live_processor.h"
#include "engine/store/database.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;

int live_processor_main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    static const char* USAGE = "usage: ravlo-processor [-h] [--database DATABASE] [--dry-run]";
    std::string database_path;
    bool dry_run = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // Help ends the call where it stands: `--help --bogus` returns 0, `--bogus --help` returns
        // 2.
        if (argument == "-h" || argument == "--help") {
            out << USAGE << "\n\nRun the guarded Ravlo document processor\n\noptions:\n"
                << "  -h, --help           show this help message and exit\n"
                << "  --database DATABASE  path of the database file\n"
                << "  --dry-run            make a dry run\n";
            return 0;
        }
        if (argument == "--dry-run") {
            dry_run = true;
        } else if (argument == "--database") {
            // As for any option value, an option in its place is not taken for a path.
            const bool value_missing = index + 1 >= arguments.size() ||
                                       (arguments[index + 1].size() > 1 && arguments[index + 1][0] == '-' &&
                                        !std::isdigit(static_cast<unsigned char>(arguments[index + 1][1])));
            // A lone `-` or a dash before a digit still counts as a value: `--database -5` takes
            // `-5`, while `--database --dry-run` returns 2.
            if (value_missing) {
                err << USAGE << "\nravlo-processor: error: argument --database: expected one argument\n";
                return 2;
            }
            database_path = arguments[++index];
        } else if (argument.rfind("--database=", 0) == 0) {
            // An empty value, as in `--database=`, leaves the path empty, so the local
            // configuration decides as if the option were absent.
            database_path = argument.substr(std::string("--database=").size());
        } else {
            err << USAGE << "\nravlo-processor: error: unrecognized arguments: " << argument << "\n";
            return 2;
        }
    }
    try {
        if (database_path.empty()) {
            std::optional<LocalConfig> config = LocalConfig::load();
            if (!config) {
                err << USAGE << "\nravlo-processor: error: Ravlo Host is not configured.\n";
                return 2;
            }
            database_path = config->database_path().string();
        }
        const fs::path path(database_path);
        if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
        Database database(path);
        database.migrate();
        Json result = run_live_processor(database, "scheduled-task", dry_run);
        // Printed before the status is judged, so a run that ends with exit code 1 still leaves
        // its JSON on `out`.
        out << json_text(result, JsonStyle::Indented) << "\n";
        const std::string status = result["status"].get<std::string>();
        return status == "complete" || status == "stopped" ? 0 : 1;
    } catch (const std::exception& error) {
        err << error.what() << "\n";
        return 1;
    }
}

}  // namespace ravlo
