/*
 * Builds the extraction testing step and drives a test run from start to review. start_test()
 * obtains a saved version, asks the host to run the test and starts timer_; poll() then fetches
 * the run on each tick until it is failed or complete, shows it and reloads the history. The
 * active timer is the page's sign that a run is being followed, so update_buttons() has to come
 * after a change to the timer, the example count, the provider or the consent. test_run_id_ names
 * the run that polling and reviewing act on, and version_id_ the version whose history is listed.
 * Loading different examples drops both.
 */
#include "gui/profiles/extraction_testing_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/format.h"
#include "gui/common/interaction.h"
#include "gui/common/json_value.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "host/client.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

constexpr const char* TEST_TITLE = "Extraction Test";
constexpr const char* REVIEW_TITLE = "Extraction Test Review";
// Starting widths of the first seven result columns, 650 in total. The eighth has none because it
// stretches over what is left.
constexpr int RESULT_WIDTHS[] = {120, 100, 85, 85, 85, 75, 100};

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

// Accepts integers alone: an id sent as text, or no id, gives nullopt, and callers treat that as
// no run.
std::optional<std::int64_t> id_of(const Json& value) {
    const Json& id = reply_member(value, "id");
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

// The widgets are created in the initialiser list and get their parents when the layouts and group
// boxes take them in. Signals are connected at the end, so setting up the widgets does not call
// the handlers. Both callbacks may be empty and are tested before use.
ExtractionTestingPage::ExtractionTestingPage(HostClient& client,
                                             std::function<std::optional<std::int64_t>()> ensure_version,
                                             std::function<void()> open_ai_settings, QWidget* parent)
    : WizardStep(parent), client_(client), ensure_version_(std::move(ensure_version)),
      open_ai_settings_(std::move(open_ai_settings)),
      notice_(wrapped("AI access has not been configured. Open Settings > AI Provider before running an AI test.")),
      configure_(new QPushButton("Configure AI Provider")), local_(new QPushButton("Run Local Safety Check")),
      consent_(new QCheckBox(
          "I understand the saved example pages will be sent to the displayed AI provider and may incur cost.")),
      ai_(new QPushButton("Run Test Using Saved Example PDFs")), history_(new QComboBox),
      refresh_history_(new QPushButton("Refresh History")), review_line_(wrapped(NO_COMPLETED_TEST)),
      accept_(new QPushButton("Mark Reviewed - Accept")), changes_(new QPushButton("Mark Needs Changes")),
      progress_(new QProgressBar), run_status_(new QLabel("Ready")), results_(new QTableWidget(0, 8)),
      activity_(new QPlainTextEdit), summary_(wrapped(NO_TEST_RUN)) {
    QVBoxLayout* layout = step_layout(
        this, "No-Write Extraction Testing",
        "Tests on this screen use only the saved profile example PDFs. Shadow validation is complete; unresolved live "
        "documents appear in Attention / Review. Tests never move, rename, file, delete or update progress.json.");

    auto* top = new QHBoxLayout;
    auto* disclosure_box = new QGroupBox("AI test disclosure");
    auto* disclosure_layout = new QVBoxLayout(disclosure_box);
    auto* form = new QFormLayout;
    for (const char* row : {"Provider", "Model", "API access", "Maximum calls", "Estimated cost"}) {
        // disclosure_ is still empty in the first pass alone, so just the Provider row starts with
        // "Checking...". The order of these rows must match the array in show_disclosure(), which
        // fills them by index.
        auto* value = wrapped(disclosure_.empty() ? "Checking..." : "");
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(row, value);
        disclosure_.push_back(value);
    }
    disclosure_layout->addLayout(form);
    set_look(notice_, "Warning");
    disclosure_layout->addWidget(notice_);
    disclosure_layout->addWidget(configure_);
    disclosure_layout->addStretch(1);

    auto* choose_box = new QGroupBox("Choose test");
    auto* choose_layout = new QVBoxLayout(choose_box);
    choose_layout->addWidget(local_);
    choose_layout->addWidget(wrapped("No AI call. Checks examples, expected values, required fields and zones."));
    // A long consent text in a check box does not wrap: the box carries no text of its own
    // and a word-wrapped label beside it does.
    consent_->setAccessibleName(consent_->text());
    auto* consent_row = new QHBoxLayout;
    auto* consent_text = wrapped(consent_->text());
    consent_->setText({});
    consent_row->addWidget(consent_, 0, Qt::AlignTop);
    consent_row->addWidget(consent_text, 1);
    choose_layout->addLayout(consent_row);
    set_look(ai_, "Primary");
    choose_layout->addWidget(ai_);
    choose_layout->addStretch(1);

    auto* records_box = new QGroupBox("Permanent test records");
    auto* records_layout = new QVBoxLayout(records_box);
    history_->setAccessibleName("Test runs");
    records_layout->addWidget(history_);
    records_layout->addWidget(refresh_history_);
    records_layout->addWidget(review_line_);
    auto* review_row = new QHBoxLayout;
    review_row->addWidget(accept_);
    review_row->addWidget(changes_);
    records_layout->addLayout(review_row);
    records_layout->addStretch(1);
    // Reviewing stays off until display_run() shows a complete run.
    accept_->setEnabled(false);
    changes_->setEnabled(false);

    top->addWidget(disclosure_box, 1);
    top->addWidget(choose_box, 1);
    top->addWidget(records_box, 1);
    layout->addLayout(top);

    auto* progress_row = new QHBoxLayout;
    // The range starts at 0 to 1 because Qt draws a bar with minimum and maximum both 0 as a busy
    // indicator.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_row->addWidget(progress_, 1);
    progress_row->addWidget(run_status_);
    layout->addLayout(progress_row);

    auto* lower = new QHBoxLayout;
    auto* results_box = new QGroupBox("Expected versus extracted results");
    auto* results_layout = new QVBoxLayout(results_box);
    results_->setAccessibleName("Expected versus extracted results");
    results_->setHorizontalHeaderLabels({"Example", "Field", "Expected", "Raw", "Cleaned", "Confidence", "Source", "Result"});
    results_->verticalHeader()->setVisible(false);
    results_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int column = 0; column < 7; ++column) {
        results_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Interactive);
        results_->setColumnWidth(column, RESULT_WIDTHS[column]);
    }
    // The last column takes the remaining width, which is why the loops over column widths stop at
    // 7.
    results_->horizontalHeader()->setSectionResizeMode(7, QHeaderView::Stretch);
    results_layout->addWidget(results_);

    auto* activity_box = new QGroupBox("Test activity and summary");
    auto* activity_layout = new QVBoxLayout(activity_box);
    activity_->setReadOnly(true);
    activity_->setAccessibleName("Test activity");
    activity_layout->addWidget(activity_, 1);
    activity_layout->addWidget(summary_);
    auto* evidence = wrapped("Results and suggestions are evidence only. Ravlo never changes the profile automatically.");
    set_look(evidence, "Good");
    activity_layout->addWidget(evidence);
    lower->addWidget(results_box, 3);
    lower->addWidget(activity_box, 1);
    layout->addLayout(lower, 1);

    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    connect(local_, &QPushButton::clicked, this, [this] { start_test("local"); });
    connect(ai_, &QPushButton::clicked, this, [this] { start_test("ai"); });
    // Giving or withdrawing consent takes effect at once, since the AI button depends on the box.
    connect(consent_, &QCheckBox::toggled, this, [this] { update_buttons(); });
    connect(configure_, &QPushButton::clicked, this, [this] {
        if (open_ai_settings_) open_ai_settings_();
    });
    connect(refresh_history_, &QPushButton::clicked, this, [this] { refresh_history(); });
    connect(accept_, &QPushButton::clicked, this, [this] { review("accepted"); });
    connect(changes_, &QPushButton::clicked, this, [this] { review("needs_changes"); });
    // Each entry carries its whole run as item data, so picking one shows it without asking the
    // host. Setting test_run_id_ as well makes review() act on the run now shown. An index of -1
    // means that nothing is selected.
    connect(history_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        const Json run = variant_json(history_->itemData(index));
        if (!run.is_object()) return;
        test_run_id_ = id_of(run);
        display_run(run);
    });
    // No examples are loaded yet, so this leaves both start buttons disabled.
    update_buttons();
}

