/*
 * Builds the main window and keeps it in step with the host. Pages are made once in the
 * constructor and stacked under a sidebar; select_page() shows one and lets its page rule decide
 * whether to load it again. A background read, repeated by a timer, fills the toolbar, cards and
 * badges, while Run Now starts a faster timer that polls progress until the run ends and then asks
 * for a new read. Log-out and closing are refused during a run or a busy operation, and closing
 * also waits for a read in progress.
 */
#include "gui/shell/dashboard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSize>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "engine/config/version.h"
#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/shell/login.h"
#include "gui/shell/navigation.h"
#include "host/client.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

// The page names below are shown to the user and also serve as keys for the page rules, the page
// stack and the buttons, so a changed name must match navigation() and the page rules too.
const QString WINDOW_TITLE_PREFIX = QStringLiteral("Ravlo Control Panel — ");
const QString DASHBOARD = QStringLiteral("Dashboard");
const QString ATTENTION = QStringLiteral("Attention / Review");
const QString FOLLOW_UP = QStringLiteral("Add Follow-up");
const QString FOLDER_MERGING = QStringLiteral("Folder Merging");
// Pages whose preview is unloaded when the window closes and which are told when full screen ends.
// A name without a page is skipped in both places.
const QStringList PREVIEW_PAGES = {QStringLiteral("Waiting Documents"), QStringLiteral("Archive"), ATTENTION, FOLLOW_UP,
                                   QStringLiteral("Quarantine")};

// Seconds on a clock that does not jump when the system time is changed. Its starting point is
// arbitrary, so a value means something only when compared with another from the same clock, as
// select_page() does with load times.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The default for sign_in_, used when another user signs in after a log-out. No value means that
// the dialog was not accepted.
std::optional<QString> run_login_dialog(LocalConfig& config, HostClient& client) {
    LoginDialog dialog(config, client);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return QString::fromStdString(trim(dialog.username_field()->text().toStdString()));
}

// The sidebar is 195 px wide, as drawn for Tahoma; where the font is wider (DejaVu Sans
// stands in for Tahoma here) it grows just enough that every button keeps its whole text
// with a warning icon and a three-digit badge.
int sidebar_width(QVBoxLayout* side_layout) {
    constexpr int DRAWN_WIDTH = 195;
    int widest = 0;
    const QIcon warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (int index = 0; index < side_layout->count(); ++index) {
        // The stretch at the end of the layout has no widget, so the cast gives null and the item
        // is skipped.
        auto* button = qobject_cast<QPushButton*>(side_layout->itemAt(index)->widget());
        if (button == nullptr) continue;
        // Applies the style sheet now; before the window is shown, the size hint could otherwise
        // miss its font and padding.
        button->ensurePolished();
        const QString text = button->text();
        // Each button is measured in its widest state, with the warning icon and the count 999,
        // and then put back to its plain text without an icon.
        button->setText(badge_text(text, 999));
        button->setIcon(warning);
        widest = std::max(widest, button->sizeHint().width());
        button->setText(text);
        button->setIcon(QIcon());
    }
    const QMargins margins = side_layout->contentsMargins();
    // With side margins of 4 px, a widest button of 210 px gives 210 + 4 + 4 + 2 = 220 px, while
    // one of 180 px gives 190 px and so the drawn 195 px is used.
    return std::max(DRAWN_WIDTH, widest + margins.left() + margins.right() + 2);  // + the frame's border
}

}  // namespace

// Climbs from the widget through its parents to the DashboardWindow around it. True means that a
// window was found, not that the page exists: select_page() ignores names it does not know. A null
// widget gives false.
bool select_page_from(QWidget* from, const QString& page_name) {
    for (QWidget* widget = from; widget != nullptr; widget = widget->parentWidget()) {
        if (auto* window = qobject_cast<DashboardWindow*>(widget)) {
            window->select_page(page_name);
            return true;
        }
    }
    return false;
}

