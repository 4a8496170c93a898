/*
 * Tests how slow work is run for a window without freezing it. In a hidden window run_busy calls
 * the operation and its callback at once; in a shown one the operation goes to a worker thread
 * under an overlay and a wait cursor, and the callback comes back through the event loop. A window
 * has one slot, which is freed before the callback so that the next operation can start from
 * there. Gates hold operations open, so that the busy state can be inspected without depending on
 * timing. The last tests cover the spinner and BackgroundRead, which does without the overlay
 * checks.
 */
#include "gui/common/busy.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace ravlo::gui {
namespace {

using ravlo::test::show_and_expose;
using ravlo::test::wait_for_background;
using ravlo::test::wait_until;

// Qt shows only the top cursor of its stack, so the depth can be found only by emptying it. The
// cursors are put back as wait cursors, whatever shape they had.
int override_depth() {
    // Each restore pops one cursor; count how many are stacked, then push them back.
    int depth = 0;
    while (QApplication::overrideCursor() != nullptr) {
        QApplication::restoreOverrideCursor();
        ++depth;
    }
    for (int index = 0; index < depth; ++index) QApplication::setOverrideCursor(Qt::WaitCursor);
    return depth;
}

// A window with one child widget, as a page would call run_busy from it.
struct Window {
    // The window owns the button through its parents, so the plain pointer is valid just as long
    // as this struct.
    QMainWindow window;
    QPushButton* child;
    Window() {
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        child = new QPushButton(QStringLiteral("child"), central);
        layout->addWidget(child);
        window.setCentralWidget(central);
        window.resize(400, 300);
    }
};

// An operation that waits until the test lets it go.
struct Gate {
    // Starts at zero, so an operation blocks until the test releases it; a release that comes
    // first is not lost. The operation keeps a pointer to this Gate, which must therefore outlive
    // the worker's use of it.
    std::binary_semaphore open{0};
    BusyOperation operation(std::any result = std::any(42)) {
        return [this, result] {
            open.acquire();
            return result;
        };
    }
};

// The results are checked straight after the call with no wait, which holds only because
// everything ran inside it. No overlay is created and the slot is free afterwards.
TEST(RunBusyHidden, RunsAtOnceOnTheCallingThread) {
    Window w;  // never shown
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int completed = 0;
    EXPECT_TRUE(run_busy(
        w.child, QStringLiteral("Working…"),
        [&] {
            ran_on = std::this_thread::get_id();
            return std::any(7);
        },
        [&](const std::any& result) { completed = std::any_cast<int>(result); }, [](std::exception_ptr) { FAIL(); }));
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(completed, 7);
    EXPECT_EQ(window_overlay(&w.window), nullptr);
    EXPECT_FALSE(window_busy(&w.window));
}

TEST(RunBusyHidden, ErrorsOfTheOperationAndOfCompletedReachFailedOnce) {
    Window w;
    struct Case {
        bool operation_throws;
        QString expected;
    };
    // When the operation throws, completed is not called and failed gets "operation broke".
    // Otherwise completed runs once, and its own exception takes the same way to failed.
    for (const Case& c : {Case{true, QStringLiteral("operation broke")}, Case{false, QStringLiteral("callback broke")}}) {
        int completed = 0;
        QStringList failures;
        run_busy(
            w.child, QStringLiteral("x"),
            [&]() -> std::any {
                if (c.operation_throws) throw std::runtime_error("operation broke");
                return 1;
            },
            [&](const std::any&) {
                ++completed;
                throw std::runtime_error("callback broke");
            },
            [&](std::exception_ptr error) { failures << error_text(error); });
        // Comparing the whole list also proves that failed was called exactly once.
        EXPECT_EQ(failures, QStringList{c.expected});
        EXPECT_EQ(completed, c.operation_throws ? 0 : 1);
    }
}

// The gate keeps the first operation running while the overlay, the cursor and the refusal are
// checked; it is opened only after that.
TEST(RunBusyShown, RunsOffTheGuiThreadUnderTheOverlayAndRefusesASecondCall) {
    Window w;
    show_and_expose(w.window);
    // Compared as a difference, so a cursor left by something else does not upset the test.
    const int cursors_before = override_depth();
    Gate gate;
    // Written on the worker and read here, hence atomic.
    std::atomic<bool> off_thread{false};
    const auto gui_thread = std::this_thread::get_id();
    std::optional<int> result;
    ASSERT_TRUE(run_busy(
        w.child, QStringLiteral("Loading Waiting Bundles…"),
        [&] {
            off_thread = std::this_thread::get_id() != gui_thread;
            gate.open.acquire();
            return std::any(5);
        },
        [&](const std::any& value) {
            EXPECT_FALSE(window_busy(&w.window)) << "the slot is cleared before the callback";
            result = std::any_cast<int>(value);
        },
        [](std::exception_ptr) { FAIL(); }));

    BusyOverlay* overlay = window_overlay(w.child);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    // The overlay covers the whole window, although the call came from a child widget.
    EXPECT_EQ(overlay->geometry(), w.window.rect());
    EXPECT_EQ(overlay->message(), QStringLiteral("Loading Waiting Bundles…"));
    EXPECT_TRUE(window_busy(&w.window));
    EXPECT_EQ(override_depth(), cursors_before + 1);

    // A second call from any widget of the window is refused and changes nothing.
    bool second_ran = false;
    // The slot belongs to the window and not to the widget, so the window itself is refused as
    // well. The refusal must not change the message or add a cursor.
    EXPECT_FALSE(run_busy(
        &w.window, QStringLiteral("Other"), [&] { second_ran = true; return std::any(); }, nullptr, nullptr));
    EXPECT_EQ(overlay->message(), QStringLiteral("Loading Waiting Bundles…"));
    EXPECT_EQ(override_depth(), cursors_before + 1);

    gate.open.release();
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    EXPECT_TRUE(off_thread);
    EXPECT_EQ(*result, 5);
    EXPECT_FALSE(second_ran);
    // By the time the callback has delivered its result, the overlay and the cursor are already
    // gone.
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(override_depth(), cursors_before);
}

// A preview followed by its execution is such a chain. The first operation's clean-up has to be
// over before its callback, or it would hide the overlay of the second.
TEST(RunBusyShown, CompletedMayStartTheNextOperationOfTheSameWindow) {
    Window w;
    show_and_expose(w.window);
    Gate second_gate;
    bool chained = false;
    bool second_done = false;
    ASSERT_TRUE(run_busy(
        w.child, QStringLiteral("Preview…"), [] { return std::any(1); },
        [&](const std::any&) {
            chained = run_busy(w.child, QStringLiteral("Execute…"), second_gate.operation(),
                               [&](const std::any&) { second_done = true; }, nullptr);
        },
        nullptr));
    // The second operation is held by its gate, so the overlay can be examined while it is surely
    // still running.
    ASSERT_TRUE(wait_until([&] { return chained; }));
    EXPECT_EQ(window_overlay(&w.window)->message(), QStringLiteral("Execute…"));
    EXPECT_TRUE(window_overlay(&w.window)->isVisible());
    second_gate.open.release();
    ASSERT_TRUE(wait_until([&] { return second_done; }));
}

TEST(RunBusyShown, AFailingOperationCallsFailedOnceAndCompletedNever) {
    Window w;
    show_and_expose(w.window);
    int completed = 0;
    QStringList failures;
    run_busy(
        w.child, QStringLiteral("x"), []() -> std::any { throw std::runtime_error("Ravlo Host is unavailable"); },
        [&](const std::any&) { ++completed; }, [&](std::exception_ptr error) { failures << error_text(error); });
    // Waits for the callbacks as well as the thread, so an unwanted extra call would be seen
    // below.
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(failures, QStringList{QStringLiteral("Ravlo Host is unavailable")});
    EXPECT_EQ(completed, 0);
}

TEST(RunBusyShown, ACallbackThatThrowsIsShownNotLeftToTheEventLoop) {
    Window w;
    show_and_expose(w.window);
    // Stands in for real message boxes, so the warning is recorded and does not wait for a click.
    ravlo::test::ScriptedInteraction dialogs;
    QStringList failures;
    // completed throws: the error goes to failed; failed throws too: a warning box shows it.
    run_busy(
        w.child, QStringLiteral("x"), [] { return std::any(1); },
        [](const std::any&) { throw std::runtime_error("bad reply"); },
        [&](std::exception_ptr error) {
            failures << error_text(error);
            throw std::runtime_error("cannot show");
        });
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(failures, QStringList{QStringLiteral("bad reply")});
    // Only the second error reaches a box; the first was already handed to failed.
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(dialogs.last().kind, QStringLiteral("warn"));
    EXPECT_EQ(dialogs.last().text, QStringLiteral("cannot show"));
}

// On the heap, so that it can be destroyed in the middle of the operation.
TEST(RunBusyShown, AWindowDestroyedWhileItsOperationRunsGetsNoCallback) {
    auto* w = new Window();
    show_and_expose(w->window);
    Gate gate;
    bool called = false;
    ASSERT_TRUE(run_busy(w->child, QStringLiteral("x"), gate.operation(), [&](const std::any&) { called = true; },
                         [&](std::exception_ptr) { called = true; }));
    // Deleted before the gate opens, so the operation is certain to outlast its window. The result
    // then has nowhere to go, and the wait cursor must still be taken away.
    delete w;  // the worker thread is still running
    gate.open.release();
    ASSERT_TRUE(wait_for_background());
    EXPECT_FALSE(called);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(RunBusyShown, TwoWindowsKeepTheWaitCursorUntilBothFinish) {
    Window first;
    Window second;
    show_and_expose(first.window);
    show_and_expose(second.window);
    const int before = override_depth();
    Gate gate_a;
    Gate gate_b;
    bool a_done = false;
    bool b_done = false;
    ASSERT_TRUE(run_busy(first.child, QStringLiteral("a"), gate_a.operation(), [&](const std::any&) { a_done = true; }, nullptr));
    ASSERT_TRUE(run_busy(second.child, QStringLiteral("b"), gate_b.operation(), [&](const std::any&) { b_done = true; }, nullptr));
    // Each busy window adds one cursor of its own. When the first finishes it removes just one,
    // and the second keeps the wait cursor up.
    EXPECT_EQ(override_depth(), before + 2);
    gate_a.open.release();
    ASSERT_TRUE(wait_until([&] { return a_done; }));
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    gate_b.open.release();
    ASSERT_TRUE(wait_until([&] { return b_done; }));
    EXPECT_EQ(override_depth(), before);
}

// An angle of 60 needs two ticks. More may pass before the check, so the remainder is tested and
// not an exact angle.
TEST(BusySpinnerTest, TurnsThirtyDegreesPerTickAndHidesWhenStopped) {
    QWidget parent;
    BusySpinner spinner(&parent);
    EXPECT_EQ(spinner.size(), QSize(22, 22));
    EXPECT_EQ(spinner.angle(), 0);
    EXPECT_TRUE(spinner.isHidden());
    show_and_expose(parent);
    spinner.start();
    ASSERT_TRUE(wait_until([&] { return spinner.angle() >= 60; }, std::chrono::seconds(5)));
    EXPECT_EQ(spinner.angle() % 30, 0);
    spinner.stop();
    EXPECT_TRUE(spinner.isHidden());
}

// First a read that finishes, then one deleted while the gate still holds its thread. Deleting it
// must neither wait for the thread, which would hang before the gate opens, nor let a callback
// through.
TEST(BackgroundReadTest, DeliversOnTheGuiThreadAndSurvivesItsOwnerGoingAway) {
    QWidget owner;
    std::optional<int> delivered;
    std::thread::id delivered_on;
    auto* read = new BackgroundRead(
        &owner, [] { return std::any(3); },
        [&](const std::any& value) {
            delivered = std::any_cast<int>(value);
            delivered_on = std::this_thread::get_id();
        },
        nullptr);
    read->start();
    ASSERT_TRUE(wait_until([&] { return delivered.has_value(); }));
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_FALSE(read->isRunning());
    delete read;

    // Destroyed while its thread still runs: no call, no abort.
    Gate gate;
    bool called = false;
    auto* pending = new BackgroundRead(&owner, gate.operation(), [&](const std::any&) { called = true; },
                                       [&](std::exception_ptr) { called = true; });
    pending->start();
    EXPECT_TRUE(pending->isRunning());
    delete pending;
    gate.open.release();
    // The worker still uses the gate, so it has to finish before the gate goes out of scope.
    ASSERT_TRUE(wait_for_background());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ravlo::gui
