#pragma once
// The AI Provider tab's rules, without widgets: which model the model box means, when the
// shown choice counts as saved (and so what Test Connection and the nextStep highlights
// do), and the texts of the status label and of the usage cards and rows.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_text.h"

namespace ravlo::gui {

inline constexpr const char* UNSAVED_CHOICE_TEXT = "Save these settings before testing the connection.";

// The label a model has in the model list (any model without one is shown by its name).
std::string model_label(const std::string& model);

// One entry of the model list: its label and the model name it keeps.
struct ModelEntry {
    std::string label;
    std::string model;
    bool operator==(const ModelEntry&) const = default;
};

// The provider's models of the reply's default_models, each with its label.
std::vector<ModelEntry> model_entries(const Json& payload, const std::string& provider);

// The model the list means: the selected entry's model name when the edit text is still
// that entry's label, otherwise the edit text trimmed (a model typed by hand).
std::string selected_model(const std::vector<ModelEntry>& entries, int selected_index, const std::string& edit_text);

// The saved provider and model of a reply; the provider is "anthropic" when absent.
// Both are nullopt before the first reply (an empty payload).
std::optional<std::string> saved_provider(const Json& payload);
std::optional<std::string> saved_model(const Json& payload);

// The state of the controls for one shown choice.
struct AiChoiceState {
    bool editable = false;        // the provider group's controls are enabled
    bool saved = false;           // provider, model and a blank key field match the reply
    bool test_enabled = false;
    bool save_next_step = false;
    bool test_next_step = false;
    bool operator==(const AiChoiceState&) const = default;
};
AiChoiceState ai_choice_state(const Json& payload, const std::string& provider, const std::string& model,
                              const std::string& key_text);

// The status label: its text and its look (object name "Good" or "Warning").
struct StatusText {
    std::string text;
    std::string look;
    bool operator==(const StatusText&) const = default;
};
StatusText ai_status_text(const Json& payload);

// The four usage cards, in order: API calls, Input units, Output units, Estimated cost.
std::vector<std::string> usage_cards(const Json& usage);

// One row of the recent-usage table: Time, Provider, Model, Purpose, Result, Units,
// Estimated cost.
std::vector<std::string> usage_row(const Json& record);

}  // namespace ravlo::gui
