/*
 * Prepares the folder up front, so that a later connection finds it there.
 */
#include "engine/store/database.h"

namespace ravlo {

Database::Database(std::filesystem::path path) : path_(std::move(path)) {
    const auto folder = path_.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
}

}  // namespace ravlo