// The order matters: pages are made first, so that the sidebar offers a button just for those that
// exist, and the timers come last, when the labels and buttons they update are in place.
// monotonic_ and sign_in_ start with the real clock and the real login dialog.
DashboardWindow::DashboardWindow(LocalConfig config, HostClient& client, QString username,
                                 std::vector<PageEntry> pages, QWidget* parent)
    : QMainWindow(parent), config_(std::move(config)), client_(client), username_(std::move(username)),
      monotonic_(steady_seconds), sign_in_(run_login_dialog) {
    setWindowTitle(WINDOW_TITLE_PREFIX + DASHBOARD);
    resize(1260, 800);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &DashboardWindow::exit_fullscreen);

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);

    // Toolbar row.
    auto* toolbar = new QHBoxLayout();
    host_label_ = new QLabel(QStringLiteral("● Host"), central);
    set_look(host_label_, QStringLiteral("Good"));
    nas_label_ = new QLabel(QStringLiteral("● NAS"), central);
    task_label_ = new QLabel(QStringLiteral("● Scheduled task"), central);
    user_label_ = new QLabel(QStringLiteral("Signed in: ") + username_, central);
    log_out_button_ = new QPushButton(QStringLiteral("Log Out"), central);
    connect(log_out_button_, &QPushButton::clicked, this, &DashboardWindow::log_out);
    toolbar->addWidget(host_label_);
    toolbar->addSpacing(18);
    toolbar->addWidget(nas_label_);
    toolbar->addSpacing(18);
    toolbar->addWidget(task_label_);
    toolbar->addStretch();
    toolbar->addWidget(user_label_);
    toolbar->addWidget(log_out_button_);
    outer->addLayout(toolbar);

    // Sidebar and page stack.
    auto* body = new QHBoxLayout();
    auto* sidebar = new QFrame(central);
    set_look(sidebar, QStringLiteral("Sidebar"));
    auto* side_layout = new QVBoxLayout(sidebar);
    // Narrow side margins and a small badge icon leave room for "Attention / Review   (999)".
    side_layout->setContentsMargins(4, 8, 4, 8);
    stack_ = new QStackedWidget(central);
    body->addWidget(sidebar);
    body->addWidget(stack_, 1);
    outer->addLayout(body, 1);
    setCentralWidget(central);

    // Pages in building order, then stacked in navigation order (Dashboard first).
    PageContext context{client_, config_};
    for (PageEntry& entry : pages) {
        // Leaves out entries without a page rule, an entry named Dashboard, which is built here,
        // and a repeated name, where the first entry wins. select_page() uses the rule of the page
        // it shows, so a page without one must not get in.
        if (page_rule(entry.name) == nullptr || entry.name == DASHBOARD || pages_.count(entry.name) != 0) continue;
        Page* made = entry.make(context, stack_);
        pages_[entry.name] = made;
    }
    // navigation() sets the order of both the stack and the sidebar. A name with no page gets
    // neither a stack index nor a button.
    for (const QString& name : navigation()) {
        QWidget* widget = nullptr;
        if (name == DASHBOARD) {
            widget = build_dashboard_page();
        } else if (pages_.count(name) != 0) {
            widget = pages_[name];
        } else {
            continue;
        }
        // The index is stored by name because skipped pages shift the positions: if the second
        // name has no page, the third one gets index 1, not 2.
        stack_index_[name] = stack_->addWidget(widget);
        auto* button = new QPushButton(name, sidebar);
        set_look(button, QStringLiteral("Nav"));
        button->setIconSize(QSize(12, 12));
        button->setCheckable(true);
        button->setChecked(name == DASHBOARD);
        connect(button, &QPushButton::clicked, this, [this, name] { select_page(name); });
        side_layout->addWidget(button);
        nav_buttons_[name] = button;
    }
    side_layout->addStretch();
    // Must follow the loop above, since the width is measured from the finished buttons.
    sidebar->setFixedWidth(sidebar_width(side_layout));

    // Lets the merging page correct its badges at once instead of waiting for the next dashboard
    // read.
    if (Page* merging = page(FOLDER_MERGING)) {
        connect(merging, &Page::attention_count_changed, this, &DashboardWindow::set_folder_merge_count);
    }
    Page* settings = page(QStringLiteral("Settings"));
    if (settings != nullptr) connect(settings, &Page::update_available, this, &DashboardWindow::show_update_prompt);

    QString role = QString::fromStdString(config_.mode);
    // An empty mode has no first letter to change; "host" becomes "Host".
    if (!role.isEmpty()) role[0] = role[0].toUpper();
    const QString separator = QStringLiteral("   |   ");
    statusBar()->addWidget(new QLabel(QStringLiteral("Ravlo v") + QString::fromUtf8(APP_VERSION) + separator + role +
                                      separator + QString::fromStdString(config_.host_url) + separator +
                                      QStringLiteral("Controlled filing")));

    // Three timers with separate jobs: this one re-reads the dashboard once a minute from now on,
    // the second polls a run each second once run_now() starts it, and the third retries a page
    // load that came while the window was busy.
    refresh_timer_.setInterval(60000);
    connect(&refresh_timer_, &QTimer::timeout, this, &DashboardWindow::refresh);
    refresh_timer_.start();
    poll_timer_.setInterval(1000);
    connect(&poll_timer_, &QTimer::timeout, this, &DashboardWindow::poll_progress);
    pending_timer_.setInterval(100);
    connect(&pending_timer_, &QTimer::timeout, this, &DashboardWindow::retry_pending_entry);
    // Puts the first read off until the event loop runs, after the constructor has returned.
    QTimer::singleShot(0, this, &DashboardWindow::refresh);
    if (settings != nullptr && config_.auto_check_updates) {
        // The page could be gone when the four seconds are over; the QPointer is then null and the
        // check is left out.
        QPointer<Page> target(settings);
        QTimer::singleShot(4000, this, [target] {
            if (target) target->check_automatic();
        });
    }
}

