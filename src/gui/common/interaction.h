#pragma once
// Every message box, input dialog and file or folder dialog of the panel goes through one
// service, so that tests can answer them. Page code calls interaction() and never the
// static QMessageBox, QInputDialog or QFileDialog functions.
//
//   if (!interaction().ask(this, "Run Ravlo Now", "Start Ravlo production processing now?")) return;
//   interaction().warn(this, "Quarantine", error_text(error));
//
// The desktop implementation shows modal Qt dialogs; the tests install a scripted one
// (tests/gui/support/scripted_interaction.h) with set_interaction.
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace ravlo::gui {

enum class AnswerDefault { yes, no };
enum class AskIcon { question, warning };

class Interaction {
public:
    virtual ~Interaction() = default;

    virtual void warn(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void inform(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question; true only for Yes. Closing the box counts as No.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text,
                     AnswerDefault default_answer = AnswerDefault::yes, AskIcon icon = AskIcon::question) = 0;
    // A one-line text input; nullopt when cancelled.
    virtual std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                        const QString& initial = {}) = 0;
    // A masked one-line input; nullopt when cancelled.
    virtual std::optional<QString> password(QWidget* parent, const QString& title, const QString& label) = 0;
    // One of fixed entries (no typed entry); nullopt when cancelled.
    virtual std::optional<QString> choice(QWidget* parent, const QString& title, const QString& label,
                                          const QStringList& entries, int current = 0) = 0;
    // A file to open; nullopt when cancelled.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& folder,
                                             const QString& filter) = 0;
    // A folder; nullopt when cancelled.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& folder = {}) = 0;
    // Several files to open, in the order chosen; nullopt when cancelled. A service without a
    // chooser of its own offers one file through open_file.
    virtual std::optional<QStringList> open_files(QWidget* parent, const QString& title, const QString& folder,
                                                  const QString& filter) {
        std::optional<QString> file = open_file(parent, title, folder, filter);
        if (!file) return std::nullopt;
        return QStringList{*file};
    }
};

// Modal Qt dialogs.
class DialogInteraction : public Interaction {
public:
    void warn(QWidget* parent, const QString& title, const QString& text) override;
    void inform(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    bool ask(QWidget* parent, const QString& title, const QString& text, AnswerDefault default_answer,
             AskIcon icon) override;
    std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial) override;
    std::optional<QString> password(QWidget* parent, const QString& title, const QString& label) override;
    std::optional<QString> choice(QWidget* parent, const QString& title, const QString& label,
                                  const QStringList& entries, int current) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& folder) override;
    std::optional<QStringList> open_files(QWidget* parent, const QString& title, const QString& folder,
                                          const QString& filter) override;
};

// The service in force (a DialogInteraction unless one was installed).
Interaction& interaction();
// Installs a service; nullptr goes back to the dialogs. Returns the one it replaces.
std::shared_ptr<Interaction> set_interaction(std::shared_ptr<Interaction> service);

}  // namespace ravlo::gui
