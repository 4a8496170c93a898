// Freshness of the archive search index: the first check builds the index or updates it
// from the last full build, later checks run at most every 30 seconds and read only the
// sorter.log lines and filing records since the previous check; a failed check is retried
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "host/host.h"
#include "support/errors.h"
#include "fixtures/test_host.h"
#include "support/times.h"

namespace ravlo::test {
namespace {

using namespace std::chrono_literals;

class SearchIndex : public ::testing::Test {
protected:
    SearchIndex() : host_(options()) {
        root_ = host_.make_archive();
        sorted_ = root_ / "sorted";
        log_ = root_ / "sorter.log";
    }

    TestHostOptions options() {
        TestHostOptions options;
        options.server.monotonic_clock = [this] { return MonotonicClock::time_point(elapsed_.load()); };
        return options;
    }

    void advance(std::chrono::seconds by) { elapsed_ = elapsed_.load() + by; }
    RavloHTTPServer& server() { return host_.server(); }
    const Database& database() { return host_.database(); }

    std::filesystem::path pdf(const std::string& relative) const {
        return host_.folder().write("archive/sorted/" + relative, "%PDF-1.4\n");
    }
    bool indexed(const std::filesystem::path& path) {
        for (const auto& row : search_archive(database(), "", std::nullopt)) {
            if (row.path == path.string()) return true;
        }
        return false;
    }
    // One sorter.log line stamped with the local time of `time` (whole seconds, ",000").
    void log_filed(TimePoint time, const std::filesystem::path& path, const std::string& level = "INFO") {
        std::ofstream out(log_, std::ios::app | std::ios::binary);
        out << local_stamp(time, "%Y-%m-%d %H:%M:%S") << ",000  " << level << std::string(8 - level.size(), ' ')
            << "  Filed - " << path.string() << "  \n";
    }
    void record_filing(const std::string& occurred_at, const Json& details) {
        static int count = 0;
        database().run([&](Connection& connection) {
            connection.insert(
                "INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
                "target_path, destination_path, recovery_folder, details_json) VALUES (?, ?, 'u', 'append', '', "
                "'', '', '', ?)",
                {"op-" + std::to_string(++count), occurred_at, details.dump()});
        });
    }

    std::atomic<MonotonicClock::duration> elapsed_{1000h};
    TestHost host_;
    std::filesystem::path root_, sorted_, log_;
};

TEST_F(SearchIndex, NeverBuiltIndexIsBuiltWholeAndAFailedCheckIsRetriedAtOnce) {
    std::filesystem::remove_all(sorted_);
    try {
        server().ensure_search_index();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeFailure& error) {
        EXPECT_EQ(error.what(), "Archive folder is unavailable: " + sorted_.string());
    }
    EXPECT_FALSE(server().search_index_checked());
    EXPECT_FALSE(server().search_index_since);

    const auto first = pdf("Acme Ltd/2026/Job1_Invoice2.pdf");
    server().ensure_search_index();  // no waiting after a failure
    EXPECT_TRUE(indexed(first));
    EXPECT_EQ(archive_index_status(database()).item_count, 1);
    ASSERT_TRUE(server().search_index_checked());
    EXPECT_TRUE(server().search_index_since);
}

TEST_F(SearchIndex, ChecksAtMostEveryThirtySecondsAndReadsOnlyWhatWasFiledSince) {
    server().ensure_search_index();  // the full build
    const std::string first_since = *server().search_index_since;

    const auto logged = pdf("Acme Ltd/2026/logged.pdf");
    const auto unlisted = pdf("Acme Ltd/2026/unlisted.pdf");  // named nowhere: only a full build finds it
    log_filed(now(), logged);
    advance(29s);
    server().ensure_search_index();
    EXPECT_FALSE(indexed(logged));
    EXPECT_EQ(*server().search_index_since, first_since);

    advance(1s);
    server().ensure_search_index();
    EXPECT_TRUE(indexed(logged));
    EXPECT_FALSE(indexed(unlisted));
    const std::string point = *server().search_index_since;
    EXPECT_GE(point, first_since);

    // A line stamped in the very second of the point is read again; one a second earlier is not.
    const TimePoint point_time = *parse_iso(point);
    const auto same_second = pdf("Beta/2026/same.pdf");
    const auto earlier = pdf("Beta/2026/earlier.pdf");
    log_filed(point_time, same_second);
    log_filed(point_time - 1s, earlier);
    // Filing records: the ones made at or after the point count, by any of the three members.
    const auto target = pdf("Gamma/target.pdf");
    const auto destination = pdf("Gamma/destination.pdf");
    const auto archived = pdf("Gamma/archived.pdf");
    const auto old_record = pdf("Gamma/old.pdf");
    record_filing(point, Json{{"target_path", target.string()}, {"destination_path", destination.string()}});
    record_filing(iso_utc(point_time + 1s), Json{{"archived_set_destination", archived.string()}, {"x", 1}});
    record_filing(iso_utc(point_time - 1s), Json{{"destination_path", old_record.string()}});
    record_filing(iso_utc(point_time + 2s), Json::array());  // damaged details name nothing

    advance(30s);
    server().ensure_search_index();
    EXPECT_TRUE(indexed(same_second));
    EXPECT_FALSE(indexed(earlier));
    EXPECT_TRUE(indexed(target));
    EXPECT_TRUE(indexed(destination));
    EXPECT_TRUE(indexed(archived));
    EXPECT_FALSE(indexed(old_record));

    // A filed path that has gone loses its row.
    std::filesystem::remove(same_second);
    log_filed(now(), same_second);
    advance(30s);
    server().ensure_search_index();
    EXPECT_FALSE(indexed(same_second));
}

TEST_F(SearchIndex, FirstCheckAfterAStartUpdatesFromTheLastFullBuild) {
    const auto built = pdf("Acme/built.pdf");
    replace_archive_index(database(), build_archive_index(get_settings(database())), utc_now_text());
    const auto completed = archive_index_status(database()).completed_at;
    ASSERT_TRUE(completed);

    const auto filed = pdf("Acme/filed.pdf");
    const auto unlisted = pdf("Acme/unlisted.pdf");
    log_filed(*parse_iso(*completed) + 1s, filed);
    server().ensure_search_index();
    EXPECT_TRUE(indexed(built));
    EXPECT_TRUE(indexed(filed));
    EXPECT_FALSE(indexed(unlisted));  // no full build
}

}  // namespace
}  // namespace ravlo::test