DashboardWindow::~DashboardWindow() = default;

// Creates the widgets that later calls fill: show_dashboard() writes to the cards and labels,
// poll_progress() to the live area. Until the first reply arrives the cards show a dash and the
// run button is disabled.
QWidget* DashboardWindow::build_dashboard_page() {
    auto* page_widget = new QWidget(stack_);
    auto* layout = new QVBoxLayout(page_widget);

    auto* head = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    auto* heading = new QLabel(DASHBOARD, page_widget);
    set_look(heading, QStringLiteral("PageTitle"));
    auto* subtitle = new QLabel(QStringLiteral("Document archive control"), page_widget);
    set_look(subtitle, QStringLiteral("Subtle"));
    titles->addWidget(heading);
    titles->addWidget(subtitle);
    head->addLayout(titles);
    head->addStretch();
    auto* status_frame = new QFrame(page_widget);
    set_look(status_frame, QStringLiteral("StatusGood"));
    auto* status_layout = new QHBoxLayout(status_frame);
    system_label_ = new QLabel(QStringLiteral("● Checking systems"), status_frame);
    // This label also shows error text from a failed read; as plain text, markup in it appears as
    // written instead of being interpreted.
    system_label_->setTextFormat(Qt::PlainText);
    status_layout->addWidget(system_label_);
    head->addWidget(status_frame);
    layout->addLayout(head);

    auto* grid = new QGridLayout();
    const QStringList& captions = stat_card_captions();
    for (int index = 0; index < captions.size(); ++index) {
        StatCard card;
        card.frame = new QFrame(page_widget);
        set_look(card.frame, QStringLiteral("Card"));
        auto* card_layout = new QVBoxLayout(card.frame);
        card.caption = new QLabel(captions[index], card.frame);
        card.value = new QLabel(QStringLiteral("—"), card.frame);
        card.value->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #0a246a;"));
        card.detail = new QLabel(card.frame);
        set_look(card.detail, QStringLiteral("Subtle"));
        card_layout->addWidget(card.caption);
        card_layout->addWidget(card.value);
        card_layout->addWidget(card.detail);
        // Three cards to a row: index 4 goes to row 1, column 1. cards_ keeps the order of the
        // captions, and show_dashboard() fills it by index, so the display's cards must come in
        // that same order.
        grid->addWidget(card.frame, index / 3, index % 3);
        cards_.push_back(card);
    }
    for (int column = 0; column < 3; ++column) grid->setColumnStretch(column, 1);
    layout->addLayout(grid);

    auto* row = new QHBoxLayout();
    auto* shortcuts = new QFrame(page_widget);
    set_look(shortcuts, QStringLiteral("Card"));
    auto* shortcut_grid = new QGridLayout(shortcuts);
    const std::vector<std::pair<QString, QString>> shortcut_targets = {
        {QStringLiteral("Search Archive"), QStringLiteral("Archive")},
        {QStringLiteral("Review Documents"), ATTENTION},
        {FOLLOW_UP, FOLLOW_UP},
        {FOLDER_MERGING, FOLDER_MERGING},
    };
    int position = 0;
    for (const auto& [label, target] : shortcut_targets) {
        auto* button = new QPushButton(label, shortcuts);
        // The lambda gets its own copy of the target, because the list it comes from ends with
        // this method.
        connect(button, &QPushButton::clicked, this, [this, target = target] { select_page(target); });
        shortcut_grid->addWidget(button, position / 2, position % 2);
        shortcuts_[label] = button;
        ++position;
    }
    run_button_ = new QPushButton(QStringLiteral("Run Sorter Now"), shortcuts);
    run_button_->setEnabled(false);
    run_button_->setToolTip(QStringLiteral("Available on the Ravlo Host after scheduled processing is activated"));
    connect(run_button_, &QPushButton::clicked, this, &DashboardWindow::run_now);
    // The four shortcuts take rows 0 and 1, so this cell is free. A sixth shortcut (position 5:
    // row 2, column 1) would land on this button.
    shortcut_grid->addWidget(run_button_, 2, 1);
    shortcut_grid->setColumnStretch(0, 1);
    shortcut_grid->setColumnStretch(1, 1);
    // The empty fourth row takes the spare height and keeps the buttons together at the top.
    shortcut_grid->setRowStretch(3, 1);
    row->addWidget(shortcuts, 1);

    auto* live = new QGroupBox(QStringLiteral("Live Processing"), page_widget);
    auto* live_layout = new QVBoxLayout(live);
    live_status_ = new QLabel(QStringLiteral("Ready. Press Run Sorter Now to process the Waiting Bundles."), live);
    live_status_->setWordWrap(true);
    live_status_->setTextFormat(Qt::PlainText);
    progress_ = new QProgressBar(live);
    // A range of 0 to 1 at value 0 draws an empty bar, the idle state. run_now() switches to 0 to
    // 0, which Qt shows as a moving bar without a percentage.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    progress_->setAccessibleName(QStringLiteral("Processing progress"));
    output_ = new QPlainTextEdit(live);
    output_->setReadOnly(true);
    // Qt drops the oldest lines beyond 500, so a long run cannot make the view grow without end.
    output_->setMaximumBlockCount(500);
    output_->setPlaceholderText(
        QStringLiteral("Bundle processing, AI activity, filing, Attention and errors will appear here."));
    output_->setAccessibleName(QStringLiteral("Live processing output"));
    live_layout->addWidget(live_status_);
    live_layout->addWidget(progress_);
    live_layout->addWidget(output_, 1);
    row->addWidget(live, 2);
    layout->addLayout(row, 1);
    return page_widget;
}

