/*
 * Runs operations on worker threads and hands their result or exception to callbacks on the GUI
 * thread. run_busy marks the window through its BusySlot, shows the overlay and leaves the ending
 * to a BusyController, whose finalize undoes those steps before it calls back. BackgroundRead
 * makes the same trip without marking a window. Both raise running_workers before the thread
 * starts and lower it on the GUI thread, which is why wait_for_background_work has to process
 * events while it waits.
 */
#include "gui/common/busy.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QThread>
#include <QVBoxLayout>

#include <thread>
#include <utility>

#include "gui/common/interaction.h"

namespace ravlo::gui {

namespace {

// Counts workers whose delivery has not been handled yet, so a thread that has ended still counts
// until the GUI thread takes its result.
std::atomic<int> running_workers{0};

constexpr const char* BUSY_SLOT_NAME = "_ravlo_busy_slot";

// Turns a throw into a value: null means that the call returned normally.
std::exception_ptr call_guarded(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A failed callback that throws itself: shown, never left to the event loop.
void call_failed(QWidget* context, const BusyFailed& failed, const std::exception_ptr& error) {
    // Without a failed callback the error ends here and no box is shown.
    if (!failed) return;
    const std::exception_ptr second = call_guarded([&] { failed(error); });
    if (second) interaction().warn(context, QStringLiteral("Ravlo"), error_text(second));
}

}  // namespace

// The busy slot of one top-level window: a child object, so it goes with the window.
class BusySlot : public QObject {
public:
    // The class has no Q_OBJECT, so findChild sees it as a plain QObject and the name alone tells
    // it from the window's other children.
    explicit BusySlot(QWidget* window) : QObject(window) { setObjectName(BUSY_SLOT_NAME); }
    // Non-null is the window's busy mark. The QPointer also clears itself when the thread is
    // deleted.
    QPointer<QThread> thread;
    QPointer<BusyOverlay> overlay;
};

namespace {

BusySlot* find_slot(const QWidget* window) {
    if (window == nullptr) return nullptr;
    // Direct children only: a dialog parented to this window keeps a slot of its own, which must
    // not be taken for this one.
    return window->findChild<BusySlot*>(BUSY_SLOT_NAME, Qt::FindDirectChildrenOnly);
}

BusySlot* slot_of(QWidget* window) {
    if (BusySlot* slot = find_slot(window)) return slot;
    return new BusySlot(window);
}

// The worker writes it and the GUI thread reads it only after waiting for the thread, so it needs
// no lock.
struct BusyOutcome {
    std::any result;
    std::exception_ptr error;
};

}  // namespace

// Lives on the GUI thread, owned by nobody: it outlives a window that is destroyed while
// the operation runs, waits for the thread and disposes of both.
class BusyController : public QObject {
public:
    BusyController(QWidget* window, QWidget* context, QThread* thread, std::shared_ptr<BusyOutcome> outcome,
                   BusyCompleted completed, BusyFailed failed)
        : window_(window), context_(context), thread_(thread), outcome_(std::move(outcome)),
          completed_(std::move(completed)), failed_(std::move(failed)) {}

    void finalize() {
        // QThread emits finished shortly before the thread has really ended, and deleting a
        // running QThread aborts the program.
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
        if (BusySlot* slot = find_slot(window_)) {
            if (slot->overlay) slot->overlay->stop();
            slot->thread = nullptr;
        }
        // Override cursors form a stack. This takes off one entry, so another window that is still
        // busy keeps the wait cursor.
        if (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
        // Lowered before the callbacks but in the same event handler, so a wait loop outside it
        // sees the new count only after they return. An operation started by a callback has raised
        // the count again by then.
        --running_workers;
        if (context_) {
            QWidget* context = context_;
            if (outcome_->error) {
                call_failed(context, failed_, outcome_->error);
            } else if (completed_) {
                const std::exception_ptr error = call_guarded([&] { completed_(outcome_->result); });
                // The context is tested again because the completed callback may have destroyed
                // it.
                if (error && context_) call_failed(context, failed_, error);
            }
        }
        // Deferred because this runs inside a slot call made on this very object.
        deleteLater();
    }

private:
    // The window or the context may be destroyed while the thread runs; the pointers then read as
    // null and their steps are skipped.
    QPointer<QWidget> window_;
    QPointer<QWidget> context_;
    QThread* thread_;
    std::shared_ptr<BusyOutcome> outcome_;
    BusyCompleted completed_;
    BusyFailed failed_;
};

QString error_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        // The type behind an exception_ptr can be reached only by throwing it again.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return QString::fromUtf8(exception.what());
    } catch (...) {
        return QStringLiteral("An unexpected error occurred.");
    }
}

// ---- Spinner and overlay ----------------------------------------------------------------

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(22, 22);
    timer_.setInterval(70);
    connect(&timer_, &QTimer::timeout, this, &BusySpinner::advance);
    hide();
}