void ExtractionTestingPage::showEvent(QShowEvent* event) {
    WizardStep::showEvent(event);
    // Fitting happens once, so columns the person has resized keep their widths when the step is
    // shown again.
    if (columns_fitted_) return;
    columns_fitted_ = true;
    QHeaderView* header = results_->horizontalHeader();
    std::vector<int> starting(std::begin(RESULT_WIDTHS), std::end(RESULT_WIDTHS));
    // Each column keeps room for its heading; the verdict keeps room for a short sentence.
    std::vector<int> minimums;
    const QFontMetrics metrics = header->fontMetrics();
    for (int column = 0; column < 7; ++column) {
        // The 16 extra pixels leave space around the heading text.
        minimums.push_back(metrics.horizontalAdvance(results_->horizontalHeaderItem(column)->text()) + 16);
    }
    const std::vector<int> widths = fitted_widths(starting, minimums, results_->viewport()->width(),
                                                  metrics.horizontalAdvance("Expected value missing") + 16);
    for (int column = 0; column < 7; ++column) results_->setColumnWidth(column, widths[static_cast<std::size_t>(column)]);
}

void ExtractionTestingPage::load_step(const ProcessingProfileDraft& draft) {
    // load() stops the timer itself when the signature has changed, but a loaded draft may hold
    // the same examples. Stopping first covers that case too, and the buttons refreshed at the end
    // of load() then see no followed run.
    timer_.stop();
    load(draft.examples);
}