// Null for a name without a page, including Dashboard, which is stacked but not kept in pages_.
// Callers test for null before use.
Page* DashboardWindow::page(const QString& name) const {
    const auto found = pages_.find(name);
    return found == pages_.end() ? nullptr : found->second;
}

QPushButton* DashboardWindow::nav_button(const QString& name) const {
    const auto found = nav_buttons_.find(name);
    return found == nav_buttons_.end() ? nullptr : found->second;
}

QPushButton* DashboardWindow::shortcut_button(const QString& label) const {
    const auto found = shortcuts_.find(label);
    return found == shortcuts_.end() ? nullptr : found->second;
}

bool DashboardWindow::dashboard_read_running() const { return read_ && read_->isRunning(); }

// Looks the shown index up backwards in stack_index_; the result is empty if no name has that
// index.
QString DashboardWindow::current_page() const {
    for (const auto& [name, index] : stack_index_) {
        if (index == stack_->currentIndex()) return name;
    }
    return {};
}

// ---- Dashboard read ---------------------------------------------------------------------

void DashboardWindow::refresh() {
    // closeEvent() lets the last read finish before it sets closing_, so no new one may start
    // after that.
    if (closing_) return;
    // One read at a time: a timer tick or a call during a read is dropped, not queued.
    if (dashboard_read_running()) return;
    // The previous read has finished by now and is deleted before its successor takes its place;
    // on the first call the pointer is null, which delete accepts.
    delete read_.data();
    // The background call gets just this pointer, so it does not reach into the window's own
    // members while they are in use.
    HostClient* client = &client_;
    read_ = new BackgroundRead(
        this, [client] { return std::any(client->dashboard()); },
        [this](const std::any& reply) { show_dashboard(std::any_cast<const Json&>(reply)); },
        [this](std::exception_ptr error) { show_dashboard_failure(error_text(error)); });
    read_->start();
}

