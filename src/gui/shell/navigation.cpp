/*
 * Keeps the table of pages and derives from it the navigation names, the lookup by name and the
 * decision for a visit. The table's order is the navigation order. page_visit only decides;
 * recording the time and calling the entry operation are left to its caller.
 */
#include "gui/shell/navigation.h"

namespace ravlo::gui {

const std::vector<PageRule>& page_rules() {
    static const std::vector<PageRule> rules = {
        {QStringLiteral("Dashboard"), EntryOperation::none, ReloadRule::every_30_seconds},
        {QStringLiteral("Processing Profiles"), EntryOperation::refresh, ReloadRule::every_30_seconds},
        {QStringLiteral("Archive"), EntryOperation::load_root, ReloadRule::every_30_seconds},
        {QStringLiteral("Waiting Documents"), EntryOperation::refresh, ReloadRule::every_visit},
        {QStringLiteral("Attention / Review"), EntryOperation::refresh, ReloadRule::every_visit_unless_source},
        {QStringLiteral("Add Follow-up"), EntryOperation::open_page, ReloadRule::every_visit_unless_source},
        {QStringLiteral("Folder Merging"), EntryOperation::refresh, ReloadRule::every_30_seconds},
        {QStringLiteral("Quarantine"), EntryOperation::refresh, ReloadRule::every_30_seconds},
        {QStringLiteral("Settings"), EntryOperation::refresh, ReloadRule::every_30_seconds},
    };
    return rules;
}

QStringList navigation() {
    QStringList names;
    for (const PageRule& rule : page_rules()) names << rule.name;
    return names;
}

// The pointer leads into the static table, so it stays valid until the program ends.
const PageRule* page_rule(const QString& name) {
    for (const PageRule& rule : page_rules()) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

VisitDecision page_visit(const PageRule& rule, bool has_source, std::optional<double> last_loaded, double now) {
    switch (rule.reload) {
    case ReloadRule::every_visit_unless_source:
        return {false, !has_source};
    case ReloadRule::every_visit:
        return {false, true};
    case ReloadRule::every_30_seconds:
        break;
    }
    // Loaded at 100, a visit at 129 does nothing and one at 130 loads again. Without a reading, a
    // visit at 0 gives 0 - (-60) = 60 and loads.
    if (now - last_loaded.value_or(PAGE_NEVER_LOADED) < PAGE_RELOAD_SECONDS) return {};
    return {true, rule.entry != EntryOperation::none};
}

}  // namespace ravlo::gui
