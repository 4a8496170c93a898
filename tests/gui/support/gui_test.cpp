/*
 * Keeps the Qt event loop turning while a test waits, measures how long that loop was blocked, and
 * probes loopback ports. The waits poll on the calling thread, so queued signals and timers still
 * run in between.
 */
#include "gui/support/gui_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gui/common/busy.h"

namespace ravlo::test {

void show_and_expose(QWidget& window) {
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!condition()) {
        if (clock.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool wait_for_background(std::chrono::milliseconds limit) { return gui::wait_for_background_work(limit); }

GuiStallMeter::GuiStallMeter() {
    ticker_.setInterval(INTERVAL_MS);
    QObject::connect(&ticker_, &QTimer::timeout, [this] {
        // A blocked thread cannot run this handler, so the delay shows up in the next tick: a
        // stall of 250 ms reads as at least about 250. An idle loop reads near the 10 ms interval,
        // not 0.
        longest_ms_ = std::max(longest_ms_, since_tick_.nsecsElapsed() / 1e6);
        since_tick_.restart();
    });
}

void GuiStallMeter::start() {
    longest_ms_ = 0;
    since_tick_.start();
    ticker_.start();
}

void GuiStallMeter::stop() { ticker_.stop(); }

double GuiStallMeter::longest_gap_ms(bool until_now) const {
    // Before the first start() the clock is invalid and the result is 0. stop() leaves since_tick_
    // running, so until_now after it also counts the time since the last tick.
    if (!until_now || !since_tick_.isValid()) return longest_ms_;
    return std::max(longest_ms_, since_tick_.nsecsElapsed() / 1e6);
}

namespace {

// Binds a loopback socket to the port (0: any); returns the port bound, or 0 when refused.
std::uint16_t bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        socklen_t length = sizeof(address);
        // With port 0 the system chooses, so the number has to be read back from the socket. The
        // socket is closed before returning, so the port is not reserved for the caller.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) bound = ntohs(address.sin_port);
    }
    ::close(fd);
    return bound;
}

}  // namespace

std::uint16_t free_loopback_port() { return bind_loopback(0); }

bool loopback_port_free(std::uint16_t port) { return bind_loopback(port) == port; }

}  // namespace ravlo::test