void DashboardWindow::show_dashboard(const Json& reply) {
    // A reply that arrives during a busy operation is dropped whole; the old figures stay until a
    // later read.
    if (window_busy(this)) return;
    const DashboardDisplay display = dashboard_display(reply, host_role(), polling());
    host_label_->setText(display.host_label);
    set_look(host_label_, QStringLiteral("Good"));
    nas_label_->setText(display.nas_label);
    set_look(nas_label_, display.nas_look);
    // Stops at the shorter of the two lists, so a display with fewer cards leaves the remaining
    // ones as they were.
    for (std::size_t index = 0; index < cards_.size() && index < display.cards.size(); ++index) {
        cards_[index].value->setText(display.cards[index].value);
        cards_[index].detail->setText(display.cards[index].detail);
    }
    task_label_->setText(display.task_label);
    run_button_->setEnabled(display.run_enabled);
    set_next_step(run_button_, display.run_next_step);
    run_button_->setToolTip(display.run_tooltip);

    set_badge(nav_button(QStringLiteral("Waiting Documents")), QStringLiteral("Waiting Documents"),
              display.badges.waiting, false);
    set_badge(nav_button(ATTENTION), ATTENTION, display.badges.attention, false);
    set_badge(nav_button(FOLDER_MERGING), FOLDER_MERGING, display.badges.folder_merge, false);
    set_badge(nav_button(QStringLiteral("Quarantine")), QStringLiteral("Quarantine"), display.badges.quarantine, false);
    // The shortcuts pass true and are also marked as the next step while something is waiting; the
    // sidebar buttons above get just the count and the icon.
    set_badge(shortcut_button(QStringLiteral("Review Documents")), QStringLiteral("Review Documents"),
              display.badges.attention, true);
    set_badge(shortcut_button(FOLDER_MERGING), FOLDER_MERGING, display.badges.folder_merge, true);
    system_label_->setText(display.system_label);
}

// Marks the host as unavailable and blocks Run Now until a later read succeeds. The cards, badges
// and the NAS and task labels keep their last values.
void DashboardWindow::show_dashboard_failure(const QString& text) {
    host_label_->setText(QStringLiteral("● Host unavailable"));
    set_look(host_label_, QStringLiteral("Warning"));
    system_label_->setText(text);
    run_button_->setEnabled(false);
    set_next_step(run_button_, false);
    run_button_->setToolTip(run_now_tooltip(false, host_role()));
}

// Builds the text from the plain name each time, because the button's own text may already hold an
// earlier count. Zero removes the icon and, with highlight, the next-step mark; without highlight
// that mark is left alone. A null button, from a page that does not exist, is ignored.
void DashboardWindow::set_badge(QPushButton* button, const QString& name, std::int64_t count, bool highlight) {
    if (button == nullptr) return;
    button->setText(badge_text(name, count));
    button->setIcon(count > 0 ? style()->standardIcon(QStyle::SP_MessageBoxWarning) : QIcon());
    if (highlight) set_next_step(button, count > 0);
}

void DashboardWindow::set_folder_merge_count(int count) {
    set_badge(nav_button(FOLDER_MERGING), FOLDER_MERGING, count, false);
    set_badge(shortcut_button(FOLDER_MERGING), FOLDER_MERGING, count, true);
}

void DashboardWindow::show_update_prompt(const JsonValue& update) {
    const Json& record = update.value;
    // A missing member, or an update that is not an object, gives an empty string, so the prompt
    // still appears, with gaps in its text.
    const auto text_member = [&](const char* key) {
        return record.is_object() && record.contains(key) ? QString::fromStdString(as_text(record[key])) : QString();
    };
    const QString text = QStringLiteral("Ravlo ") + text_member("latest_version") + QStringLiteral(" is available.\n\n") +
                         text_member("message") + QStringLiteral("\n\nOpen Update Settings now?");
    if (!interaction().ask(this, QStringLiteral("Ravlo Update Available"), text)) return;
    select_page(QStringLiteral("Settings"));
    if (Page* settings = page(QStringLiteral("Settings"))) settings->select_tab(QStringLiteral("Updates"));
}

