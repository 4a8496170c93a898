#pragma once
// Small helpers of the GUI tests: readable QString output in assertions, showing a window
// on the offscreen platform, and waiting for background work to come back.
#include <chrono>
#include <functional>
#include <ostream>

#include <QString>
#include <QStringList>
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

}  // namespace ravlo::test
