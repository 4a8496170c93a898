// Saves a picture of every window and page of the panel, drawn against a demo host, into
// the folder given (docs/screenshots by scripts/screenshots). Run it under Xvfb so the
// pictures use the real font rendering.
//
// Adding a picture is one line in shots() below.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "gui/archive/attention_pages.h"
#include "gui/archive/folder_pages.h"
#include "gui/archive/manual_split_dialog.h"
#include "gui/archive/operations_pages.h"
#include "gui/archive/visibility_pages.h"
#include "gui/common/busy.h"
#include "gui/common/pdf_preview.h"
#include "gui/common/look.h"
#include "gui/profiles/example_zones_page.h"
#include "gui/profiles/extraction_testing_page.h"
#include "gui/profiles/folder_locations_page.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/schedule_activation_page.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/profiles/zone_geometry.h"
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
#include "gui/settings/settings_page.h"
#include "gui/settings/task_page.h"
#include "gui/shell/setup.h"
#include "gui/support/demo_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace {

using namespace ravlo;
using namespace ravlo::gui;
using ravlo::test::DemoHost;
using ravlo::test::wait_until;

// What the pictures share: the demo host and the windows made so far.
struct Studio {
    // The windows below talk to this host through its client. Members are destroyed in reverse
    // order of declaration, so the host has to stay above windows to outlive them.
    DemoHost demo;
    // Owns each widget given to keep(), so a shot can return a plain pointer that stays valid
    // until the Studio ends.
    std::vector<std::unique_ptr<QWidget>> windows;
    // Points into windows without owning. It is null until dashboard() makes the window, and main
    // compares against it to decide which widget to leave visible.
    DashboardWindow* main_window = nullptr;

    // Takes ownership and hands back the same pointer in its own type, so a caller can create,
    // store and go on configuring a window in one expression.
    template <class Window>
    Window* keep(Window* window) {
        windows.emplace_back(window);
        return window;
    }
    // Set before the button is pressed, so a run that ends in failure is not started a second time
    // by the next picture.
    bool ran = false;
    // One Run Sorter Now over the waiting Bundles, once: its filing, AI usage and audit
    // events are what the later pictures show.
    DashboardWindow& after_run() {
        // The window is fetched before the ran check, so later calls get the same window back
        // without another run.
        DashboardWindow& window = dashboard();
        if (ran) return window;
        ran = true;
        // The scripted dialog answer and the scripted host answers must be in place before the
        // click, because the click starts work that may need them at once. This object lives until
        // the function returns and so covers the whole wait.
        test::ScriptedInteraction dialogs;
        dialogs.answer_yes();
        demo.script_answers();
        window.run_button()->click();
        // Idle alone is not enough: the status text must also have reached a final word. "Failed"
        // ends the wait as well as "Completed", so a run that went wrong is pictured at once and
        // does not use up the 120 seconds.
        wait_until([&] {
            const QString status = window.live_status()->text();
            return !window_busy(&window) && !window.polling() &&
                   (status.startsWith("Completed") || status.startsWith("Failed"));
        }, std::chrono::seconds(120));
        wait_for_background_work(std::chrono::seconds(20));
        return window;
    }
    // The main window on the Settings page at one of its tabs, loaded.
    SettingsPage& settings_at(const QString& tab) {
        // Going through after_run() means a Settings picture asked for by name alone still has
        // usage and audit events to show.
        DashboardWindow& window = after_run();
        window.select_page(QStringLiteral("Settings"));
        auto* settings = dynamic_cast<SettingsPage*>(window.page(QStringLiteral("Settings")));
        settings->select_tab(tab);
        // The chosen tab loads in the background, so the page is handed back after that work has
        // drained; otherwise the picture could show empty tables.
        wait_for_background_work(std::chrono::seconds(20));
        return *settings;
    }
    DashboardWindow& dashboard() {
        // Built on first use and then shared. The first call takes at least 4.5 seconds because of
        // the wait below; later calls return at once.
        if (main_window == nullptr) {
            main_window = keep(new DashboardWindow(demo.config(), demo.client(), QString::fromUtf8(test::DEMO_USERNAME)));
            main_window->show();
            // The label starts with this text, so any other text means the first system check has
            // answered, whatever its result.
            wait_until([&] { return main_window->system_label()->text() != QStringLiteral("● Checking systems"); });
            // The automatic update check runs 4 s after the window opens and holds the window's
            // busy slot: let it pass first, so no later button press of a picture is refused.
            QElapsedTimer opened;
            opened.start();
            // Both halves are needed. Until the check starts at 4 seconds the window is idle, so
            // testing for idle alone would pass too early; 4500 ms leaves half a second for the
            // check to start, and the busy test then waits for it to end.
            wait_until([&] { return opened.elapsed() > 4500 && !window_busy(main_window); }, std::chrono::seconds(60));
            wait_for_background_work(std::chrono::seconds(20));
        }
        return *main_window;
    }
    // A first-run wizard on a data folder of its own, shown at one page.
    QWidget* wizard_at(int page_count, bool client = false) {
        // The folder is handed to empty_folders on the next line, so it outlives this function and
        // still exists when the wizard is drawn.
        test::TempDir* empty = new test::TempDir();
        empty_folders.emplace_back(empty);
        // The guard is local, so it covers building, restarting and stepping the wizard. Keeping
        // it in Studio would leave the variable pointing at a wizard's empty folder while other
        // windows are made.
        test::EnvGuard data("RAVLO_DATA_DIR");
        data.set(empty->path().string());
        auto* wizard = keep(new SetupWizard(std::nullopt, client ? QStringLiteral("client") : QString()));
        wizard->show();
        wizard->restart();
        // The two roles ask for different things: the host role gets the demo archive's root, the
        // client role a host address. The values are filled in before the first next(), so the
        // steps that follow find them present.
        if (!client) wizard->archive_root()->setText(QString::fromStdString(demo.archive().root().string()));
        if (client) wizard->host_address()->setText(QStringLiteral("http://192.168.1.20:8765"));
        wizard->password()->setText(QStringLiteral("password"));
        wizard->confirm_password()->setText(QStringLiteral("password"));
        // page_count is the number of presses of next(), not a page total: 0 leaves the wizard on
        // its first page, and the check picture uses 4.
        for (int step = 0; step < page_count; ++step) wizard->next();
        return wizard;
    }
    // Keeps the wizards' data folders alive as long as the Studio, since several wizards can exist
    // at once and each has its own.
    std::vector<std::unique_ptr<test::TempDir>> empty_folders;

