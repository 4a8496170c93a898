/*
 * Builds a complete demo on disk and in process: an archive tree with sample PDFs, a server over
 * that archive's database and a client signed in to it. The constructor's order is fixed by its
 * needs: the login wants the user and the running server, and add_archive_history wants the
 * signed-in client for its merge, its quarantine move and the index refresh. Folder and file names
 * follow from an index, so near-duplicates added later can meet files written earlier.
 * script_answers and add_waiting_bundles are separate steps for after construction.
 */
#include "gui/support/demo_host.h"

#include <fmt/format.h>

#include "engine/store/database_accounts.h"
#include "fixtures/pdf_maker.h"

namespace ravlo::test {

namespace {

// The order matters: add_archive_history counts on Hartley & Sons, Kestrel Haulage and Larkspur
// Florists at indexes 7, 10 and 11, and the index also sets the job and invoice numbers of a
// customer's first PDF.
const char* const CUSTOMERS[] = {"Abbott Farms", "Birchwood Dental", "Carraway Joinery", "Dunmore Bakery",
                                 "Elmstead Motors", "Fairlight Print", "Glenholme Care", "Hartley & Sons",
                                 "Ivybridge Textiles", "Juniper Landscapes", "Kestrel Haulage", "Larkspur Florists",
                                 "Millbrook Surgery", "Northgate Plumbing"};

// Past the named ones, made-up firm names spread over many first letters, as a real
// customer list is (a place-like word, then a trade): "Balford Motors", "Kirtton Print".
// Names that all begin alike would put every folder into one group of the folder-merge
// comparison, which no archive looks like.
std::string customer_name(int index) {
    const int known = static_cast<int>(std::size(CUSTOMERS));
    if (index < known) return CUSTOMERS[index];
    static const char CONSONANT[] = "bcdfghklmnprstvwyz";  // 18
    static const char VOWEL[] = "aeiou";
    static const char* const MIDDLE[] = {"l", "r", "n", "st", "m", "nd", "sh", "rt", "v", "g"};
    static const char* const ENDING[] = {"ford", "ton", "well", "bury", "field", "ham", "ley", "mere", "wick", "by"};
    static const char* const TRADE[] = {"Bakery", "Motors", "Dental", "Joinery", "Plumbing", "Print", "Surgery",
                                        "Haulage", "Florists", "Textiles", "Care", "Farms", "Electrical", "Roofing",
                                        "Builders", "Pharmacy", "Opticians", "Vets", "Garage", "Interiors"};
    // Reads n as mixed digits of base 18, 5, 10 and 10, one for each part of the place. Index 114
    // gives n = 100: consonant 10 (p), vowel 5 % 5 = 0 (a), middle 1 (r), ending 0 (ford) and
    // trade 0, so "Parford Bakery". As 9,000 is a multiple of 20 too, index 9014 repeats the whole
    // name of index 14.
    const int n = index - known;  // 9,000 places, each name new
    std::string place;
    place += static_cast<char>(CONSONANT[n % 18] - 'a' + 'A');
    place += VOWEL[(n / 18) % 5];
    place += MIDDLE[(n / 90) % 10];
    place += ENDING[(n / 900) % 10];
    return fmt::format("{} {}", place, TRADE[n % 20]);
}

}  // namespace

DemoHost::DemoHost(DemoOptions options) {
    ai_environment_ = std::make_unique<ScopedAiEnvironment>(ai_);
    data_dir_.set(archive_.data_dir().string());
    // Written straight into the database, because the login further down needs this user to exist.
    create_initial_user(archive_.database(), DEMO_USERNAME, DEMO_PASSWORD);
    set_settings(archive_.database(), SettingsMap{{"installation_name", "Ravlo Host"}});

    for (int index = 0; index < options.customers; ++index) {
        const auto folder = archive_.sorted() / customer_name(index) / "2026" / "11";
        std::filesystem::create_directories(folder);
        // Customers past the first 40 get an empty folder, so a large count costs directories but
        // no more PDFs.
        if (index < 40) write_numbered_pdf(folder / fmt::format("Job{}_Invoice{}.pdf", 4100 + index, 8800 + index), 1);
    }
    for (int index = 0; index < options.waiting_bundles; ++index) {
        // bundles_ keeps the order of creation, which script_answers follows. Index 0 gives
        // Scan_2026-12-21_0910.pdf, and the 4 agrees with the ranges 1 to 2 and 3 to 4 in its
        // answers.
        bundles_.push_back(archive_.add_bundle(fmt::format("Scan_2026-12-2{}_09{:02d}.pdf", 1 + index, 10 + index), 4));
    }
    const char* const attention[] = {"Scan_2026-12-18_1404 - unreadable customer.pdf",
                                     "Scan_2026-12-19_0931 - Set 2 of 3.pdf", "Remittance advice.pdf",
                                     "Delivery note - no job number.pdf", "Scan_2026-12-20_1115 - torn page.pdf"};
    // The second bound is the length of the array, so asking for more than five items gives five.
    for (int index = 0; index < options.attention_items && index < 5; ++index) {
        write_numbered_pdf(archive_.attention() / attention[index], 2);
    }

    config_.mode = "host";
    config_.host_bind = "127.0.0.1";
    // Port 0 lets the system pick a free one. The real port is known once the server exists, so
    // config_ gets its port and URL after create_server, and the client is built from that URL.
    config_.host_port = 0;
    ServerOptions server_options;
    server_options.database_path = archive_.database().path();
    server_ = create_server(config_, std::move(server_options));
    config_.host_port = server_->port();
    config_.host_url = server_->base_url();
    client_ = std::make_unique<HostClient>(config_.host_url, archive_.data_dir());
    client_->login(DEMO_USERNAME, DEMO_PASSWORD, "FRONT-DESK", "ravlo");
    add_archive_history(options);
}

// Relies on the customer folders and PDFs the constructor has written. With no customers the
// monthly Sets are left out, and with fewer than 12 the near-duplicates and the merge; the rest is
// added in any case.
void DemoHost::add_archive_history(const DemoOptions& options) {
    namespace fs = std::filesystem;
    const fs::path sorted = archive_.sorted();
    // The first customer has filed Sets over four months.
    if (options.customers > 0) {
        for (int month = 9; month <= 12; ++month) {
            const fs::path folder = sorted / customer_name(0) / "2026" / fmt::format("{:02d}", month);
            fs::create_directories(folder);
            // Gives 3, 4, 5 and 6 Sets for months 9 to 12. Each month has ten numbers to itself
            // (September starts at Job3090, October at Job3100), so no name occurs twice.
            for (int set = 0; set < month - 6; ++set)
                write_numbered_pdf(folder / fmt::format("Job{}_Invoice{}.pdf", 3000 + month * 10 + set, 7000 + month * 10 + set),
                                   1 + set % 3);
        }
    }
    if (options.customers > 11) {
        // Near-duplicates of two customers; one of them files a Set under the same name as its
        // twin, with other pages.
        const fs::path kestrel = sorted / "Kestrel Haulage Ltd" / "2026" / "11";
        fs::create_directories(kestrel);
        // Kestrel Haulage has index 10, so the constructor already filed a Job4110_Invoice8810.pdf
        // for it, made with 1 where this one has 3. That is the conflicting pair; the Job4190 file
        // below has no counterpart.
        write_numbered_pdf(kestrel / "Job4110_Invoice8810.pdf", 3);
        write_numbered_pdf(kestrel / "Job4190_Invoice8890.pdf", 2);
        const fs::path hartley = sorted / "Hartley and Sons" / "2026" / "12";
        fs::create_directories(hartley);
        write_numbered_pdf(hartley / "Job4207_Invoice8907.pdf", 1);
        // A pair already merged, which the recovery tab can undo.
        const fs::path florist = sorted / "Larkspur Florist" / "2026" / "10";
        fs::create_directories(florist);
        write_numbered_pdf(florist / "Job4311_Invoice9011.pdf", 2);
        // Done through the host, not by moving files here, so it needs both folders on disk: the
        // singular one from just above and the plural one, index 11, from the constructor.
        client_->merge_customer_folders((sorted / "Larkspur Florist").string(),
                                        (sorted / "Larkspur Florists").string());
    }
    // A Bundle moved to Quarantine through the host (with its record), and a PDF found in the
    // Quarantine folder without one.
    const fs::path doubled = archive_.add_bundle("Scan_2026-12-15_1622.pdf", 3);
    client_->move_to_quarantine(doubled.string(), "Scanned twice; the first copy was filed on 15 December",
                                DEMO_PASSWORD, false);
    fs::create_directories(archive_.root() / "quarantine");
    write_numbered_pdf(archive_.root() / "quarantine" / "Old scan from the share.pdf", 1);
    // A scanned Bundle in Attention for the split dialog.
    ScanPdfOptions scan;
    scan.pages = 8;
    scan.width_px = 620;
    scan.height_px = 877;
    make_scan_pdf(archive_.attention() / "Scan_2026-12-21_0840 - 3 Sets.pdf", scan);
    // Comes last because the PDFs above were partly written straight to disk, and the index should
    // cover them too.
    client_->refresh_archive_index();
}

// These Bundles do not go into bundles_, so script_answers queues nothing for them.
void DemoHost::add_waiting_bundles() {
    const char* const ready[] = {"Scan_2026-12-27_0805.pdf", "Scan_2026-12-27_0812.pdf", "Scan_2026-12-27_0830.pdf"};
    for (int index = 0; index < 3; ++index) {
        if (!std::filesystem::exists(archive_.scanned() / ready[index])) archive_.add_bundle(ready[index], 2 + index);
    }
    const char* const scanning = "Scan_2026-12-27_0841.pdf";
    if (!std::filesystem::exists(archive_.scanned() / scanning)) archive_.add_bundle(scanning, 5, STILL_BEING_WRITTEN);
}

// The client goes before the server it talks to, and the server is stopped before its socket is
// closed. archive_, which holds the server's database, outlives both as a member.
DemoHost::~DemoHost() {
    client_.reset();
    if (server_) {
        server_->shutdown();
        server_->server_close();
    }
}

void DemoHost::script_answers() {
    for (std::size_t index = 0; index < bundles_.size(); ++index) {
        // Wraps after the 14 fixed names, while customer + 1 may step past them: Bundle 13 gets
        // Northgate Plumbing and then index 14, "Balford Bakery". Bundle 0 gets Abbott Farms with
        // 9100 and 5200, then Birchwood Dental with 9200 and 5300.
        const int customer = static_cast<int>(index % std::size(CUSTOMERS));
        ai_.push_anthropic_text(bundle_answer({answer_set(1, 2, customer_name(customer), fmt::format("{}", 9100 + index),
                                                          fmt::format("{}", 5200 + index)),
                                               answer_set(3, 4, customer_name(customer + 1),
                                                          fmt::format("{}", 9200 + index), fmt::format("{}", 5300 + index))}));
    }
}

}  // namespace ravlo::test