// ---- Run Now ----------------------------------------------------------------------------

void DashboardWindow::run_now() {
    // Checks role and button state again, so that a call that does not come from a click is held
    // to the same conditions.
    if (!host_role() || !run_button_->isEnabled()) return;
    const QString title = QStringLiteral("Run Ravlo Now");
    if (!interaction().ask(this, title, QStringLiteral("Start Ravlo production processing now?"))) return;
    HostClient* client = &client_;
    run_busy(
        this, QStringLiteral("Starting Ravlo production processing..."),
        [client] { return std::any(client->run_ravlo_now()); },
        [this](const std::any&) {
            output_->clear();
            live_status_->setText(QStringLiteral("Starting Ravlo production processing..."));
            progress_->setRange(0, 0);
            run_button_->setEnabled(false);
            set_next_step(run_button_, false);
            // The timer starts before the first poll because poll_progress() stops it if the run
            // is already over; the other way round it would be started again after the end.
            // Polling here at once also saves the first second of waiting.
            poll_timer_.start();
            poll_progress();
        },
        [this, title](std::exception_ptr error) { interaction().warn(this, title, error_text(error)); });
}

void DashboardWindow::poll_progress() {
    Json record;
    try {
        record = client_.ravlo_run_progress();
    } catch (const std::exception& error) {
        // A single failed poll ends the polling, and just a new Run Now starts it again. The bar
        // goes back to idle, and the refresh shows whether the host can still be reached.
        poll_timer_.stop();
        live_status_->setText(QStringLiteral("Progress unavailable: ") + QString::fromUtf8(error.what()));
        progress_->setRange(0, 1);
        progress_->setValue(0);
        refresh();
        return;
    }
    const ProgressDisplay display = progress_display(record);
    output_->setPlainText(display.events.join(QLatin1Char('\n')));
    // Replacing the whole text loses the scroll position, so the view is moved to the newest line
    // after each poll.
    output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
    progress_->setRange(display.bar_minimum, display.bar_maximum);
    progress_->setValue(display.bar_value);
    live_status_->setText(display.status);
    if (display.running) {
        run_button_->setEnabled(false);
        return;
    }
    // The run is over. The refresh brings the new counts, and its reply decides whether the run
    // button is enabled again.
    poll_timer_.stop();
    refresh();
}

// ---- Pages ------------------------------------------------------------------------------

void DashboardWindow::select_page(const QString& name) {
    const auto found = stack_index_.find(name);
    // A name that is not in the stack leaves the current page, title and buttons as they are.
    if (found == stack_index_.end()) return;
    stack_->setCurrentIndex(found->second);
    // Sets all buttons, not just the old and new one: they are checkable, so a click on the
    // current page's button would otherwise leave it unchecked.
    for (const auto& [other, button] : nav_buttons_) button->setChecked(other == name);
    setWindowTitle(WINDOW_TITLE_PREFIX + name);

    const PageRule* rule = page_rule(name);
    Page* target = page(name);
    const auto loaded = page_loaded_.find(name);
    // No value tells page_visit() that the page has not been loaded since the window opened or
    // since the last log-out.
    const std::optional<double> last =
        loaded == page_loaded_.end() ? std::nullopt : std::optional<double>(loaded->second);
    const double now = monotonic_();
    const VisitDecision decision = page_visit(*rule, target != nullptr && target->has_source(), last, now);
    if (decision.record_time) page_loaded_[name] = now;
    if (!decision.call_entry || target == nullptr) return;
    // A visit while another operation of this window runs is refused by run_busy; the page is
    // then loaded once that operation ends, if it is still the page shown.
    if (window_busy(this)) {
        // There is room for one waiting page: a later visit replaces an earlier one, which
        // retry_pending_entry() would drop anyway as no longer shown.
        pending_entry_ = name;
        pending_timer_.start();
    }
    call_entry(name);
}

