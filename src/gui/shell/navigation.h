#pragma once
// The pages of the main window in navigation order, which operation a visit calls and when
// a visit loads the page again. No widgets here: the main window follows these rules.
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace ravlo::gui {

enum class EntryOperation { none, refresh, load_root, open_page };
enum class ReloadRule {
    every_30_seconds,           // the time of a visit's entry call is recorded first
    every_visit,                // Waiting Documents
    every_visit_unless_source,  // the two filing pages, while no PDF is chosen on them
};

struct PageRule {
    QString name;
    EntryOperation entry = EntryOperation::refresh;
    ReloadRule reload = ReloadRule::every_30_seconds;
};

inline constexpr double PAGE_RELOAD_SECONDS = 30.0;
// A page never visited counts as loaded at this monotonic reading.
inline constexpr double PAGE_NEVER_LOADED = -60.0;

// Dashboard, Processing Profiles, Archive, Waiting Documents, Attention / Review,
// Add Follow-up, Folder Merging, Quarantine, Settings.
const std::vector<PageRule>& page_rules();
QStringList navigation();
const PageRule* page_rule(const QString& name);  // nullptr for an unknown name

struct VisitDecision {
    bool record_time = false;  // remember `now` for the page before the entry call
    bool call_entry = false;
    bool operator==(const VisitDecision&) const = default;
};

// What a visit does: last_loaded is the page's recorded reading (nullopt when absent).
VisitDecision page_visit(const PageRule& rule, bool has_source, std::optional<double> last_loaded, double now);

}  // namespace ravlo::gui
