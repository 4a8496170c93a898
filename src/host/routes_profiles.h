#pragma once
// The Processing Profile routes of the API (the wizard's calls) and the no-write
// extraction-test job they start.
//
// Every test job runs on its own detached thread and writes only its own test run, its
// usage rows and its audit event. The running jobs are counted, so an owner that is going
// away (a test, a shutting-down host) can wait for them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/store/database.h"

namespace ravlo {

inline constexpr const char* PROFILE_TEST_THREAD_PREFIX = "RavloProfileTest-";
inline constexpr std::size_t FOLDER_TEST_LIMIT = 20;
inline constexpr std::size_t FOLDER_PURPOSE_CHARACTERS = 100;
inline constexpr std::size_t FOLDER_PATH_CHARACTERS = 2000;
inline constexpr std::size_t SAMPLE_FILENAME_CHARACTERS = 255;

// "RavloProfileTest-" and the test run's id. The operating system keeps at most 15 bytes of
// a thread's name, so the name the system shows is this text cut to 15 bytes.
std::string profile_test_thread_name(std::int64_t test_run_id);

// The extraction-test job: runs the local or AI test of the version, stores the interim
// and final results in the test run, records the AI usage of every returned call and
// audits the end. Never throws: every failure ends in a "failed" run and event.
void run_profile_test_background(const Database& database, std::int64_t test_run_id, std::int64_t version_id,
                                 const std::string& mode, const std::string& username);

// Starts the job on a detached thread named by profile_test_thread_name.
void start_profile_test_job(const Database& database, std::int64_t test_run_id, std::int64_t version_id,
                            const std::string& mode, const std::string& username);

// How many jobs started by start_profile_test_job are still running.
std::size_t running_profile_test_jobs();
// Waits until no job runs or the time is up; true when none runs.
bool wait_for_profile_test_jobs(std::chrono::milliseconds timeout);

}  // namespace ravlo
