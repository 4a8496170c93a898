// Host load benchmark: many clients at once against the real API server on loopback, each
// client in a loop of its own: GET /api/v1/health, then the signed-in dashboard read
// (GET /api/v1/dashboard) over an archive of 5,000 customer folders. Every request is a new
// connection, as the desktop's client makes them.
//
// It first prints the heap that the costliest JSON body under the limit holds once parsed.
//
//   bench_host_load [seconds at 200 clients] [seconds at 10 clients] [work folder]
//   (defaults 60, 20, $TMPDIR/ravlo-bench-host)
//
// Prints, for 10 and then 200 clients: requests per second, p50 and p99 of each route,
// errors, the host's descriptors before and after, and its threads before it started and
// after it stopped. Bounded: each phase ends
// after its time or 2,000,000 requests, whichever comes first; only 127.0.0.1 is used.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/config/config.h"
#include "engine/store/database.h"
#include "engine/store/database_accounts.h"
#include "fixtures/thread_count.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "support/http_client.h"

namespace fs = std::filesystem;
using namespace ravlo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CUSTOMERS = 5000;
constexpr std::size_t MAX_REQUESTS_PER_PHASE = 2000000;

struct Descriptors {
    std::size_t store = 0;  // open on the database file, its WAL or its shared memory
    std::size_t other = 0;
};

// The store's descriptors are those of the connections the pool keeps (two each, and one for
// the shared memory): expected to stay. Everything else must come back to where it was.
Descriptors open_descriptors(const fs::path& database) {
    Descriptors count;
    const std::string store = database.string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target == store || target == store + "-wal" || target == store + "-shm") {
            ++count.store;
        } else {
            ++count.other;
        }
    }
    return count;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct PhaseResult {
    int clients = 0;
    double seconds = 0;
    std::size_t requests = 0;
    std::size_t errors = 0;
    std::vector<double> health_ms;
    std::vector<double> dashboard_ms;
};

PhaseResult run_phase(const std::string& base, const std::string& token, int clients, double seconds) {
    PhaseResult result;
    result.clients = clients;
    std::mutex mutex;
    std::atomic<std::size_t> started{0};
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            std::vector<double> health;
            std::vector<double> dashboard;
            std::size_t errors = 0;
            bool dashboard_turn = false;
            while (!stop.load() && Clock::now() < end) {
                if (started.fetch_add(1) >= MAX_REQUESTS_PER_PHASE) {
                    stop = true;
                    break;
                }
                HttpRequest request;
                request.url = base + (dashboard_turn ? "/api/v1/dashboard" : "/api/v1/health");
                request.connect_timeout = std::chrono::milliseconds(10000);
                request.read_timeout = std::chrono::milliseconds(30000);
                if (dashboard_turn) request.headers.emplace_back("Authorization", "Bearer " + token);
                const auto sent = Clock::now();
                bool ok = false;
                try {
                    ok = http_send(request).status == 200;
                } catch (const std::exception&) {
                }
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                if (!ok) {
                    ++errors;
                } else {
                    (dashboard_turn ? dashboard : health).push_back(ms);
                }
                dashboard_turn = !dashboard_turn;
            }
            std::lock_guard lock(mutex);
            result.health_ms.insert(result.health_ms.end(), health.begin(), health.end());
            result.dashboard_ms.insert(result.dashboard_ms.end(), dashboard.begin(), dashboard.end());
            result.errors += errors;
        });
    }
    for (auto& thread : threads) thread.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.requests = result.health_ms.size() + result.dashboard_ms.size() + result.errors;
    return result;
}

void print(PhaseResult& r) {
    std::fflush(stdout);
    fmt::print("{:>4} clients: {:>7.0f} requests/s ({} requests in {:.1f} s, {} errors); "
               "health p50 {:.1f} ms p99 {:.1f} ms; dashboard p50 {:.1f} ms p99 {:.1f} ms\n",
               r.clients, static_cast<double>(r.requests) / r.seconds, r.requests, r.seconds, r.errors,
               percentile(r.health_ms, 0.5), percentile(r.health_ms, 0.99), percentile(r.dashboard_ms, 0.5),
               percentile(r.dashboard_ms, 0.99));
}

