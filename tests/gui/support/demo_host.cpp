#include "gui/support/demo_host.h"

#include <fmt/format.h>

#include "engine/store/database_accounts.h"

namespace ravlo::test {

namespace {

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
    create_initial_user(archive_.database(), DEMO_USERNAME, DEMO_PASSWORD);
    set_settings(archive_.database(), SettingsMap{{"installation_name", "Ravlo Host"}});

    for (int index = 0; index < options.customers; ++index) {
        const auto folder = archive_.sorted() / customer_name(index) / "2026" / "11";
        std::filesystem::create_directories(folder);
        if (index < 40) write_numbered_pdf(folder / fmt::format("Job{}_Invoice{}.pdf", 4100 + index, 8800 + index), 1);
    }
    for (int index = 0; index < options.waiting_bundles; ++index) {
        bundles_.push_back(archive_.add_bundle(fmt::format("Scan_2026-12-2{}_09{:02d}.pdf", 1 + index, 10 + index), 4));
    }
    const char* const attention[] = {"Scan_2026-12-18_1404 - unreadable customer.pdf",
                                     "Scan_2026-12-19_0931 - Set 2 of 3.pdf", "Remittance advice.pdf"};
    for (int index = 0; index < options.attention_items && index < 3; ++index) {
        write_numbered_pdf(archive_.attention() / attention[index], 2);
    }

    config_.mode = "host";
    config_.host_bind = "127.0.0.1";
    config_.host_port = 0;
    ServerOptions server_options;
    server_options.database_path = archive_.database().path();
    server_ = create_server(config_, std::move(server_options));
    config_.host_port = server_->port();
    config_.host_url = server_->base_url();
    client_ = std::make_unique<HostClient>(config_.host_url, archive_.data_dir());
    client_->login(DEMO_USERNAME, DEMO_PASSWORD, "FRONT-DESK", "ravlo");
}

DemoHost::~DemoHost() {
    client_.reset();
    if (server_) {
        server_->shutdown();
        server_->server_close();
    }
}

void DemoHost::script_answers() {
    for (std::size_t index = 0; index < bundles_.size(); ++index) {
        const int customer = static_cast<int>(index % std::size(CUSTOMERS));
        ai_.push_anthropic_text(bundle_answer({answer_set(1, 2, customer_name(customer), fmt::format("{}", 9100 + index),
                                                          fmt::format("{}", 5200 + index)),
                                               answer_set(3, 4, customer_name(customer + 1),
                                                          fmt::format("{}", 9200 + index), fmt::format("{}", 5300 + index))}));
    }
}

}  // namespace ravlo::test
