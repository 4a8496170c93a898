/*
 * Stands in for the program's dialog service, so a dialog is recorded instead of shown. A dialog
 * call first records itself and runs a waiting dialog hook; if it returns something, it then runs
 * a waiting answer hook and takes the front entry of the answer queue. The test's object and the
 * installed service share one Service, so the test fills the queues that the code under test
 * empties. Answers are matched by order alone, not by title or kind.
 */
#include "gui/support/scripted_interaction.h"

#include <gtest/gtest.h>

namespace ravlo::test {

namespace {

// One shape serves all dialogs, and each reads just its part: ask looks at yes, the single-value
// dialogs at value, and open_files at both value and list.
struct Answer {
    bool yes = false;
    std::optional<QString> value;  // nullopt: cancelled
    QStringList list;              // the files of open_files
};

}  // namespace

class ScriptedInteraction::Service : public gui::Interaction {
public:
    std::vector<RecordedDialog> dialogs;
    std::deque<Answer> answers;
    std::deque<std::function<void()>> answer_hooks;
    // Taken by note(), so a plain message uses one up too; answer_hooks are taken only by next().
    std::deque<std::function<void()>> dialog_hooks;

    void warn(QWidget*, const QString& title, const QString& text) override { note("warn", title, text); }
    void inform(QWidget*, const QString& title, const QString& text) override { note("inform", title, text); }
    void critical(QWidget*, const QString& title, const QString& text) override { note("critical", title, text); }
    bool ask(QWidget*, const QString& title, const QString& text, gui::AnswerDefault, gui::AskIcon) override {
        note("ask", title, text);
        // With the queue empty this gives false, the same as a No, after next() has failed the
        // test.
        const std::optional<Answer> answer = next(title);
        return answer && answer->yes;
    }
    std::optional<QString> text(QWidget*, const QString& title, const QString& label, const QString&) override {
        return value("text", title, label);
    }
    std::optional<QString> password(QWidget*, const QString& title, const QString& label) override {
        return value("password", title, label);
    }
    std::optional<QString> choice(QWidget*, const QString& title, const QString& label, const QStringList& entries,
                                  int) override {
        note("choice", title, label, entries);
        const std::optional<Answer> answer = next(title);
        return answer ? answer->value : std::nullopt;
    }
    std::optional<QString> open_file(QWidget*, const QString& title, const QString&, const QString&) override {
        // The last two arguments are dropped, so the recorded text is empty here, while
        // choose_folder records its folder.
        return value("open_file", title, {});
    }
    std::optional<QString> choose_folder(QWidget*, const QString& title, const QString& folder) override {
        return value("choose_folder", title, folder);
    }
    std::optional<QStringList> open_files(QWidget*, const QString& title, const QString&, const QString& filter) override {
        note("open_files", title, filter);
        const std::optional<Answer> answer = next(title);
        // The value alone tells a cancel from an answer; an empty list with a value set still
        // counts as an answer.
        if (!answer || !answer->value) return std::nullopt;
        return answer->list;
    }

private:
    void note(const char* kind, const QString& title, const QString& text, const QStringList& entries = {}) {
        // Recorded before the hook runs, so the hook already finds this dialog through last().
        dialogs.push_back({QString::fromLatin1(kind), title, text, entries});
        if (!dialog_hooks.empty()) {
            // Moved out and popped before the call, because the hook may queue further hooks or
            // open a dialog itself; left at the front, it would run again.
            auto hook = std::move(dialog_hooks.front());
            dialog_hooks.pop_front();
            hook();
        }
    }
    std::optional<Answer> next(const QString& title) {
        // The hook comes before the empty check, so it may itself queue the answer this dialog is
        // about to take.
        if (!answer_hooks.empty()) {
            auto hook = std::move(answer_hooks.front());
            answer_hooks.pop_front();
            hook();
        }
        if (answers.empty()) {
            // ADD_FAILURE does not stop the test: the code under test goes on as if the dialog had
            // been cancelled.
            ADD_FAILURE() << "No scripted answer for the dialog \"" << title.toStdString() << "\"";
            return std::nullopt;
        }
        Answer answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
    std::optional<QString> value(const char* kind, const QString& title, const QString& label) {
        note(kind, title, label);
        const std::optional<Answer> answer = next(title);
        return answer ? answer->value : std::nullopt;
    }
};

// The replaced service is kept so the destructor can put it back; nested objects must therefore
// end in reverse order, as scopes do.
ScriptedInteraction::ScriptedInteraction() : service_(std::make_shared<Service>()) {
    previous_ = gui::set_interaction(service_);
}

ScriptedInteraction::~ScriptedInteraction() {
    gui::set_interaction(previous_);
    // Only answers are checked here; a hook that never ran does not fail the test.
    EXPECT_TRUE(service_->answers.empty()) << service_->answers.size() << " scripted answer(s) were not used";
}

// The value is set though empty, so a text prompt that takes this answer returns an empty string,
// not a cancel.
void ScriptedInteraction::answer_yes() { service_->answers.push_back({true, QString(), {}}); }
void ScriptedInteraction::answer_no() { service_->answers.push_back({false, std::nullopt, {}}); }
void ScriptedInteraction::answer_text(const QString& text) { service_->answers.push_back({true, text, {}}); }
void ScriptedInteraction::answer_file(const QString& path) { service_->answers.push_back({true, path, {}}); }
void ScriptedInteraction::answer_files(const QStringList& paths) {
    // The empty QString marks the answer as not cancelled; with nullopt, open_files would ignore
    // the paths.
    service_->answers.push_back({true, QString(), paths});
}
void ScriptedInteraction::answer_cancel() { service_->answers.push_back({false, std::nullopt, {}}); }
void ScriptedInteraction::before_next_answer(std::function<void()> hook) {
    service_->answer_hooks.push_back(std::move(hook));
}
void ScriptedInteraction::at_next_dialog(std::function<void()> hook) { service_->dialog_hooks.push_back(std::move(hook)); }

const std::vector<RecordedDialog>& ScriptedInteraction::dialogs() const { return service_->dialogs; }

std::vector<RecordedDialog> ScriptedInteraction::of_kind(const QString& kind) const {
    std::vector<RecordedDialog> found;
    for (const RecordedDialog& dialog : service_->dialogs) {
        if (dialog.kind == kind) found.push_back(dialog);
    }
    return found;
}

const RecordedDialog& ScriptedInteraction::last() const {
    // Static, so the returned reference stays valid after the call. A reference to a real entry
    // lasts only until another dialog is recorded or clear() runs.
    static const RecordedDialog none;
    if (service_->dialogs.empty()) {
        ADD_FAILURE() << "No dialog was shown";
        return none;
    }
    return service_->dialogs.back();
}

std::size_t ScriptedInteraction::pending_answers() const { return service_->answers.size(); }

// Forgets the records only; queued answers and hooks stay.
void ScriptedInteraction::clear() { service_->dialogs.clear(); }

}  // namespace ravlo::test
