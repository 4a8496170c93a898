/*
 * Holds the decisions behind the profile wizard as functions of their arguments: deriving an
 * archive root, building a starting draft for a type, judging whether a switch of template would
 * lose work, and finding free keys and names. template_for_type is used twice over, to supply a
 * draft and, inside template_switch, to rebuild the loaded one for comparison, so it must give
 * equal drafts for equal arguments. The naming helpers count upwards until a candidate is not in
 * the list they are given.
 */
#include "gui/profiles/wizard_rules.h"

#include <algorithm>

#include "gui/common/format.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string strip_trailing_separators(std::string text) {
    while (!text.empty() && is_separator(text.back())) text.pop_back();
    return text;
}

bool contains(const std::vector<std::string>& used, const std::string& value) {
    return std::find(used.begin(), used.end(), value) != used.end();
}

}  // namespace

std::string archive_root_of(const ProcessingProfileDraft& draft) {
    for (const FolderLocation& folder : draft.folders) {
        if (folder.purpose != "incoming") continue;
        const std::string path = strip_trailing_separators(folder.path);
        // Eight is the separator plus the seven letters of "scanned"; the size test also keeps the
        // subtraction from wrapping. "D:\Archive\Scanned\" loses its last separator, has one at
        // index 10 and gives "D:\Archive". "D:\OldScanned" does not match, as no separator
        // precedes the word.
        if (path.size() >= 8 && is_separator(path[path.size() - 8]) &&
            equals_casefolded(std::string_view(path).substr(path.size() - 7), "scanned")) {
            // Stripped again because the path may have held several separators before "scanned".
            return strip_trailing_separators(path.substr(0, path.size() - 8));
        }
        // The first incoming folder decides alone; later ones are not tried.
        return std::string(DEFAULT_NAS_ROOT);
    }
    return std::string(DEFAULT_NAS_ROOT);
}

ProcessingProfileDraft new_bundle_set_template(std::string_view archive_root) {
    ProcessingProfileDraft draft = corvane_profile_template(archive_root);
    draft.name = "Document Archive";
    // Replaces the whole schedule so that nothing of the firm template's own schedule carries
    // over.
    draft.schedule = ScheduleRules{};
    draft.schedule.mode = "shadow";
    draft.schedule.task_strategy = "ravlo_disabled";
    draft.schedule.task_name = std::string(DEFAULT_TASK_NAME);
    draft.notes = "Created from the Bundle and Set Archive template.";
    return draft;
}

ProcessingProfileDraft template_for_type(std::string_view profile_type, std::string_view archive_root) {
    // An unknown type is not an error: it gets the Bundle and Set template.
    if (profile_type != "standard_invoice" && profile_type != "custom") return new_bundle_set_template(archive_root);
    ProcessingProfileDraft draft = profile_type == "custom" ? blank_custom_profile_template(archive_root)
                                                            : standard_invoice_profile_template(archive_root);
    draft.schedule.mode = "shadow";  // the only mode step 8 gives back
    return draft;
}

// Type and root are compared exactly, so a root differing only by a trailing separator is already
// a switch. The pages are then measured against a freshly built copy of the loaded template: equal
// means nothing was edited, while one added zone is enough to ask.
TemplateSwitch template_switch(std::string_view selected_type, std::string_view typed_root,
                               std::string_view loaded_type, std::string_view loaded_root,
                               const ProcessingProfileDraft& pages, bool gathered) {
    if (selected_type == loaded_type && typed_root == loaded_root) return TemplateSwitch::keep;
    if (!gathered) return TemplateSwitch::ask;
    ProcessingProfileDraft pristine = template_for_type(loaded_type, loaded_root);
    ProcessingProfileDraft current = pages;
    pristine.name.clear();
    current.name.clear();
    // The type is blanked on both sides, like the name, so that neither counts as work on the
    // pages.
    pristine.profile_type.clear();
    current.profile_type.clear();
    return current == pristine ? TemplateSwitch::replace : TemplateSwitch::ask;
}

std::string switched_name(std::string_view typed_name, std::string_view template_name) {
    const std::string name = trim(typed_name);
    if (name.empty()) return std::string(template_name);
    for (std::string_view preset : DEFAULT_PROFILE_NAMES) {
        // The match is exact after trimming: "Document Archive" gives way to the new template's
        // name, but "document archive" is kept as typed.
        if (name == preset) return std::string(template_name);
    }
    return name;
}

std::string normalise_key(std::string_view typed) {
    // Trimming comes before the replacement, or outer spaces would become underscores: " Invoice
    // No " gives "invoice_no". Two inner spaces give two underscores.
    std::string key = to_lower(trim(typed));
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

// The suffix is added to the key as it stands, so copying "total_2" gives "total_2_2", not
// "total_3".
std::string copy_key(std::string_view key, const std::vector<std::string>& used) {
    for (int n = 2;; ++n) {
        std::string candidate = std::string(key) + "_" + std::to_string(n);
        if (!contains(used, candidate)) return candidate;
    }
}

std::string copy_label(std::string_view label) { return std::string(label) + " Copy"; }

// Fills the lowest gap: with "field_1" and "field_3" in use it gives 2.
int new_field_number(const std::vector<std::string>& used) {
    for (int n = 1;; ++n) {
        if (!contains(used, "field_" + std::to_string(n))) return n;
    }
}

std::string example_name(std::string_view stem, const std::vector<std::string>& used) {
    std::string name(stem);
    if (!contains(used, name)) return name;
    // Counting starts at 2 because the plain stem is the first: a second "scan" becomes "scan 2".
    for (int n = 2;; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        if (!contains(used, candidate)) return candidate;
    }
}

std::string profile_type_text(std::string_view profile_type) {
    if (profile_type == "corvane") return "Bundle and Set";
    return key_title(profile_type);
}

std::string profile_status_text(std::string_view status) { return capitalize(status); }

std::string zoom_label(double zoom) {
    if (zoom == 1.0) return "Fit";
    return format_percent(zoom * 100.0);
}

// At 4.0 a further "+" stays at 4.0, and the next "−" starts from that limit and gives 3.2.
double zoomed(double zoom, double factor) { return std::clamp(zoom * factor, 0.5, 4.0); }

}  // namespace ravlo::gui