// Heap held by the parsed value of a 1,000,000-byte body made of the smallest values that
// each take an allocation ({"a": [{}, {}, ...]}), the costliest body the limit admits.
void print_body_memory() {
    std::string body = "{\"a\": [";
    while (body.size() < MAX_JSON_BODY_BYTES - 8) body += "{},";
    body.back() = ']';
    body += "}";
    const std::size_t before = mallinfo2().uordblks;
    {
        const Json value = parse_json_body(body);
        const std::size_t held = mallinfo2().uordblks - before;
        fmt::print("a {}-byte body of {} empty objects holds {:.1f} MiB once parsed\n", body.size(),
                   value["a"].size(), static_cast<double>(held) / (1024.0 * 1024.0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double long_seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const double short_seconds = argc > 2 ? std::atof(argv[2]) : 20;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path(tmp ? tmp : "/tmp") / "ravlo-bench-host";

    // 200 clients and 200 server connections each hold a descriptor or two.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    print_body_memory();

    fs::remove_all(work);
    const fs::path root = work / "archive";
    for (const char* folder : {"scanned", "attention", "quarantine", "recovery"}) fs::create_directories(root / folder);
    // Customer names spread over many first letters, as real ones are: the folder-merge count
    // of the dashboard compares only folders whose names begin alike.
    const char* first[] = {"Al", "Br", "Ca", "Do", "El", "Fa", "Gr", "Ha", "In", "Jo", "Ke", "La", "Mo",
                           "Ne", "Or", "Pe", "Qu", "Ro", "Sa", "Th", "Ur", "Va", "We", "Xa", "Yo", "Zu"};
    const char* middle = "abcdefghijklmnopqrstuvwxyz";
    const char* last[] = {"son", "ley", "ford", "wood", "ton", "field", "well", "by", "man", "er"};
    for (int c = 0; c < CUSTOMERS; ++c) {
        const std::string name = fmt::format("{}{}{} {} Ltd", first[c % 26], middle[(c / 26) % 26],
                                             last[(c / 676) % 10], c);
        fs::create_directories(root / "sorted" / name);
    }

    const fs::path database_path = work / "data" / "ravlo.db";
    {
        Database database(database_path);
        database.migrate();
        set_settings(database, archive_paths(root.string()));
        create_initial_user(database, "Bench Admin", "bench password 1");
    }
    const std::size_t threads_before = test::thread_count();
    LocalConfig config;
    config.host_bind = "127.0.0.1";
    config.host_port = 0;
    ServerOptions options;
    options.database_path = database_path;
    const auto server = create_server(config, options);
    const std::string base = server->base_url();
    const auto session = authenticate(server->database, "Bench Admin", "bench password 1");
    if (!session) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }

    // Warm up, then note the descriptors the host holds at rest.
    run_phase(base, session->first, 4, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const fs::path store_file = fs::canonical(database_path);
    const Descriptors fds_before = open_descriptors(store_file);

    PhaseResult few = run_phase(base, session->first, 10, short_seconds);
    print(few);
    PhaseResult many = run_phase(base, session->first, 200, long_seconds);
    print(many);

    // Connections end within a moment of their reply (longer only for refused bodies).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Descriptors fds_after = open_descriptors(store_file);
    fmt::print("descriptors other than the store's {} before, {} after; the store's {} before, {} after "
               "({} connections kept open)\n",
               fds_before.other, fds_after.other, fds_before.store, fds_after.store,
               ConnectionPool::shared().idle_count());
    if (std::getenv("RAVLO_BENCH_LIST_FDS") != nullptr) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            fmt::print("  {}\n", fs::read_symlink(entry.path(), ignored).string());
        }
    }
    server->shutdown();
    server->server_close();
    // The server keeps its connection threads a few seconds for the next connection; its
    // stop ends them all (the pause lets the last of them leave the process's list).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fmt::print("threads {} before the server started, {} after it stopped\n", threads_before, test::thread_count());
    fs::remove_all(work);
    return 0;
}
