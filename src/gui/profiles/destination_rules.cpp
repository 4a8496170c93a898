/*
 * Turns destination inputs into OutputRules and previews where a document would go.
 * gather_output_rules trims the patterns and parses the aliases; local_destination_preview passes
 * its result with example values to build_output_preview, while host_destination_preview fills the
 * same DestinationPreview from a host reply. renamed_labels and follow_labels keep the patterns in
 * step when a field's label changes. The functions share no state, and bad input travels as
 * InputError, which local_destination_preview turns into a status text.
 */
#include "gui/profiles/destination_rules.h"

#include <algorithm>
#include <map>

#include "engine/profiles/output_naming.h"
#include "support/errors.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

// Field values are listed under a label and under a key, because default_example_value tries both;
// the match is exact, including case.
constexpr std::pair<const char*, const char*> DEFAULT_VALUES[] = {
    {"Customer Name", "Example Customer Ltd"}, {"customer_name", "Example Customer Ltd"},
    {"Invoice Number", "INV-1001"},            {"invoice_number", "INV-1001"},
    {"Job Number", "1001"},                    {"job_number", "1001"},
    {"Invoice Date", "15/08/2026"},            {"invoice_date", "15/08/2026"},
    {"Original Filename", "20260815103000.pdf"},
};

const char* default_value(std::string_view name) {
    for (const auto& [key, value] : DEFAULT_VALUES) {
        if (name == key) return value;
    }
    return nullptr;
}

}  // namespace

// The label wins over the key. A field relabelled Client with the key customer_name still gets
// Example Customer Ltd, and one unknown by both gets Example.
std::string default_example_value(std::string_view label, std::string_view key) {
    if (const char* value = default_value(label)) return value;
    if (const char* value = default_value(key)) return value;
    return "Example";
}

std::string alias_text(const TextMap& aliases) {
    std::vector<std::string> lines;
    for (const auto& [alias, folder] : aliases) lines.push_back(alias + " = " + folder);
    return join(lines, "\n");
}

TextMap parse_aliases(std::string_view text) {
    TextMap aliases;
    for (const std::string& line : split_lines(text)) {
        if (trim(line).empty()) continue;
        // Splits at the first equals sign, so a folder name may contain one but an alias may not:
        // A = B = C maps A to B = C.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) throw InputError("Customer aliases must use: alias = folder name");
        std::string alias = trim(std::string_view(line).substr(0, equals));
        std::string folder = trim(std::string_view(line).substr(equals + 1));
        if (alias.empty() || folder.empty()) throw InputError("Customer aliases require both names.");
        // A repeated alias takes the folder of its last line.
        aliases[std::move(alias)] = std::move(folder);
    }
    return aliases;
}

OutputRules gather_output_rules(const DestinationInputs& inputs) {
    // Parsed first, so a malformed alias line throws before any rule is filled in. Tokens are not
    // checked here; check_template_tokens does that separately because it needs the field labels.
    TextMap aliases = parse_aliases(inputs.alias_text);
    OutputRules rules;
    rules.filename_pattern = trim(inputs.filename_pattern);
    rules.folder_pattern = trim(inputs.folder_pattern);
    rules.supplementary_folder_pattern = trim(inputs.supplementary_pattern);
    rules.match_existing_customer = inputs.match_existing_customer;
    rules.ambiguous_customer_action = "attention";
    rules.collision_action = inputs.collision_action;
    rules.remove_invalid_windows_characters = inputs.remove_invalid_windows_characters;
    rules.retain_original_values = inputs.retain_original_values;
    rules.customer_aliases = std::move(aliases);
    rules.new_customer_action = inputs.new_customer_action;
    return rules;
}

void check_template_tokens(const OutputRules& rules, const std::vector<std::string>& labels) {
    for (const std::string* pattern :
         {&rules.folder_pattern, &rules.filename_pattern, &rules.supplementary_folder_pattern}) {
        for (const std::string& name : template_tokens(*pattern)) {
            // Labels must match exactly: with a field labelled Customer Name, the token Customer
            // throws. The first unknown token ends the check.
            const bool allowed = name == "Year" || name == "Month" || name == ORIGINAL_FILENAME_TOKEN ||
                                 std::find(labels.begin(), labels.end(), name) != labels.end();
            if (!allowed) throw InputError("Unknown filename field: " + name);
        }
    }
}

