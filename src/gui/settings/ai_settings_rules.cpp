/*
 * Turns the host's settings and usage replies into the values and texts of the AI Provider tab,
 * with free functions that keep no state between calls. Models get a display label on the way to
 * the screen and selected_model takes it off again on the way back, so ai_choice_state must be
 * given the real model name, not the label. It compares the shown choice with the saved one and
 * derives the control flags from that.
 */
#include "gui/settings/ai_settings_rules.h"

#include "gui/common/format.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

std::string grouped_count(const Json& value) {
    return group_digits(count_value(value));
}

}  // namespace

std::string model_label(const std::string& model) {
    if (model == "gpt-6-astra") return "GPT-6 Astra — Maximum accuracy (higher cost)";
    if (model == "gpt-6-sol") return "GPT-6 Sol — Balanced accuracy and cost";
    return model;
}

std::vector<ModelEntry> model_entries(const Json& payload, const std::string& provider) {
    std::vector<ModelEntry> entries;
    const Json& models = reply_member(reply_member(payload, "default_models"), provider.c_str());
    if (!models.is_array()) return entries;
    for (const Json& model : models) {
        const std::string name = as_text(model);
        entries.push_back({model_label(name), name});
    }
    return entries;
}

std::string selected_model(const std::vector<ModelEntry>& entries, int selected_index, const std::string& edit_text) {
    // The index alone is not enough, because an editable combo box keeps its index while the user
    // types over the text. With entry 0 selected and its label untouched the result is that
    // entry's model; with " my-model " typed over it the result is "my-model".
    if (selected_index >= 0 && static_cast<std::size_t>(selected_index) < entries.size() &&
        edit_text == entries[static_cast<std::size_t>(selected_index)].label)
        return entries[static_cast<std::size_t>(selected_index)].model;
    return trim(edit_text);
}

std::optional<std::string> saved_provider(const Json& payload) {
    if (!payload.is_object() || payload.empty()) return std::nullopt;
    const Json& provider = reply_member(payload, "provider");
    return provider.is_null() ? std::string("anthropic") : as_text(provider);
}

std::optional<std::string> saved_model(const Json& payload) {
    if (!payload.is_object() || payload.empty()) return std::nullopt;
    const Json& model = reply_member(payload, "model");
    // Unlike the provider, the model has no default: a reply without one gives nullopt, so no
    // shown choice can count as saved.
    if (model.is_null()) return std::nullopt;
    return as_text(model);
}

AiChoiceState ai_choice_state(const Json& payload, const std::string& provider, const std::string& model,
                              const std::string& key_text) {
    AiChoiceState state;
    // Only a real boolean true makes the page editable; a number or a text does not. The type test
    // must come first, so that get<bool> is not called on another type.
    state.editable = reply_member(payload, "can_edit").is_boolean() && reply_member(payload, "can_edit").get<bool>();
    const auto saved_p = saved_provider(payload);
    const auto saved_m = saved_model(payload);
    // The optionals are tested before they are dereferenced. A key field holding only spaces still
    // counts as blank.
    state.saved = saved_p && saved_m && provider == *saved_p && model == *saved_m && trim(key_text).empty();
    state.test_enabled = state.editable && state.saved;
    // At most one of the two next-step flags is true. An editable page with a matching choice
    // highlights Test; typing a key clears saved and moves the highlight to Save; without edit
    // rights both stay off.
    state.save_next_step = state.editable && !state.saved;
    state.test_next_step = state.test_enabled;
    return state;
}

StatusText ai_status_text(const Json& payload) {
    const Json& status = reply_member(payload, "status");
    if (truthy(reply_member(status, "configured"))) {
        return {"Configured — " + as_text(reply_member(status, "credential_source")) + " — " + as_text(reply_member(status, "model")),
                "Good"};
    }
    return {"Not configured on this Ravlo Host", "Warning"};
}

std::vector<std::string> usage_cards(const Json& usage) {
    std::string cost;
    // A single unpriced call withholds the amount, even when the reply carries an estimated cost.
    if (count_value(reply_member(usage, "unpriced_calls")) > 0) {
        cost = "Incomplete — see provider billing";
    } else {
        cost = "£" + format_fixed(real_value(reply_member(usage, "estimated_cost_gbp")).value_or(0.0), 4);
    }
    const Json& calls = reply_member(usage, "calls");
    return {calls.is_null() ? std::string("0") : as_text(calls), grouped_count(reply_member(usage, "input_units")),
            grouped_count(reply_member(usage, "output_units")), cost};
}

std::vector<std::string> usage_row(const Json& record) {
    // The first 19 characters hold the date and time to the second: "2031-04-05T06:07:08.123Z"
    // becomes "2031-04-05 06:07:08". The time zone is not converted.
    std::string time = cut_code_points(as_text(reply_member(record, "occurred_at")), 19);
    time = replace_all(time, "T", " ");
    const Json& cost_value = reply_member(record, "estimated_cost");
    std::string cost = "—";
    // A null, empty or unreadable cost keeps the dash, while a cost of zero is shown as an amount,
    // so unknown and free stay apart.
    if (!cost_value.is_null() && !(cost_value.is_string() && cost_value.get<std::string>().empty())) {
        if (const auto cost_number = real_value(cost_value)) cost = "£" + format_fixed(*cost_number, 6);
    }
    return {time,
            as_text(reply_member(record, "provider")),
            as_text(reply_member(record, "model")),
            key_title(as_text(reply_member(record, "purpose"))),
            title(as_text(reply_member(record, "result"))),
            grouped_count(reply_member(record, "input_units")) + " / " + grouped_count(reply_member(record, "output_units")),
            cost};
}

}  // namespace ravlo::gui
