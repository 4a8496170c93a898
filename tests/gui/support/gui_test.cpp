#include "gui/support/gui_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <thread>

#include "gui/common/busy.h"

namespace ravlo::test {

void show_and_expose(QWidget& window) {
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool wait_for_background(std::chrono::milliseconds limit) { return gui::wait_for_background_work(limit); }

}  // namespace ravlo::test
