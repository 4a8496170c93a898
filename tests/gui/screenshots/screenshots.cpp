// Saves a picture of every window and page of the panel, drawn against a demo host, into
// the folder given (docs/screenshots by scripts/screenshots). Run it under Xvfb so the
// pictures use the real font rendering.
//
// Adding a picture is one line in shots() below.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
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
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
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
    DemoHost demo;
    std::vector<std::unique_ptr<QWidget>> windows;
    DashboardWindow* main_window = nullptr;

    template <class Window>
    Window* keep(Window* window) {
        windows.emplace_back(window);
        return window;
    }
    DashboardWindow& dashboard() {
        if (main_window == nullptr) {
            main_window = keep(new DashboardWindow(demo.config(), demo.client(), QString::fromUtf8(test::DEMO_USERNAME)));
            main_window->show();
            wait_until([&] { return main_window->system_label()->text() != QStringLiteral("● Checking systems"); });
            wait_for_background_work(std::chrono::seconds(20));
        }
        return *main_window;
    }
    // A first-run wizard on a data folder of its own, shown at one page.
    QWidget* wizard_at(int page_count, bool client = false) {
        test::TempDir* empty = new test::TempDir();
        empty_folders.emplace_back(empty);
        test::EnvGuard data("RAVLO_DATA_DIR");
        data.set(empty->path().string());
        auto* wizard = keep(new SetupWizard(std::nullopt, client ? QStringLiteral("client") : QString()));
        wizard->show();
        wizard->restart();
        if (!client) wizard->archive_root()->setText(QString::fromStdString(demo.archive().root().string()));
        if (client) wizard->host_address()->setText(QStringLiteral("http://192.168.1.20:8765"));
        wizard->password()->setText(QStringLiteral("password"));
        wizard->confirm_password()->setText(QStringLiteral("password"));
        for (int step = 0; step < page_count; ++step) wizard->next();
        return wizard;
    }
    std::vector<std::unique_ptr<test::TempDir>> empty_folders;

    // Shows a page of the main window and waits until its entry call has come back.
    template <class P>
    P& show_page(const QString& name) {
        DashboardWindow& window = dashboard();
        window.select_page(name);
        wait_until([&] { return !window_busy(&window); }, std::chrono::seconds(60));
        return *dynamic_cast<P*>(window.page(name));
    }
    // Waits until the window is idle and its preview shows a document.
    static void wait_for_preview(QWidget& window, const PdfPreview& preview) {
        wait_until([&] { return !window_busy(&window) && preview.page_count() > 0; }, std::chrono::seconds(60));
    }
};

// The first row whose cell in `column` reads `text` (0 when none does).
int row_reading(const QTableWidget* table, int column, const QString& text) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, column) && table->item(row, column)->text() == text) return row;
    }
    return 0;
}

// Expands a folder item of the Archive tree and waits for its listing.
QTreeWidgetItem* open_folder(QWidget& window, QTreeWidgetItem* item) {
    item->setExpanded(true);
    wait_until([&] { return !window_busy(&window) && ArchivePage::contents_requested(item); }, std::chrono::seconds(60));
    item->treeWidget()->scrollToItem(item);
    return item;
}

QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& name) {
    for (int index = 0; index < parent->childCount(); ++index) {
        if (parent->child(index)->text(0) == name) return parent->child(index);
    }
    return parent->child(0);
}

struct Shot {
    const char* name;
    std::function<QWidget*(Studio&)> make;
};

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
             wait_until([&] { return dialog->host_status_label()->text() != QStringLiteral("Host: Checking..."); });
             wait_for_background_work(std::chrono::seconds(20));
             return dialog;
         }},
        {"dashboard", [](Studio& s) -> QWidget* { return &s.dashboard(); }},
        {"dashboard-after-run", [](Studio& s) -> QWidget* {
             DashboardWindow& window = s.dashboard();
             test::ScriptedInteraction dialogs;
             dialogs.answer_yes();
             s.demo.script_answers();
             window.run_button()->click();
             wait_until([&] {
                 const QString status = window.live_status()->text();
                 return !window.polling() && (status.startsWith("Completed") || status.startsWith("Failed"));
             }, std::chrono::seconds(120));
             wait_for_background_work(std::chrono::seconds(20));
             return &window;
         }},
        // Pages add their pictures here, for example:
        // {"page-quarantine", [](Studio& s) -> QWidget* { s.dashboard().select_page("Quarantine"); return &s.dashboard(); }},

        // The archive pages: Waiting Documents, Archive (folders and search), Quarantine and
        // Recovery (both tabs), Folder Merging, Attention / Review and the manual split dialog.
        {"page-waiting", [](Studio& s) -> QWidget* {
             s.demo.add_waiting_bundles();
             auto& page = s.show_page<WaitingPage>("Waiting Documents");
             page.table()->selectRow(row_reading(page.table(), 4, QStringLiteral("Ready")));
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-archive", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<ArchivePage>("Archive");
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
             page.search();
             wait_until([&] { return !window_busy(&s.dashboard()) && page.results()->rowCount() > 0; });
             page.results()->selectRow(2);
             Studio::wait_for_preview(s.dashboard(), *page.preview());
             return &s.dashboard();
         }},
        {"page-quarantine", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<QuarantinePage>("Quarantine");
             wait_until([&] { return page.table()->rowCount() > 0; });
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
             page.choose_source((sorted / "Kestrel Haulage Ltd").string());
             page.choose_destination((sorted / "Kestrel Haulage").string());
             page.preview_merge();
             wait_until([&] { return !window_busy(&s.dashboard()) && page.file_table()->rowCount() > 0; });
             for (int row = 0; row < page.file_table()->rowCount(); ++row) {
                 if (QComboBox* decision = page.decision_chooser(row)) decision->setCurrentIndex(3);
             }
             return &s.dashboard();
         }},
        {"page-attention", [](Studio& s) -> QWidget* {
             auto& page = s.show_page<AttentionPage>("Attention / Review");
             page.source_table()->selectRow(
                 row_reading(page.source_table(), 0, QStringLiteral("Delivery note - no job number.pdf")));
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
             auto* dialog = s.keep(new ManualBundleSplitter(s.demo.client(), *page.source()));
             dialog->show();
             wait_until([&] { return dialog->model() && dialog->thumbnails_done() == dialog->model()->page_count(); },
                        std::chrono::seconds(60));
             for (const int last : {3, 6, 8}) {
                 if (last == 6) dialog->page_list()->item(4)->setCheckState(Qt::Checked);
                 dialog->page_list()->setCurrentRow(last - 1);
                 dialog->create_set_ending_here();
             }
             dialog->preview_split();
             wait_until([&] { return !window_busy(dialog) && dialog->preview_result().has_value(); });
             return dialog;
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [NAME...]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    apply_application_look(application);
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);
    std::vector<std::string> wanted(argv + 2, argv + argc);

    Studio studio;
    int failures = 0;
    for (const Shot& shot : shots()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shot.name) == wanted.end()) continue;
        QWidget* widget = shot.make(studio);
        // Let layouts, repaints and cursors settle before the picture.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const std::filesystem::path file = output / (std::string(shot.name) + ".png");
        if (!widget->grab().save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "could not save %s\n", file.c_str());
            ++failures;
        } else {
            std::printf("%s\n", file.c_str());
        }
        if (widget != studio.main_window) widget->hide();
    }
    wait_for_background_work(std::chrono::seconds(30));
    return failures == 0 ? 0 : 1;
}