void BusySpinner::start() {
    show();
    timer_.start();
}

void BusySpinner::stop() {
    timer_.stop();
    hide();
}

void BusySpinner::advance() {
    // 30 degrees every 70 ms gives twelve steps and a full turn in 840 ms; 330 wraps to 0.
    angle_ = (angle_ + 30) % 360;
    update();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    for (int spoke = 0; spoke < 12; ++spoke) {
        // Opacity climbs from 45 to 45 + 17 * 11 = 232, below the limit of 255, so the last spoke
        // leads the clockwise turn and the others fade behind it.
        QPen pen(QColor(10, 36, 106, 45 + 17 * spoke));
        pen.setWidthF(2.2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawLine(QPointF(0, -5), QPointF(0, -9));
        painter.rotate(30);
    }
}

BusyOverlay::BusyOverlay(QWidget* window) : QFrame(window) {
    setObjectName(QStringLiteral("BusyOverlay"));
    setStyleSheet(QStringLiteral(
        "QFrame#BusyOverlay { background-color: rgba(236, 233, 216, 205); border: 1px solid #7f9db9; }"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    spinner_ = new BusySpinner(this);
    // Replaces the 22-pixel size set by the constructor. The spokes keep their length and stay
    // centred, as painting starts from the middle.
    spinner_->setFixedSize(38, 38);
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
    label_ = new QLabel(QStringLiteral("Working…"), this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setStyleSheet(QStringLiteral("font-weight: bold; color: #0a246a; background: transparent;"));
    layout->addWidget(label_, 0, Qt::AlignHCenter);
    layout->addStretch();
    hide();
}

void BusyOverlay::start(const QString& message) {
    // Measured at each start, since the window may have changed size after the previous operation.
    if (parentWidget() != nullptr) setGeometry(parentWidget()->rect());
    label_->setText(message);
    show();
    raise();
    spinner_->start();
}

void BusyOverlay::stop() {
    spinner_->stop();
    hide();
}

QString BusyOverlay::message() const { return label_->text(); }

// ---- run_busy ---------------------------------------------------------------------------

bool run_busy(QWidget* parent, const QString& message, BusyOperation operation, BusyCompleted completed,
              BusyFailed failed) {
    QWidget* window = parent != nullptr ? parent->window() : nullptr;
    if (window == nullptr || !window->isVisible()) {
        std::any result;
        if (const std::exception_ptr error = call_guarded([&] { result = operation(); })) {
            call_failed(parent, failed, error);
            // True means that the operation was accepted, not that it succeeded; errors travel
            // through the failed callback alone.
            return true;
        }
        if (completed) {
            if (const std::exception_ptr error = call_guarded([&] { completed(result); })) {
                call_failed(parent, failed, error);
            }
        }
        return true;
    }

    BusySlot* slot = slot_of(window);
    // Must come before the overlay and cursor steps, so that a refused call leaves the running
    // operation's message alone. Neither callback is called.
    if (slot->thread) return false;
    if (!slot->overlay) slot->overlay = new BusyOverlay(window);
    slot->overlay->start(message);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    // Shared by the worker and the controller, so it lives until both have let go of it.
    auto outcome = std::make_shared<BusyOutcome>();
    QThread* thread = QThread::create([outcome, operation = std::move(operation)] {
        // An exception leaving the thread function would terminate the program.
        try {
            outcome->result = operation();
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    auto* controller = new BusyController(window, parent, thread, outcome, std::move(completed), std::move(failed));
    slot->thread = thread;
    ++running_workers;
    // The controller lives on the GUI thread, so the queued call runs finalize there and not on
    // the worker.
    QObject::connect(thread, &QThread::finished, controller, [controller] { controller->finalize(); },
                     Qt::QueuedConnection);
    // Started last: the mark, the count and the connection must be in place before the thread can
    // finish.
    thread->start();
    return true;
}

bool window_busy(const QWidget* widget) {
    if (widget == nullptr) return false;
    const BusySlot* slot = find_slot(widget->window());
    return slot != nullptr && !slot->thread.isNull();
}

BusyOverlay* window_overlay(const QWidget* widget) {
    if (widget == nullptr) return nullptr;
    const BusySlot* slot = find_slot(widget->window());
    return slot != nullptr ? slot->overlay.data() : nullptr;
}

// ---- BackgroundRead ---------------------------------------------------------------------

struct BackgroundRead::Shared {
    // Whoever changes it from true to false lowers running_workers, so the delivery and the
    // destructor cannot both count down for one read.
    std::atomic<bool> running{false};
};

BackgroundRead::BackgroundRead(QObject* parent, BusyOperation operation, BusyCompleted succeeded, BusyFailed errored)
    : QObject(parent), shared_(std::make_shared<Shared>()), operation_(std::move(operation)),
      succeeded_(std::move(succeeded)), errored_(std::move(errored)) {}

BackgroundRead::~BackgroundRead() {
    // A thread still running finishes on its own; its delivery finds this object gone.
    if (thread_ != nullptr && !thread_->isFinished()) {
        QThread* thread = thread_;
        // The delivery was connected first and is therefore queued first; it lowers the count
        // before the thread object is deleted.
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    } else {
        // The thread has ended but its delivery may still be queued. Deleting the thread discards
        // that event, so the count is settled here.
        if (thread_ != nullptr && shared_->running.exchange(false)) --running_workers;
        delete thread_;
    }
}

void BackgroundRead::start() {
    if (thread_ != nullptr) return;  // runs once
    shared_->running = true;
    ++running_workers;
    QPointer<BackgroundRead> self(this);
    auto outcome = std::make_shared<BusyOutcome>();
    // The operation is copied, so the worker uses nothing of this object and can outlive it.
    thread_ = QThread::create([outcome, shared = shared_, operation = operation_] {
        try {
            outcome->result = operation();
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    // Delivered on the GUI thread once the thread has ended; the context is the thread object,
    // which lives on the GUI thread and is disposed of only after this delivery.
    QThread* thread = thread_;
    QObject::connect(thread, &QThread::finished, thread, [self, outcome, shared = shared_, thread] {
        thread->wait();
        // Cleared before the callbacks, which therefore see isRunning() as false.
        if (shared->running.exchange(false)) --running_workers;
        if (!self) return;
        if (outcome->error) {
            call_failed(qobject_cast<QWidget*>(self->parent()), self->errored_, outcome->error);
        } else if (self->succeeded_) {
            const std::exception_ptr error = call_guarded([&] { self->succeeded_(outcome->result); });
            if (error && self) call_failed(qobject_cast<QWidget*>(self->parent()), self->errored_, error);
        }
    }, Qt::QueuedConnection);
    thread_->start();
}

bool BackgroundRead::isRunning() const { return shared_->running; }

int background_work_running() { return running_workers.load(); }

bool wait_for_background_work(std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (running_workers.load() > 0) {
        if (clock.elapsed() >= limit.count()) return false;
        // Deliveries are queued to this thread, so without this call the count could not drop. It
        // must run on the GUI thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return true;
}

}  // namespace ravlo::gui