    // Shows a page of the main window and waits until its entry call has come back.
    template <class P>
    P& show_page(const QString& name) {
        // P must be the class registered under this name, because the cast result is dereferenced.
        // This uses dashboard() and not after_run(), so the page shows a run's results just when
        // an earlier shot has made one.
        DashboardWindow& window = dashboard();
        window.select_page(name);
        wait_until([&] { return !window_busy(&window); }, std::chrono::seconds(60));
        return *dynamic_cast<P*>(window.page(name));
    }
    // Waits until the window is idle and its preview shows a document.
    static void wait_for_preview(QWidget& window, const PdfPreview& preview) {
        // A page count above zero shows that a document has loaded, and the idle test shows that
        // nothing else is still on its way. Call it after selecting a row, since the selection is
        // what starts the load.
        wait_until([&] { return !window_busy(&window) && preview.page_count() > 0; }, std::chrono::seconds(60));
    }
};

// The first row whose cell in `column` reads `text` (0 when none does).
int row_reading(const QTableWidget* table, int column, const QString& text) {
    // Cells without an item are skipped. The fallback to row 0 lets a caller pass the result
    // straight to selectRow(), so a changed demo text still gives a picture with a selection.
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, column) && table->item(row, column)->text() == text) return row;
    }
    return 0;
}

// Expands a folder item of the Archive tree and waits for its listing.
QTreeWidgetItem* open_folder(QWidget& window, QTreeWidgetItem* item) {
    // Expanding is what asks for the listing, which arrives later. The window may still look idle
    // just before the request goes out, so the wait also checks that the contents were requested.
    // Read the item's children after this returns, not before.
    item->setExpanded(true);
    wait_until([&] { return !window_busy(&window) && ArchivePage::contents_requested(item); }, std::chrono::seconds(60));
    item->treeWidget()->scrollToItem(item);
    return item;
}

