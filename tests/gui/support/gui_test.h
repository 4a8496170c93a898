#pragma once
// Small helpers of the GUI tests: readable QString output in assertions, showing a window
// on the offscreen platform, and waiting for background work to come back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[';
    for (qsizetype index = 0; index < list.size(); ++index) *out << (index ? ", \"" : "\"") << list[index].toStdString() << '"';
    *out << ']';
}

namespace ravlo::test {

// Shows the window and waits until the platform has exposed it.
void show_and_expose(QWidget& window);
// Processes events until the condition holds or the limit passes; returns the condition.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until no run_busy operation or BackgroundRead runs any more.
bool wait_for_background(std::chrono::milliseconds limit = std::chrono::seconds(20));
// A loopback port that nothing listened on a moment ago, and whether one can be bound now.
std::uint16_t free_loopback_port();
bool loopback_port_free(std::uint16_t port);

// How long the GUI thread was kept from its events: the longest gap between the ticks of a
// 10 ms timer while the meter runs.
class GuiStallMeter {
public:
    static constexpr int INTERVAL_MS = 10;
    GuiStallMeter();
    void start();
    void stop();
    // In milliseconds; with `until_now`, the gap still open since the last tick counts too.
    double longest_gap_ms(bool until_now = false) const;

private:
    QTimer ticker_;
    QElapsedTimer since_tick_;
    double longest_ms_ = 0;
};

}  // namespace ravlo::test