void DashboardWindow::call_entry(const QString& name) {
    Page* target = page(name);
    const PageRule* rule = page_rule(name);
    // Dashboard ends here, as it has no Page object; its contents come from refresh().
    if (target == nullptr || rule == nullptr) return;
    switch (rule->entry) {
    case EntryOperation::refresh:
        target->refresh();
        break;
    case EntryOperation::load_root:
        target->load_root();
        break;
    case EntryOperation::open_page:
        target->open_page();
        break;
    case EntryOperation::none:
        break;
    }
}

void DashboardWindow::retry_pending_entry() {
    // Reached when log_out() has cleared the name while the timer was still running; the timer
    // then stops itself.
    if (pending_entry_.isEmpty()) {
        pending_timer_.stop();
        return;
    }
    if (window_busy(this)) return;
    // The name is taken out before the call, so one waiting visit leads to one retry at most.
    const QString name = std::exchange(pending_entry_, QString());
    pending_timer_.stop();
    // If the user has moved to another page meanwhile, the waiting load is dropped.
    if (closing_ || current_page() != name) return;
    call_entry(name);
}

// ---- Log-out, close, full screen --------------------------------------------------------

void DashboardWindow::log_out() {
    if (window_busy(this)) {
        interaction().inform(this, QStringLiteral("Ravlo is Working"), QStringLiteral("Wait for the current operation to finish."));
        return;
    }
    if (polling()) {
        interaction().inform(this, QStringLiteral("Ravlo is Processing"),
                             QStringLiteral("Wait for the current Ravlo run to finish before logging out."));
        return;
    }
    try {
        client_.logout();
    } catch (const std::exception&) {
        // The client has forgotten its token in any case.
    }
    // Clears these two pages before another user can sign in. With the load times forgotten below,
    // the next visit to a page counts as its first.
    for (const QString& name : {ATTENTION, FOLLOW_UP}) {
        if (Page* target = page(name)) target->reset_page();
    }
    page_loaded_.clear();
    pending_entry_.clear();

    // The window is hidden while the dialog runs: closing the dialog must not end the
    // program because no window is visible.
    const bool quit_on_close = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    hide();
    const std::optional<QString> signed_in = sign_in_(config_, client_);
    // Restored before the close() below, so the program's normal rule for ending applies again
    // whether or not someone signed in.
    QApplication::setQuitOnLastWindowClosed(quit_on_close);
    if (!signed_in) {
        close();
        return;
    }
    username_ = *signed_in;
    user_label_->setText(QStringLiteral("Signed in: ") + username_);
    show();
    refresh();
}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    // A read in progress would report back to a window that is going away. The close is put off
    // without a message and tried again every 100 ms until the read has ended.
    if (dashboard_read_running()) {
        event->ignore();
        QTimer::singleShot(100, this, [this] { close(); });
        return;
    }
    if (polling()) {
        interaction().inform(this, QStringLiteral("Ravlo is Processing"),
                             QStringLiteral("Wait for the current Ravlo run to finish before closing Ravlo."));
        event->ignore();
        return;
    }
    if (window_busy(this)) {
        interaction().inform(this, QStringLiteral("Ravlo is Working"), QStringLiteral("Wait for the current operation to finish."));
        event->ignore();
        return;
    }
    for (const QString& name : PREVIEW_PAGES) {
        if (Page* target = page(name)) target->unload_preview();
    }
    // Set after the last check that can refuse the close; set earlier, a refused close would leave
    // an open window that no longer refreshes.
    closing_ = true;
    refresh_timer_.stop();
    pending_timer_.stop();
    try {
        client_.logout();
    } catch (const std::exception&) {
        // Ignored: the program ends either way.
    }
    event->accept();
    // default_panel_windows() connects this signal to the application's quit, which ends the event
    // loop there.
    emit closed();
}

void DashboardWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The overlay is sized by hand to cover the whole window, so it has to follow each resize
    // while it exists.
    if (BusyOverlay* overlay = window_overlay(this)) overlay->setGeometry(rect());
}

void DashboardWindow::exit_fullscreen() {
    // Escape reaches this method in a normal window too, where it must do nothing.
    if (!isFullScreen()) return;
    showNormal();
    // The pages did not cause this change themselves, so they are told that their preview is no
    // longer in full screen.
    for (const QString& name : PREVIEW_PAGES) {
        if (Page* target = page(name)) target->set_preview_fullscreen_state(false);
    }
}

}  // namespace ravlo::gui