// Looks at direct children by their first column and falls back to the first child. That child is
// null when the parent has none, so the parent must have been through open_folder() first.
QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& name) {
    for (int index = 0; index < parent->childCount(); ++index) {
        if (parent->child(index)->text(0) == name) return parent->child(index);
    }
    return parent->child(0);
}

// The name serves twice, as the stem of the PNG file and as the word matched on the command line.
// The widget returned by make stays owned by the Studio, so main may hide it but must not delete
// it.
struct Shot {
    const char* name;
    std::function<QWidget*(Studio&)> make;
};

// ---- Processing Profiles page and the profile wizard's steps 1 to 5 ----------------------

// One example Bundle of the demo profile: an invoice page and a job card page.
struct DemoInvoice {
    const char* customer;
    const char* street;
    const char* town;
    const char* invoice_number;
    const char* invoice_date;
    // Printed on both pages, and also used for the example's name and file name, as in "Bundle
    // 4102". It has to differ between invoices, or one file would overwrite another.
    const char* job_number;
    const char* work;
};

constexpr double A4_WIDTH = 595.0;  // points; the writer below draws one pixel per point
constexpr double A4_HEIGHT = 842.0;

// A rectangle of the example pages in points, as the zone canvas stores it: percent of the page.
PercentRect page_spot(double x, double y, double width, double height) {
    // Lets zones be written in the same coordinates as the drawing code. For the customer name,
    // page_spot(42, 154, 212, 22) gives about 7.06 left, 18.29 top, 35.63 wide and 2.61 high.
    return {100.0 * x / A4_WIDTH, 100.0 * y / A4_HEIGHT, 100.0 * width / A4_WIDTH, 100.0 * height / A4_HEIGHT};
}

