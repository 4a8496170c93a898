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
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "gui/common/busy.h"
#include "gui/common/look.h"
#include "gui/profiles/extraction_testing_page.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/schedule_activation_page.h"
#include "gui/profiles/wizard_rules.h"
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
    // A new Processing Profile with example records, shown at one step. Their PDFs are not
    // stored, so the examples step warns about its previews: those boxes are answered by a
    // scripted service that stays for the rest of the pictures.
    ProcessingProfileWizard* profile_wizard(int examples, int step, const std::string& name) {
        if (!wizard_dialogs) wizard_dialogs = std::make_unique<test::ScriptedInteraction>();
        ProcessingProfileDraft draft = new_bundle_set_template(demo.archive().root().string());
        draft.name = name;  // profile names are unique on the host
        const char* customers[] = {"Harbour Logistics Ltd", "Northgate Joinery", "Alder Fabrication"};
        for (int index = 0; index < examples; ++index) {
            ExampleDocument example;
            example.name = "Bundle scan " + std::to_string(index + 1);
            example.file_path = (demo.archive().root() / ("example" + std::to_string(index + 1) + ".pdf")).string();
            for (const FieldRule& field : draft.fields) {
                example.expected_values[field.key] =
                    field.key == "customer_name" ? customers[index % 3] : field.example_value;
            }
            draft.examples.push_back(example);
        }
        auto* wizard = keep(new ProcessingProfileWizard(demo.client(), draft));
        wizard->show();
        wizard->step_list()->setCurrentRow(step);
        return wizard;
    }
    std::vector<std::unique_ptr<test::TempDir>> empty_folders;
    std::unique_ptr<test::ScriptedInteraction> wizard_dialogs;
};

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
        // Processing Profile Wizard: destination rules, extraction testing, schedule and activation.
        {"wizard-step6-destination", [](Studio& s) -> QWidget* { return s.profile_wizard(3, 5, "Smith & Partners Archive"); }},
        {"wizard-step7-extraction-test", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = s.profile_wizard(3, 6, "Smith & Partners Archive");
             auto* step = static_cast<ExtractionTestingPage*>(wizard->step(6));
             step->consent_box()->setChecked(true);
             step->local_button()->click();
             wait_until([&] { return !step->following(); }, std::chrono::seconds(60));
             return wizard;
         }},
        {"wizard-step8-activation", [](Studio& s) -> QWidget* {
             ProcessingProfileWizard* wizard = s.profile_wizard(1, 7, "Harbour Office Archive");
             static_cast<ScheduleActivationPage*>(wizard->step(7))->check_readiness();
             return wizard;
         }},
        // Pages add their pictures here, for example:
        // {"page-quarantine", [](Studio& s) -> QWidget* { s.dashboard().select_page("Quarantine"); return &s.dashboard(); }},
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