void ExtractionTestingPage::enter_step(const ProcessingProfileDraft& current) {
    // While a run is followed, neither the examples nor the provider rows are refreshed, so its
    // progress and results stay in place.
    if (!timer_.isActive()) load(current.examples);
}

void ExtractionTestingPage::load(const std::vector<ExampleDocument>& examples) {
    const std::string signature = example_signature(examples);
    // On the first load there is no earlier signature, so nothing is reset. With equal signatures
    // the shown run and history stay, and just the provider is asked again.
    if (example_signature_ && *example_signature_ != signature) {
        timer_.stop();
        // Without a version refresh_history() does nothing, so runs of the old examples cannot
        // return to the list before a new test is started.
        version_id_.reset();
        test_run_id_.reset();
        current_run_ = Json();
        {
            const QSignalBlocker block(history_);
            history_->clear();
        }
        results_->setRowCount(0);
        review_line_->setText(EXAMPLES_CHANGED);
        accept_->setEnabled(false);
        changes_->setEnabled(false);
    }
    example_signature_ = signature;
    // The count must be set before refresh_provider(), which sends it with the status request,
    // shows it as the maximum number of calls and enables the buttons by it.
    example_count_ = static_cast<std::int64_t>(examples.size());
    refresh_provider();
}

void ExtractionTestingPage::show_disclosure(const ProviderDisclosure& shown) {
    // Kept for two later uses: update_buttons() reads the configured flag, and a failed status
    // request builds its rows from these.
    provider_ = shown;
    const std::string rows[] = {shown.provider, shown.model, shown.access, shown.maximum_calls, shown.estimated_cost};
    for (std::size_t index = 0; index < disclosure_.size(); ++index) disclosure_[index]->setText(q(rows[index]));
    notice_->setVisible(!shown.configured);
    configure_->setVisible(!shown.configured);
}

// A failure appears in the "API access" row instead of a dialog, so entering the step is not
// interrupted. The buttons are updated on both paths because the configured flag may have changed
// either way.
void ExtractionTestingPage::refresh_provider() {
    try {
        show_disclosure(provider_disclosure(client_.ai_provider_status(example_count_), example_count_));
    } catch (const std::exception& error) {
        show_disclosure(failed_provider_disclosure(provider_, error.what()));
    }
    update_buttons();
}

void ExtractionTestingPage::update_buttons() {
    const StartButtons buttons = start_buttons(timer_.isActive(), example_count_, provider_.configured, consent_->isChecked());
    local_->setEnabled(buttons.local);
    ai_->setEnabled(buttons.ai);
}

// The steps depend on each other: a saved version is needed for the request, and the reply's id is
// needed for polling. If no version comes back the method ends without a message of its own and
// leaves the page as it was.
void ExtractionTestingPage::start_test(const std::string& mode) {
    const std::optional<std::int64_t> version = ensure_version_ ? ensure_version_() : std::nullopt;
    if (!version) return;
    // Set before the request, so Refresh History can list this version's runs even if the start
    // fails.
    version_id_ = version;
    Json reply;
    try {
        // Consent is passed on for an AI test alone; a local check sends false even when the box
        // is ticked.
        reply = client_.start_profile_test(*version, mode, mode == "ai" && consent_->isChecked());
    } catch (const std::exception& error) {
        interaction().warn(this, TEST_TITLE, QString::fromStdString(error.what()));
        return;
    }
    const Json& id = reply_member(reply, "test_run_id");
    // A reply without an integer id leaves this empty. The first poll() then stops the timer and
    // releases the buttons.
    test_run_id_ = id.is_number_integer() ? std::optional<std::int64_t>(id.get<std::int64_t>()) : std::nullopt;
    current_run_ = Json();
    activity_->setPlainText("Test queued");
    run_status_->setText("Starting...");
    // With no examples the range would be 0 to 0, Qt's busy indicator, so the maximum is at least
    // 1.
    progress_->setRange(0, static_cast<int>(std::max<std::int64_t>(example_count_, 1)));
    progress_->setValue(0);
    results_->setRowCount(0);
    // The timer must run before update_buttons(), which reads it to disable both start buttons
    // during the run.
    timer_.start();
    update_buttons();
}