// Page size, margins and resolution are set before the painter starts, because they define its
// coordinates. At 72 dots per inch one pixel is one point, and zero margins put the origin at the
// paper's corner, which page_spot() relies on. The painter is destroyed before the writer when the
// function returns, which completes the PDF, so the caller can upload it straight away.
void write_demo_invoice(const std::filesystem::path& path, const DemoInvoice& invoice) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(72);
    QPainter painter(&writer);
    // Here y is the baseline of the text and not its top. A 13 pixel line drawn at 170 therefore
    // reaches up to about 157, and the zone around it starts at 154.
    const auto text = [&](double x, double y, const QString& line, int size, bool bold = false,
                          QColor colour = QColor(0x22, 0x22, 0x22)) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(size);
        font.setBold(bold);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QPointF(x, y), line);
    };
    const QColor teal(0x1f, 0x7a, 0x76);
    const QColor grey(0x6b, 0x6b, 0x6b);
    const auto letterhead = [&](const QString& title) {
        text(48, 72, QStringLiteral("Harrow & Vale Maintenance Ltd"), 17, true);
        text(48, 90, QStringLiteral("Unit 4, Mill Lane Trading Estate, Wakefield WF2 7AB"), 9, false, grey);
        text(48, 103, QStringLiteral("accounts@harrowvale.example   01924 555 210   VAT GB 318 5521 07"), 9, false, grey);
        text(420, 76, title, 24, true, teal);
        painter.setPen(QPen(teal, 1.5));
        painter.drawLine(QPointF(48, 118), QPointF(547, 118));
    };
    // Values start at x 448, just inside the invoice number and date zones, which begin at 442.
    // Moving this column means moving those zones too.
    const auto detail = [&](double y, const QString& label, const QString& value) {
        text(340, y, label, 10, false, grey);
        text(448, y, value, 11, true);
    };

    letterhead(QStringLiteral("INVOICE"));
    text(48, 150, QStringLiteral("Bill to"), 10, false, grey);
    text(48, 170, QString::fromUtf8(invoice.customer), 13, true);
    text(48, 186, QString::fromUtf8(invoice.street), 10);
    text(48, 200, QString::fromUtf8(invoice.town), 10);
    detail(150, QStringLiteral("Invoice No."), QString::fromUtf8(invoice.invoice_number));
    detail(170, QStringLiteral("Invoice Date"), QString::fromUtf8(invoice.invoice_date));
    detail(190, QStringLiteral("Job No."), QString::fromUtf8(invoice.job_number));
    // The band is filled first, since headings drawn before it would be painted over.
    painter.fillRect(QRectF(48, 236, 499, 22), QColor(0xe8, 0xef, 0xee));
    text(56, 251, QStringLiteral("Description"), 10, true);
    text(360, 251, QStringLiteral("Qty"), 10, true);
    text(410, 251, QStringLiteral("Unit"), 10, true);
    text(490, 251, QStringLiteral("Amount"), 10, true);
    // The amounts are plain text and nothing adds them up. They agree by hand: 240.00 + 115.50 +
    // 45.00 is 400.50 net, 20% VAT is 80.10 and the total is 480.60. Changing a row means changing
    // the totals below as well.
    const char* const rows[][4] = {{invoice.work, "1", "240.00", "240.00"},
                                   {"Replacement parts (see job card)", "3", "38.50", "115.50"},
                                   {"Call-out and travel", "1", "45.00", "45.00"}};
    // Rows land on baselines 280, 304 and 328, which leaves a gap before the net line at 372. The
    // first row holds the invoice's own work text, and the description zone, 266 to 286, encloses
    // that row alone.
    double y = 280;
    for (const auto& row : rows) {
        text(56, y, QString::fromUtf8(row[0]), 10);
        text(364, y, QString::fromUtf8(row[1]), 10);
        text(410, y, QString::fromUtf8(row[2]), 10);
        text(494, y, QString::fromUtf8(row[3]), 10);
        painter.setPen(QPen(QColor(0xdd, 0xdd, 0xdd), 0.8));
        painter.drawLine(QPointF(48, y + 9), QPointF(547, y + 9));
        y += 24;
    }
    text(410, 372, QStringLiteral("Net"), 10, false, grey);
    text(494, 372, QStringLiteral("400.50"), 10);
    text(410, 390, QStringLiteral("VAT 20%"), 10, false, grey);
    text(494, 390, QStringLiteral("80.10"), 10);
    text(410, 412, QStringLiteral("Total due"), 11, true);
    text(488, 412, QStringLiteral("£480.60"), 11, true);
    text(48, 780, QStringLiteral("Payment within 30 days. Please quote the invoice number with every payment."), 9, false, grey);

    // The same painter carries on at the top left of the second page, so both pages share one
    // coordinate system. This is the page that the job number's zone refers to.
    writer.newPage();
    letterhead(QStringLiteral("JOB CARD"));
    text(48, 150, QStringLiteral("Customer"), 10, false, grey);
    text(48, 170, QString::fromUtf8(invoice.customer), 13, true);
    text(340, 150, QStringLiteral("Job No."), 10, false, grey);
    // Drawn large and apart from the other details, with baseline 174 inside the zone that runs
    // from 150 to 180.
    text(340, 174, QString::fromUtf8(invoice.job_number), 20, true, teal);
    text(48, 230, QStringLiteral("Work carried out"), 10, true);
    text(48, 250, QString::fromUtf8(invoice.work), 10);
    text(48, 266, QStringLiteral("Parts fitted: 3 (seals, filter, gasket kit)"), 10);
    text(48, 282, QStringLiteral("Tested and left in working order."), 10);
    text(48, 360, QStringLiteral("Engineer: M. Okafor"), 10);
    text(340, 360, QStringLiteral("Customer signature"), 10, false, grey);
    painter.setPen(QPen(grey, 0.8));
    painter.drawLine(QPointF(340, 392), QPointF(547, 392));
}

// The demo profile of the profile pictures, stored on the demo host once: three example
// Bundles with the fields' zones drawn and their expected values typed, saved as version 2;
// beside it a Standard Invoice draft, so that the list holds more than the live profile.
struct ProfileDemo {
    // The draft as last saved, with its examples and zones, so a wizard opened on it matches the
    // version stored under the two ids.
    ProcessingProfileDraft draft;
    std::int64_t profile_id = 0;
    std::int64_t version_id = 0;
};

