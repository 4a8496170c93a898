#pragma once
// The dialogs of a test: every message box, input and file dialog the code under test opens
// is recorded (kind, title, text) and answered from a queue the test fills beforehand.
// Hooks run at a chosen dialog, before it answers, so a test can change the archive between
// a preview and its execution.
//
//   ScriptedInteraction dialogs;               // installed for the object's scope
//   dialogs.answer_yes();                      // the next question
//   dialogs.answer_password("secret");         // the next password prompt
//   dialogs.before_next_answer([&] { std::filesystem::remove(bundle); });
//   ... drive the page ...
//   EXPECT_EQ(dialogs.last().title, "Quarantine");
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "gui/common/interaction.h"

namespace ravlo::test {

struct RecordedDialog {
    QString kind;   // warn, inform, critical, ask, text, password, choice, open_file, open_files, choose_folder
    QString title;
    QString text;   // the message, the input label or the folder a folder chooser starts in
    QStringList entries;  // the entries of a choice
    bool operator==(const RecordedDialog&) const = default;
};

class ScriptedInteraction {
public:
    ScriptedInteraction();   // installs itself
    ~ScriptedInteraction();  // puts back the service it replaced; unused answers fail the test
    ScriptedInteraction(const ScriptedInteraction&) = delete;
    ScriptedInteraction& operator=(const ScriptedInteraction&) = delete;

    // Answers for the dialogs that return something, in the order they come.
    void answer_yes();
    void answer_no();
    void answer_text(const QString& text);       // text, password or choice
    void answer_password(const QString& password) { answer_text(password); }
    void answer_choice(const QString& entry) { answer_text(entry); }
    void answer_file(const QString& path);       // open_file or choose_folder
    void answer_files(const QStringList& paths); // open_files
    void answer_cancel();                        // any input or file dialog (No for a question)
    // Runs once, at the next dialog that takes an answer, before it returns.
    void before_next_answer(std::function<void()> hook);
    // Runs once, at the next dialog of any kind (also a plain message).
    void at_next_dialog(std::function<void()> hook);

    const std::vector<RecordedDialog>& dialogs() const;
    std::vector<RecordedDialog> of_kind(const QString& kind) const;
    const RecordedDialog& last() const;  // fails the test when there is none
    std::size_t pending_answers() const;
    void clear();

private:
    class Service;
    std::shared_ptr<Service> service_;
    std::shared_ptr<gui::Interaction> previous_;
};

}  // namespace ravlo::test