// One tick of following a run. A single failed request ends the following, though the run may
// still go on at the host; its id is kept.
void ExtractionTestingPage::poll() {
    if (!test_run_id_) {
        timer_.stop();
        update_buttons();
        return;
    }
    Json run;
    try {
        run = client_.profile_test_run(*test_run_id_);
    } catch (const std::exception& error) {
        // Stopped before the warning, so no further tick can bring up a second one while it is
        // open.
        timer_.stop();
        interaction().warn(this, TEST_TITLE, QString::fromStdString(error.what()));
        update_buttons();
        return;
    }
    const Json& events = reply_member(reply_member(run, "result"), "events");
    QStringList lines;
    if (events.is_array()) {
        for (const Json& event : events) lines << q(as_text(event));
    }
    // The activity text is replaced as a whole on each tick, so events already shown are not added
    // twice.
    activity_->setPlainText(lines.join("\n"));
    const RunProgress shown = run_progress(run, example_count_);
    progress_->setRange(0, static_cast<int>(shown.maximum));
    progress_->setValue(static_cast<int>(shown.value));
    const std::string status = as_text(reply_member(run, "status"));
    run_status_->setText(q(status_words(status)));
    // Any other status leaves the timer running for the next tick.
    if (status == "failed" || status == "complete") {
        timer_.stop();
        // A complete run fills the bar even when its last reported count was lower; a failed one
        // stays where it stopped.
        if (status == "complete") progress_->setValue(progress_->maximum());
        display_run(run);
        // Reloading puts the finished run into the list and selects it by test_run_id_. The
        // history's signals are blocked meanwhile, so display_run() is not called a second time.
        refresh_history();
        update_buttons();
    }
}

// Shows a run from polling or from the history. The table is emptied first, so a run without
// results leaves no rows of the previous one behind.
void ExtractionTestingPage::display_run(const Json& run) {
    current_run_ = run;
    const std::vector<ResultRow> rows = result_rows(run);
    results_->setRowCount(0);
    for (const ResultRow& row : rows) {
        const int index = results_->rowCount();
        results_->insertRow(index);
        for (std::size_t column = 0; column < row.size(); ++column) {
            auto* item = new QTableWidgetItem(q(row[column]));
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            // The tooltip repeats the cell text because a narrow column may cut it off.
            item->setToolTip(q(row[column]));
            if (column == 0) item->setData(Qt::UserRole, json_variant(run));
            results_->setItem(index, static_cast<int>(column), item);
        }
    }
    summary_->setText(q(run_summary(run)));
    review_line_->setText(q(review_line(run)));
    // A failed run can be looked at but not reviewed.
    const bool complete = as_text(reply_member(run, "status")) == "complete";
    accept_->setEnabled(complete);
    changes_->setEnabled(complete);
}

void ExtractionTestingPage::refresh_history() {
    if (!version_id_) return;
    Json reply;
    try {
        // The list is fetched before the old one is cleared, so a failed request leaves the
        // earlier entries selectable.
        reply = client_.profile_test_runs(*version_id_);
    } catch (const std::exception& error) {
        review_line_->setText(QString::fromStdString(error.what()));
        return;
    }
    // Adding the first item to an empty combo box selects it and emits currentIndexChanged.
    // Unblocked, that would overwrite test_run_id_ with the first run before the loop could find
    // the right one, and show that run.
    const QSignalBlocker block(history_);
    history_->clear();
    const Json& items = reply_member(reply, "items");
    if (!items.is_array()) return;
    for (const Json& run : items) {
        history_->addItem(q(history_label(run)), json_variant(run));
        // The first test matters: without it a run with no id would match an empty test_run_id_,
        // as two empty optionals compare equal. If no entry matches, the first one stays selected.
        if (test_run_id_ && id_of(run) == test_run_id_) history_->setCurrentIndex(history_->count() - 1);
    }
}

void ExtractionTestingPage::review(const std::string& review_status) {
    std::optional<std::int64_t> run_id = test_run_id_;
    // The list can have a selected entry while test_run_id_ is empty, because filling it does not
    // emit the selection signal. The selected run is used then.
    if (!run_id && history_->currentIndex() >= 0) run_id = id_of(variant_json(history_->currentData()));
    if (!run_id) {
        review_line_->setText(SELECT_COMPLETED_TEST);
        return;
    }
    try {
        const Json reply = client_.review_profile_test_run(*run_id, review_status);
        review_line_->setText(q(reviewed_line(as_text(reply_member(reply, "review_status")),
                                              as_text(reply_member(reply, "reviewed_by")))));
        // Both buttons go off after a recorded review, until a complete run is displayed again. A
        // failed request skips this, so the person can try again.
        accept_->setEnabled(false);
        changes_->setEnabled(false);
        // The entries hold copies of their runs, so they are fetched again to carry the new review
        // status.
        refresh_history();
    } catch (const std::exception& error) {
        interaction().warn(this, REVIEW_TITLE, QString::fromStdString(error.what()));
    }
}

}  // namespace ravlo::gui