const ProfileDemo& profile_demo(Studio& s) {
    // Kept for the whole process, so the ids belong to the host of the first Studio passed in; one
    // process should use one Studio. It is assigned at the very end, so an exception on the way
    // leaves it empty and not half built.
    static std::optional<ProfileDemo> made;
    if (made) return *made;
    HostClient& client = s.demo.client();
    const std::string root = s.demo.archive().root().string();
    ProcessingProfileDraft invoices = standard_invoice_profile_template(root);
    invoices.name = "Counter Invoices";
    client.create_processing_profile(invoices);

    ProfileDemo demo;
    demo.draft = new_bundle_set_template(root);
    demo.draft.name = "Workshop Bundles";
    // The profile has to exist before its examples, because each upload below names the profile id
    // that comes back here.
    demo.profile_id = client.create_processing_profile(demo.draft).at("profile_id").get<std::int64_t>();
    // The order matters below: the first two get zones and expected values, while the third gets
    // another layout name and no zones.
    const DemoInvoice invoices_made[] = {
        {"Birchwood Dental", "12 Orchard Road", "Harrogate HG1 4QT", "INV-08802", "14/11/2026", "4102",
         "Compressor service and pressure test"},
        {"Carraway Joinery", "Unit 9, Sawmill Yard", "Ripon HG4 1SL", "INV-08817", "19/11/2026", "4117",
         "Dust extraction fan repair"},
        {"Elmstead Motors", "88 Station Parade", "Selby YO8 4AD", "INV-08830", "24/11/2026", "4130",
         "Ramp hydraulic inspection"},
    };
    const std::filesystem::path folder = s.demo.archive().data_dir() / "example sources";
    std::filesystem::create_directories(folder);
    for (const DemoInvoice& invoice : invoices_made) {
        const std::string name = std::string("Bundle ") + invoice.job_number;
        const std::filesystem::path file = folder / (name + ".pdf");
        write_demo_invoice(file, invoice);
        // The example is recorded with the path and checksum from the host's reply, not with the
        // local file's path, so the draft refers to the host's own view of the sample.
        const Json reply = client.upload_profile_sample(demo.profile_id, file);
        ExampleDocument example{name, reply.at("path").get<std::string>(), 2, "Standard", {},
                                reply.at("checksum").get<std::string>()};
        // Tested before the push, so a size of 2 means that the third example is being added.
        if (demo.draft.examples.size() == 2) example.layout_name = "Handwritten job card";
        demo.draft.examples.push_back(std::move(example));
    }
    struct Spot {
        const char* key;
        const char* label;
        int page;
        PercentRect at;
    };
    // These rectangles follow the coordinates used in write_demo_invoice(), so text moved there
    // has to be moved here too. The invoice number, for example, has its baseline at 150 and its
    // zone runs from 136 to 155. The job number is taken from page 2, although page 1 prints it as
    // well.
    const Spot spots[] = {
        {"customer_name", "Customer Name", 1, page_spot(42, 154, 212, 22)},
        {"invoice_number", "Invoice Number", 1, page_spot(442, 136, 104, 19)},
        {"invoice_date", "Invoice Date", 1, page_spot(442, 156, 104, 19)},
        {"job_number", "Job Number", 2, page_spot(334, 150, 96, 30)},
        {"description", "Description", 1, page_spot(50, 266, 300, 20)},
    };
    // Two examples with five zones each give ten zones. The third stays without any, so the
    // pictures also show an example that still has its zones to draw.
    for (std::size_t index = 0; index < 2; ++index) {
        ExampleDocument& example = demo.draft.examples[index];
        const DemoInvoice& invoice = invoices_made[index];
        const std::map<std::string, std::string> expected = {{"customer_name", invoice.customer},
                                                             {"invoice_number", invoice.invoice_number},
                                                             {"invoice_date", invoice.invoice_date},
                                                             {"job_number", invoice.job_number},
                                                             {"description", invoice.work}};
        for (const Spot& spot : spots) {
            // The first example gets all five values. The second gets the four from page 1, while
            // its job number zone on page 2 is drawn with an empty value, which is then left out
            // of expected_values. Bundle 4102 thus expects "4102" and Bundle 4117 expects no job
            // number.
            const std::string value = index == 0 || spot.page == 1 ? expected.at(spot.key) : std::string();
            demo.draft.zones.push_back({example.name, spot.key, spot.page, spot.at.left, spot.at.top, spot.at.width,
                                        spot.at.height, value, spot.label});
            if (!value.empty()) example.expected_values[spot.key] = value;
        }
    }
    // Saved after the loops, so the stored version holds the examples and zones together, and its
    // id is what the wizards open.
    demo.version_id = client.save_processing_profile_version(demo.profile_id, demo.draft).at("version_id").get<std::int64_t>();
    made = std::move(demo);
    return *made;
}