// Pairs fields by key, since the label is what may have changed. Customer relabelled Client under
// one key gives the pair (Customer, Client); a new key, a blank old label or an unchanged label
// gives nothing.
std::vector<std::pair<std::string, std::string>> renamed_labels(const std::vector<FieldRule>& before,
                                                                const std::vector<FieldRule>& now) {
    std::map<std::string, std::string> old_labels;
    for (const FieldRule& field : before) old_labels[field.key] = field.label;
    std::vector<std::pair<std::string, std::string>> renames;
    for (const FieldRule& field : now) {
        const auto found = old_labels.find(field.key);
        if (found == old_labels.end() || found->second.empty() || found->second == field.label) continue;
        renames.emplace_back(found->second, field.label);
    }
    return renames;
}

std::string follow_labels(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& renames) {
    return replace_template_tokens(pattern, [&](std::string_view raw) {
        // The first matching rename ends the search, so swapped labels work: with A to B and B to
        // A, token A becomes B and is not turned back.
        for (const auto& [old_label, new_label] : renames) {
            if (raw == old_label) return "{" + new_label + "}";
        }
        return "{" + std::string(raw) + "}";
    });
}

std::string example_value_for(const FieldRule& field, std::string_view old_label, const TextMap& earlier) {
    const auto earlier_value = [&](std::string_view label) -> std::string {
        const auto found = earlier.find(std::string(label));
        return found == earlier.end() ? std::string() : found->second;
    };
    // The first non-empty candidate wins, so a cleared value falls through to the next. After
    // Customer is relabelled Client, a value entered under Customer is still found through
    // old_label.
    for (std::string candidate : {earlier_value(field.label), old_label.empty() ? std::string() : earlier_value(old_label),
                                  field.example_value}) {
        if (!candidate.empty()) return candidate;
    }
    return default_example_value(field.label, field.key);
}

TextMap example_values(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Seeded first so that a row with the same label replaces it.
    TextMap values{{ORIGINAL_FILENAME_TOKEN, ORIGINAL_FILENAME_EXAMPLE}};
    for (const auto& [label, value] : rows) values[label] = trim(value);
    return values;
}

// The first archive folder wins; without one the result is empty.
std::string archive_folder_of(const std::vector<FolderLocation>& folders) {
    for (const FolderLocation& folder : folders) {
        if (folder.purpose == "archive") return folder.path;
    }
    return {};
}

std::vector<std::string> token_button_labels(const std::vector<FieldRule>& fields) {
    std::vector<std::string> labels;
    for (const FieldRule& field : fields) labels.push_back(field.label);
    // check_template_tokens accepts these two names without a field.
    labels.emplace_back("Year");
    labels.emplace_back("Month");
    return labels;
}

DestinationPreview local_destination_preview(const DestinationInputs& inputs, std::string_view archive_folder,
                                             const TextMap& values) {
    DestinationPreview shown;
    try {
        const OutputRules rules = gather_output_rules(inputs);
        const OutputPreview preview = build_output_preview(archive_folder, rules, values);
        // Reached only when nothing threw; a preview with warnings is still ok.
        shown.ok = true;
        shown.destination = preview.destination;
        shown.supplementary_destination = preview.supplementary_destination;
        shown.customer_result = preview.customer_result;
        if (preview.warnings.empty()) {
            shown.status = LOCAL_PREVIEW_VALID;
            shown.status_look = "Good";
        } else {
            shown.status = join(preview.warnings, "\n");
            shown.status_look = "Warning";
        }
    } catch (const InputError& error) {
        // Only input errors become a status text; other exceptions go on to the caller. The
        // supplementary destination and the customer result are not filled in.
        shown.destination = PREVIEW_UNAVAILABLE;
        shown.status = error.what();
        shown.status_look = "Warning";
    }
    return shown;
}

DestinationPreview host_destination_preview(const nlohmann::ordered_json& reply) {
    const auto text = [&](const char* name) {
        // The membership test has to come first, because reading an absent key of a const JSON
        // object is undefined. A missing member gives empty text.
        return reply.is_object() && reply.contains(name) ? as_text(reply[name]) : std::string();
    };
    DestinationPreview shown;
    shown.ok = true;
    shown.destination = text("destination");
    shown.supplementary_destination = text("supplementary_destination");
    shown.customer_result = text("customer_result");
    std::vector<std::string> warnings;
    if (reply.is_object() && reply.contains("warnings") && reply["warnings"].is_array()) {
        for (const auto& warning : reply["warnings"]) warnings.push_back(as_text(warning));
    }
    shown.status = warnings.empty() ? std::string(HOST_PREVIEW_PASSED) : join(warnings, "\n");
    shown.status_look = warnings.empty() ? "Good" : "Warning";
    return shown;
}

}  // namespace ravlo::gui
