// Linked into every test program: while its tests run, the process has a temporary folder
// of its own (TMPDIR), removed at the end. What the programs under test keep in the
// temporary folder, or clean up there (the processor removes work folders that runs which
// ended left behind, and says so in its run messages), then never meets what other test
// programs running at the same time put there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

class OwnTemporaryFolder : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "ravlo-tests-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        folder_ = pattern;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::optional<std::string> saved_;
    std::filesystem::path folder_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new OwnTemporaryFolder);

}  // namespace