// The wizard opened on the demo profile (as "Open" does), shown at one step.
ProcessingProfileWizard* profile_wizard_at(Studio& s, int step) {
    // Makes a new wizard on each call, so a selection or test made for one picture does not carry
    // over to the next. Steps count from 0 here: the picture of step 5 passes 4.
    const ProfileDemo& demo = profile_demo(s);
    auto* wizard = s.keep(new ProcessingProfileWizard(s.demo.client(), demo.draft, demo.profile_id));
    wizard->set_version_id(demo.version_id);
    wizard->show();
    // Choosing the row in the step list moves the wizard, so a step can be shown without pressing
    // through the ones before it.
    wizard->step_list()->setCurrentRow(step);
    return wizard;
}

// Shots run in this order, even when names are given in another, and many share the main window.
// The plain dashboard has to come before the first shot that calls after_run(), or it would
// already show that run's results.
std::vector<Shot> shots() {
    return {
        {"setup-wizard-role", [](Studio& s) { return s.wizard_at(0); }},
        {"setup-wizard-host", [](Studio& s) { return s.wizard_at(1); }},
        {"setup-wizard-credentials", [](Studio& s) { return s.wizard_at(2); }},
        {"setup-wizard-task", [](Studio& s) { return s.wizard_at(3); }},
        {"setup-wizard-check", [](Studio& s) { return s.wizard_at(4); }},
        {"setup-wizard-client", [](Studio& s) { return s.wizard_at(1, true); }},
        {"sign-in", [](Studio& s) -> QWidget* {
             auto* dialog = s.keep(new LoginDialog(s.demo.config(), s.demo.client()));
             dialog->show();
             // Any text other than the checking one will do, so the dialog is pictured once the
             // host's answer, good or bad, is on display.
             wait_until([&] { return dialog->host_status_label()->text() != QStringLiteral("Host: Checking..."); });
             wait_for_background_work(std::chrono::seconds(20));
             return dialog;
         }},
        {"dashboard", [](Studio& s) -> QWidget* { return &s.dashboard(); }},
        {"dashboard-after-run", [](Studio& s) -> QWidget* { return &s.after_run(); }},
        // Pages add their pictures here, for example:
        // {"page-quarantine", [](Studio& s) -> QWidget* { s.dashboard().select_page("Quarantine"); return &s.dashboard(); }},
        // Processing Profiles page and the profile wizard's steps 1 to 5.
        {"profiles", [](Studio& s) -> QWidget* {
             // Stores the two demo profiles before the page is opened, so its first listing
             // already holds them.
             profile_demo(s);
             s.dashboard().select_page(QStringLiteral("Processing Profiles"));
             wait_for_background_work(std::chrono::seconds(20));
             return &s.dashboard();
         }},
        {"profile-wizard-step1", [](Studio& s) -> QWidget* { return profile_wizard_at(s, 0); }},
        {"profile-wizard-step2", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = profile_wizard_at(s, 1);
             // The cast is unchecked, so the index given to step() must belong to this page class.
             // It also has to match the step that the wizard was opened at, or the results would
             // appear on a page that is not in view.
             static_cast<FolderLocationsPage*>(wizard->step(1))->test_all();
             return wizard;
         }},
        {"profile-wizard-step3", [](Studio& s) -> QWidget* { return profile_wizard_at(s, 2); }},
        {"profile-wizard-step4", [](Studio& s) -> QWidget* { return profile_wizard_at(s, 3); }},
        {"profile-wizard-step5", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = profile_wizard_at(s, 4);
             static_cast<ExampleZonesPage*>(wizard->step(4))->zone_list()->setCurrentRow(0);
             return wizard;
         }},
        // Profile wizard steps 6 to 8: destination rules, extraction testing, schedule and activation.
        {"wizard-step6-destination", [](Studio& s) -> QWidget* { return profile_wizard_at(s, 5); }},
        {"wizard-step7-extraction-test", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = profile_wizard_at(s, 6);
             auto* step = static_cast<ExtractionTestingPage*>(wizard->step(6));
             // The box is ticked before the button is pressed, and the wait lasts until the page
             // stops following the test, so the picture shows a result and not a test in progress.
             step->consent_box()->setChecked(true);
             step->local_button()->click();
             wait_until([&] { return !step->following(); }, std::chrono::seconds(60));
             return wizard;
         }},
        {"wizard-step8-activation", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = profile_wizard_at(s, 7);
             static_cast<ScheduleActivationPage*>(wizard->step(7))->check_readiness();
             return wizard;
         }},

        // Settings: the four tabs, after a run has recorded AI usage and audit events.
        {"settings-ai", [](Studio& s) -> QWidget* {
             // The page itself is not returned: it sits inside the main window, and the picture is
             // of the whole window.
             s.settings_at(QStringLiteral("AI Provider"));
             return &s.dashboard();
         }},
        {"settings-updates", [](Studio& s) -> QWidget* {
             s.settings_at(QStringLiteral("Updates"));
             return &s.dashboard();
         }},
        {"settings-task", [](Studio& s) -> QWidget* {
             SettingsPage& settings = s.settings_at(QStringLiteral("Scheduled Task"));
             // The refresh starts new work after settings_at() has already waited, so a second
             // wait is needed before the picture.
             settings.task_page()->refresh_button()->click();
             wait_for_background_work(std::chrono::seconds(20));
             return &s.dashboard();
         }},
        {"settings-audit", [](Studio& s) -> QWidget* {
             s.settings_at(QStringLiteral("Audit Trail"));
             return &s.dashboard();
         }},

        // The archive pages: Waiting Documents, Archive (folders and search), Quarantine and
        // Recovery (both tabs), Folder Merging, Attention / Review and the manual split dialog.
        {"page-waiting", [](Studio& s) -> QWidget* {
             // Added before the page opens, so its listing includes them. Earlier shots may have
             // had the sorter work through the documents that were waiting at first.
             s.demo.add_waiting_bundles();
             auto& page = s.show_page<WaitingPage>("Waiting Documents");
             page.table()->selectRow(row_reading(page.table(), 4, QStringLiteral("Ready")));
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-archive", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<ArchivePage>("Archive");
             // The tree loads one level at a time, so customer, year and month are opened in turn,
             // each wait making the next level's children available. The document chosen is the
             // month's second entry.
             QTreeWidgetItem* customer = open_folder(s.dashboard(), page.tree()->topLevelItem(0));
             QTreeWidgetItem* year = open_folder(s.dashboard(), child_named(customer, QStringLiteral("2026")));
             QTreeWidgetItem* month = open_folder(s.dashboard(), child_named(year, QStringLiteral("11")));
             page.tree()->setCurrentItem(month->child(1));
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-archive-search", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<ArchivePage>("Archive");
             page.search_box()->setText(QStringLiteral("Job41"));
             // Setting the text does not replace this call, which starts the search. Row 2 below
             // is the third hit, so the demo archive has to hold at least three matches for
             // "Job41".
             page.search();
             wait_until([&] { return !window_busy(&s.dashboard()) && page.results()->rowCount() > 0; });
             page.results()->selectRow(2);
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-quarantine", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<QuarantinePage>("Quarantine");
             wait_until([&] { return page.table()->rowCount() > 0; });
             // The tab is set explicitly because this page is shared with the next shot, which
             // leaves it on the other tab.
             page.tabs()->setCurrentIndex(0);
             page.table()->selectRow(row_reading(page.table(), 4, QStringLiteral("Yes")));
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-quarantine-merges", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<QuarantinePage>("Quarantine");
             wait_until([&] { return page.merge_table()->rowCount() > 0; });
             page.tabs()->setCurrentIndex(1);
             page.merge_table()->selectRow(0);
             return &s.dashboard();
         }},
        {"page-folder-merging", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<CustomerFoldersPage>("Folder Merging");
             const auto sorted = s.demo.archive().sorted();
             // Both folders must exist under the demo archive's sorted folder. The previewed files
             // arrive later, so the decisions are set after the file table has filled.
             page.choose_source((sorted / "Kestrel Haulage Ltd").string());
             page.choose_destination((sorted / "Kestrel Haulage").string());
             page.preview_merge();
             wait_until([&] { return !window_busy(&s.dashboard()) && page.file_table()->rowCount() > 0; });
             for (int row = 0; row < page.file_table()->rowCount(); ++row) {
                 // A row can come without a chooser, hence the null check. Index 3 is the fourth
                 // choice in the list.
                 if (QComboBox* decision = page.decision_chooser(row)) decision->setCurrentIndex(3);
             }
             return &s.dashboard();
         }},
        {"page-attention", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<AttentionPage>("Attention / Review");
             page.source_table()->selectRow(
                 row_reading(page.source_table(), 0, QStringLiteral("Delivery note - no job number.pdf")));
             // The preview is allowed to finish before the search starts, so the search does not
             // meet a window that is still busy.
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             page.search_box()->setText(QStringLiteral("Abbott 11"));
             page.search();
             wait_until([&] { return !window_busy(&s.dashboard()) && page.target_table()->rowCount() > 0; });
             page.target_table()->selectRow(0);
             return &s.dashboard();
         }},
        {"manual-split-dialog", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<AttentionPage>("Attention / Review");
             page.source_table()->selectRow(
                 row_reading(page.source_table(), 0, QStringLiteral("Scan_2026-12-21_0840 - 3 Sets.pdf")));
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             // The dialog is built from the page's current source, which is dereferenced here, so
             // the row must have been selected first.
             auto* dialog = s.keep(new ManualBundleSplitter(s.demo.client(), *page.source()));
             dialog->show();
             // The model is tested first because it is null until the document is loaded. Waiting
             // for every thumbnail keeps blank pages out of the picture.
             wait_until([&] { return dialog->model() && dialog->thumbnails_done() == dialog->model()->page_count(); },
                        std::chrono::seconds(60));
             // Each number is the last page of a set, counted from 1, while list rows count from
             // 0: 3, 6 and 8 select rows 2, 5 and 7. Item 4 is the fifth page, ticked just before
             // the second set is made.
             for (const int last : {3, 6, 8}) {
                 if (last == 6) dialog->page_list()->item(4)->setCheckState(Qt::Checked);
                 dialog->page_list()->setCurrentRow(last - 1);
                 dialog->create_set_ending_here();
             }
             dialog->preview_split();
             // The dialog keeps a busy state of its own, so it is asked here and not the main
             // window.
             wait_until([&] { return !window_busy(dialog) && dialog->preview_result().has_value(); });
             return dialog;
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    // The exit code is 2 for a missing folder argument, 1 when at least one picture could not be
    // saved and 0 otherwise.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [NAME...]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    // Applied before the Studio exists, so each window is created with the panel's look.
    apply_application_look(application);
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);
    // With just the folder given this list is empty, which means every shot is taken.
    std::vector<std::string> wanted(argv + 2, argv + argc);

    // Declared after the application, so the widgets it owns are destroyed first; Qt widgets must
    // not outlive the QApplication.
    Studio studio;
    int failures = 0;
    for (const Shot& shot : shots()) {
        // The filter comes before make, so shots that were not asked for cost no time and leave
        // the shared window untouched.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shot.name) == wanted.end()) continue;
        QWidget* widget = shot.make(studio);
        // Let layouts, repaints and cursors settle before the picture.
        QElapsedTimer settle;
        // The loop keeps handling events for 300 ms; a plain sleep would not, and pending paints
        // and layouts would stay undone.
        settle.start();
        while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const std::filesystem::path file = output / (std::string(shot.name) + ".png");
        // The widget draws itself into the picture, so other windows lying over it do not show.
        // The .png ending selects the format. A failed save is counted and the remaining shots
        // still run.
        if (!widget->grab().save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "could not save %s\n", file.c_str());
            ++failures;
        } else {
            std::printf("%s\n", file.c_str());
        }
        // The main window stays visible because later shots use it again. Other windows are hidden
        // but live on in the Studio.
        if (widget != studio.main_window) widget->hide();
    }
    // Lets running work end while the windows and the demo host still exist, since both are
    // destroyed on return.
    wait_for_background_work(std::chrono::seconds(30));
    return failures == 0 ? 0 : 1;
}
