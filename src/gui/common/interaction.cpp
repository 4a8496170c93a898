/*
 * Shows the panel's questions and notices as modal Qt dialogs and holds the one service through
 * which pages reach them. A page calls interaction(), which hands out the service in the shared
 * slot, and set_interaction swaps that slot. Each dialog is a local object run with exec(), so a
 * call blocks its caller until the user answers, while Qt events go on being handled. Cancelling
 * gives nullopt, or false from ask, so callers can tell it from an empty answer.
 */
#include "gui/common/interaction.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <utility>

namespace ravlo::gui {

namespace {

// Returns a reference to the slot itself so that set_interaction can replace its content. The
// default service is made on first use, whatever the start-up order of other static objects.
std::shared_ptr<Interaction>& installed() {
    static std::shared_ptr<Interaction> service = std::make_shared<DialogInteraction>();
    return service;
}

void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace

void DialogInteraction::warn(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Warning, title, text);
}

void DialogInteraction::inform(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Information, title, text);
}

void DialogInteraction::critical(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Critical, title, text);
}

// The default arguments live on the base class only, so a call through interaction() may leave
// them out, but one on a DialogInteraction may not.
bool DialogInteraction::ask(QWidget* parent, const QString& title, const QString& text, AnswerDefault default_answer,
                            AskIcon icon) {
    QMessageBox box(icon == AskIcon::warning ? QMessageBox::Warning : QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(default_answer == AnswerDefault::yes ? QMessageBox::Yes : QMessageBox::No);
    // Escape and the window's close button answer No even when Yes is the default that Enter
    // picks.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> DialogInteraction::text(QWidget* parent, const QString& title, const QString& label,
                                               const QString& initial) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(initial);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // Accepting an empty field returns an empty text, not nullopt; callers that need content must
    // check for it.
    return dialog.textValue();
}

std::optional<QString> DialogInteraction::password(QWidget* parent, const QString& title, const QString& label) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

std::optional<QString> DialogInteraction::choice(QWidget* parent, const QString& title, const QString& label,
                                                 const QStringList& entries, int current) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setComboBoxItems(entries);
    dialog.setComboBoxEditable(false);
    // The entries are set first because a box without typing can only select a text it already
    // holds. An index out of range, such as -1, is ignored and the dialog keeps its own
    // preselection.
    if (current >= 0 && current < entries.size()) dialog.setTextValue(entries.at(current));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The answer is the entry's text, not its index, so equal entries cannot be told apart.
    return dialog.textValue();
}

std::optional<QStringList> DialogInteraction::open_files(QWidget* parent, const QString& title,
                                                        const QString& folder, const QString& filter) {
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // An accepted dialog with nothing selected counts as cancelled, so a returned list has at
    // least one file.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles();
}

std::optional<QString> DialogInteraction::open_file(QWidget* parent, const QString& title, const QString& folder,
                                                    const QString& filter) {
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The empty check must come before constFirst, which requires a non-empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> DialogInteraction::choose_folder(QWidget* parent, const QString& title, const QString& folder) {
    QFileDialog dialog(parent, title, folder);
    dialog.setFileMode(QFileDialog::Directory);
    // Only folders are listed; files inside them stay hidden while browsing.
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// The reference does not keep the service alive. Fetch it again for each use rather than storing
// it, since a later set_interaction may release the object.
Interaction& interaction() { return *installed(); }

std::shared_ptr<Interaction> set_interaction(std::shared_ptr<Interaction> service) {
    if (!service) service = std::make_shared<DialogInteraction>();
    // The slot never becomes null, because nullptr was replaced above; interaction() relies on
    // this when it dereferences. The previous service goes to the caller, who can put it back
    // later; if the result is dropped and nobody else owns it, it is destroyed.
    return std::exchange(installed(), std::move(service));
}

}  // namespace ravlo::gui
