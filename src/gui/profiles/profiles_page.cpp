/*
 * Lists the host's processing profiles in a table and opens the wizard for a new or stored one.
 * Host calls go through run_busy, which gets the call itself, a function for its reply and one for
 * its error; replies travel as std::any holding Json. New and Open both fetch what they need
 * first, then build a wizard and pass it to run_wizard. Each save in the wizard triggers refresh,
 * which rebuilds the rows from a new reply.
 */
#include "gui/profiles/profiles_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/wizard_rules.h"
#include "host/client.h"
#include "support/errors.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

constexpr const char* WIZARD_TITLE = "Processing Profile";

// A missing member and a null both give an empty cell. Strings are taken as they are, so they show
// without JSON quotes; other values, such as a version number, go through as_text.
QString text_of(const Json& entry, const char* name) {
    const Json value = entry.value(name, Json());
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_null()) return {};
    return QString::fromStdString(as_text(value));
}

}  // namespace

ProcessingProfilesPage::ProcessingProfilesPage(const PageContext& context, QWidget* parent)
    : Page(context, parent), table_(new QTableWidget(0, 6)),
      message_(new QLabel("Profiles are stored on the Ravlo Host and shared with connected desktops.")) {
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel("Processing Profiles");
    set_look(title, "PageTitle");
    auto* subtitle = new QLabel("Central rules for Bundles, Sets, extraction and filing");
    set_look(subtitle, "Subtle");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    heading->addLayout(titles, 1);
    auto* refresh_button = new QPushButton("Refresh");
    auto* new_button = new QPushButton("New Profile");
    set_look(new_button, "Primary");
    heading->addWidget(refresh_button);
    heading->addWidget(new_button);
    layout->addLayout(heading);

    table_->setAccessibleName("Processing Profiles");
    table_->setHorizontalHeaderLabels({"Profile", "Type", "Status", "Latest version", "Updated", "Open"});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 6; ++column) {
        table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    layout->addWidget(table_, 1);
    message_->setWordWrap(true);
    layout->addWidget(message_);

    connect(refresh_button, &QPushButton::clicked, this, &ProcessingProfilesPage::refresh);
    connect(new_button, &QPushButton::clicked, this, &ProcessingProfilesPage::new_profile);
}

// The call captures the client's address and does not touch the page; widgets are changed in the
// two handlers. On an error the old rows stay and the message line shows the text.
void ProcessingProfilesPage::refresh() {
    run_busy(
        this, QString::fromUtf8("Loading Processing Profiles…"),
        [client = &client()] { return std::any(client->sync_processing_profiles(true)); },
        [this](const std::any& reply) { show_items(std::any_cast<const Json&>(reply)); },
        [this](std::exception_ptr error) { message_->setText(error_text(error)); });
}

void ProcessingProfilesPage::show_items(const Json& reply) {
    const Json items = reply.value("items", Json::array());
    // Clears the old rows together with their Open buttons, so a refresh never leaves a button
    // tied to an outdated entry.
    table_->setRowCount(0);
    for (const Json& entry : items) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        auto* name = new QTableWidgetItem(text_of(entry, "name"));
        // The name cell also carries the complete entry, so code that has the table can get at
        // more than the shown columns.
        name->setData(Qt::UserRole, json_variant(entry));
        table_->setItem(row, 0, name);
        table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(
                                    profile_type_text(text_of(entry, "profile_type").toStdString()))));
        table_->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(
                                    profile_status_text(text_of(entry, "status").toStdString()))));
        table_->setItem(row, 3, new QTableWidgetItem(text_of(entry, "latest_version_number")));
        table_->setItem(row, 4, new QTableWidgetItem(text_of(entry, "updated_at")));
        auto* open = new QPushButton("Open");
        table_->setCellWidget(row, 5, open);
        // The entry is captured by value: the button outlives the reply, and a reference would
        // dangle once this function returns.
        connect(open, &QPushButton::clicked, this, [this, entry] { open_profile(entry); });
    }
    table_->resizeRowsToContents();  // rows as tall as their Open buttons
    // A reply without items counts as an empty list and reads "0 central profile(s)".
    message_->setText(QString("%1 central profile(s). Live processing remains disabled.").arg(items.size()));
}

// Everything that must see the open wizard comes before exec, which blocks until the dialog
// closes. With saved connected first, the table is refreshed after each save while the wizard is
// still open. The wizard is a child of the page, so without deleteLater closed wizards would pile
// up until the page goes.
void ProcessingProfilesPage::run_wizard(ProcessingProfileWizard* wizard) {
    connect(wizard, &ProcessingProfileWizard::saved, this, &ProcessingProfilesPage::refresh);
    emit wizard_opened(wizard);
    wizard->exec();
    wizard->deleteLater();
}

void ProcessingProfilesPage::new_profile() {
    run_busy(
        this, "Loading archive settings...",
        [client = &client()] { return std::any(client->archive_paths()); },
        [this](const std::any& result) {
            const Json& reply = std::any_cast<const Json&>(result);
            const Json root = reply.value("archive_root", Json());
            // A missing or non-string root becomes an empty string, because get<std::string> would
            // throw on another type.
            const std::string archive_root = root.is_string() ? root.get<std::string>() : std::string();
            // No profile id is passed, so the wizard's first save creates a profile instead of
            // adding a version.
            run_wizard(new ProcessingProfileWizard(client(), new_bundle_set_template(archive_root), std::nullopt,
                                                   this, host_role()));
        },
        [this](std::exception_ptr error) { interaction().warn(this, WIZARD_TITLE, error_text(error)); });
}

// Needs both ids as integers: the version id fetches the draft, the profile id tells the wizard
// where to save. A number sent as text, such as "12", is refused with the same warning as a
// missing one.
void ProcessingProfilesPage::open_profile(const Json& entry) {
    const Json version = entry.value("latest_version_id", Json());
    const Json id = entry.value("id", Json());
    if (!version.is_number_integer() || !id.is_number_integer()) {
        interaction().warn(this, WIZARD_TITLE, "This profile has no stored version to open.");
        return;
    }
    // Plain copies for the lambdas below, so nothing in them refers to the entry after this
    // function has returned.
    const std::int64_t version_id = version.get<std::int64_t>();
    const std::int64_t profile_id = id.get<std::int64_t>();
    run_busy(
        this, QString::fromUtf8("Opening Processing Profile…"),
        [client = &client(), version_id] { return std::any(client->processing_profile_version(version_id)); },
        [this, version_id, profile_id](const std::any& result) {
            const Json& reply = std::any_cast<const Json&>(result);
            ProcessingProfileDraft draft;
            // A stored profile that cannot be turned into a draft ends in a warning here, before a
            // wizard exists. The error handler below is the one given for a failed call.
            try {
                draft = processing_profile_from_dict(reply.value("profile", Json()));
            } catch (const std::exception& error) {
                interaction().warn(this, WIZARD_TITLE, QString::fromStdString(error.what()));
                return;
            }
            auto* wizard = new ProcessingProfileWizard(client(), std::move(draft), profile_id, this, host_role());
            // The constructor takes no version id, so it is set before the wizard runs;
            // version_id() then names the opened version until a save replaces it.
            wizard->set_version_id(version_id);
            run_wizard(wizard);
        },
        [this](std::exception_ptr error) { interaction().warn(this, WIZARD_TITLE, error_text(error)); });
}

}  // namespace ravlo::gui
