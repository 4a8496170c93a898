/*
 * Gives a GUI test a real server and client in its own process, and the event-loop waits to go
 * with them. The constructor sets up the AI variables, the host, the data folder variable and the
 * client in that order, since each address or path comes from the object before it. The destructor
 * undoes this from the client end.
 */
#include "gui/support/gui_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <thread>

#include "gui/common/busy.h"
#include "gui/support/gui_test.h"

namespace ravlo::test {

GuiTestHost::GuiTestHost(GuiTestHostOptions options) {
    ai_environment_ = std::make_unique<ScopedAiEnvironment>(ai_);
    // Has to precede the move below; the outer with_user overrides whatever options.host carried.
    options.host.with_user = options.with_user;
    host_ = std::make_unique<TestHost>(std::move(options.host));
    data_folder_ = host_->folder() / "data";
    data_dir_.set(data_folder_.string());
    if (options.with_archive) archive_root_ = host_->make_archive();
    config_.mode = "host";
    config_.host_port = host_->server().port();
    config_.host_url = host_->server().base_url();
    client_ = std::make_unique<HostClient>(config_.host_url, data_folder_);
    if (options.with_user && options.signed_in) {
        client_->login(TEST_HOST_USERNAME, TEST_HOST_PASSWORD, "TEST-WORKSTATION", "tester");
    }
}

// Background work may hold references to the client, so it is waited for, up to 30 seconds, before
// client and host go.
GuiTestHost::~GuiTestHost() {
    // Work still running against the client or the server comes back first.
    gui::wait_for_background_work(std::chrono::seconds(30));
    client_.reset();
    host_.reset();
}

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
