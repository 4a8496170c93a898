#pragma once
// Background work of the windows.
//
// run_busy runs one operation off the GUI thread for one top-level window: it covers the
// window with an overlay (spinner and message), shows the wait cursor and refuses a second
// operation of the same window while the first runs (false is returned, nothing changes).
// The result or the error comes back on the GUI thread, after the window's busy mark is
// cleared, so a callback may start the next operation of the same window at once.
//
//   run_busy(this, "Loading Waiting Bundles…",
//            [client = &client()] { return std::any(client->waiting()); },
//            [this](const std::any& reply) { show_rows(std::any_cast<const Json&>(reply)); },
//            [this](std::exception_ptr error) { interaction().warn(this, "Waiting Documents", error_text(error)); });
//
// Rules for callers:
// - The operation runs on a worker thread: it must not touch widgets. Read every widget
//   value before the call and hand the operation plain values and the shared HostClient.
// - The callbacks run only while the widget given as parent still exists; a page that is
//   destroyed meanwhile gets no call.
// - On a window that is not visible the operation runs at once on the calling thread, with
//   no overlay, and true is returned; an error of `completed` then goes to `failed`.
// - An error thrown by a callback never reaches the event loop: it goes to `failed` (from
//   `completed`) or is shown in a warning box (from `failed`).
#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QThread;

namespace ravlo::gui {

using BusyOperation = std::function<std::any()>;
using BusyCompleted = std::function<void(const std::any& result)>;
using BusyFailed = std::function<void(std::exception_ptr error)>;

// The text of an error (what() of a std::exception; a fixed text otherwise).
QString error_text(const std::exception_ptr& error);

class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(QWidget* parent = nullptr);
    int angle() const { return angle_; }
    void start();
    void stop();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void advance();
    int angle_ = 0;
    QTimer timer_;
};

class BusyOverlay : public QFrame {
    Q_OBJECT
public:
    explicit BusyOverlay(QWidget* window);
    // Covers the window, shows the message above everything and starts the spinner.
    void start(const QString& message);
    void stop();
    QString message() const;
    BusySpinner* spinner() const { return spinner_; }

private:
    BusySpinner* spinner_;
    QLabel* label_;
};

bool run_busy(QWidget* parent, const QString& message, BusyOperation operation, BusyCompleted completed,
              BusyFailed failed);

// True while the top-level window of the widget runs an operation of run_busy.
bool window_busy(const QWidget* widget);
// The overlay of the widget's top-level window (nullptr before its first operation).
BusyOverlay* window_overlay(const QWidget* widget);

// One read on a thread of its own, with no overlay, cursor or busy mark (the dashboard poll).
// The callbacks run on the GUI thread while this object exists. Destroying it while the read
// runs is safe: the thread finishes on its own and nothing is called.
class BackgroundRead : public QObject {
    Q_OBJECT
public:
    BackgroundRead(QObject* parent, BusyOperation operation, BusyCompleted succeeded, BusyFailed errored);
    ~BackgroundRead() override;
    void start();
    bool isRunning() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    QThread* thread_ = nullptr;
    BusyOperation operation_;
    BusyCompleted succeeded_;
    BusyFailed errored_;
};

// Worker threads of run_busy and BackgroundRead that have not finished yet.
int background_work_running();
// Processes events until every worker thread has finished and its callbacks ran, or the
// limit passed; true when nothing runs any more. Shut-down calls it before the shared client
// and the server go away.
bool wait_for_background_work(std::chrono::milliseconds limit);

}  // namespace ravlo::gui
