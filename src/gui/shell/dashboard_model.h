#pragma once
// What the dashboard shows for a host reply and for a Run Now progress record, as plain
// values the main window puts into its widgets.
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "support/json_text.h"

namespace ravlo::gui {

struct StatCardText {
    QString caption;
    QString value;
    QString detail;
    bool operator==(const StatCardText&) const = default;
};

struct BadgeCounts {
    std::int64_t waiting = 0;
    std::int64_t attention = 0;
    std::int64_t folder_merge = 0;
    std::int64_t quarantine = 0;
    bool operator==(const BadgeCounts&) const = default;
};

struct DashboardDisplay {
    QString host_label;
    QString nas_label;
    QString nas_look;  // object name: Good or Warning
    std::vector<StatCardText> cards;  // in grid order
    QString task_label;
    bool run_enabled = false;
    bool run_next_step = false;
    QString run_tooltip;
    BadgeCounts badges;
    QString system_label;
};

// The six card captions in grid order (three per row).
const QStringList& stat_card_captions();

// A count of the reply shown on a card: "Unavailable" when null or missing.
QString count_text(const Json& reply, const char* key);
// A badge count: missing, null or not a whole number counts as 0.
std::int64_t badge_count(const Json& reply, const char* key);
// The text of a badged button: the name, three blanks and "(N)" when the count is above 0.
QString badge_text(const QString& name, std::int64_t count);

DashboardDisplay dashboard_display(const Json& reply, bool host_role, bool polling);

// Run Sorter Now's enabling and tooltip outside a reply (the failure state disables it).
QString run_now_tooltip(bool enabled, bool host_role);

struct ProgressDisplay {
    bool running = false;
    QStringList events;
    int bar_minimum = 0;
    int bar_maximum = 1;
    int bar_value = 0;
    QString status;
    bool operator==(const ProgressDisplay&) const = default;
};

ProgressDisplay progress_display(const Json& progress);

}  // namespace ravlo::gui
