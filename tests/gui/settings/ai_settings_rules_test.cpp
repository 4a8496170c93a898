/*
 * Checks the rules that turn the host's AI settings reply and usage records into what the settings
 * page shows: model entries, button states, status text and usage figures. Most tests start from
 * reply(), which builds a complete host answer, and then change or remove one part of it. Larger
 * rules are written as tables whose rows are passed to one function, and a failing row prints its
 * name or typed text. No state is shared, so the tests can run in any order.
 */
#include "gui/settings/ai_settings_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

// The three arguments replace top-level fields, while the status block keeps "gpt-6-sol" whatever
// model is passed. The saved choice is thus tested apart from the model named in the status text.
Json reply(bool can_edit, const std::string& provider = "openai", const std::string& model = "gpt-6-sol") {
    Json payload = Json::parse(R"({
        "providers": {"anthropic": "Anthropic Claude", "openai": "OpenAI"},
        "default_models": {"anthropic": ["claude-opus-4-5"], "openai": ["gpt-6-astra", "gpt-6-sol"]},
        "status": {"configured": true, "credential_source": "environment", "model": "gpt-6-sol"}
    })");
    payload["provider"] = provider;
    payload["model"] = model;
    payload["can_edit"] = can_edit;
    return payload;
}

// A model without a friendly label is shown by its id, and entries keep the reply's order. An
// unknown provider or an empty reply gives an empty list, not an error.
TEST(AiSettingsRules, ModelLabelsAndEntries) {
    EXPECT_EQ(model_label("gpt-6-astra"), "GPT-6 Astra — Maximum accuracy (higher cost)");
    EXPECT_EQ(model_label("gpt-6-sol"), "GPT-6 Sol — Balanced accuracy and cost");
    EXPECT_EQ(model_label("claude-opus-4-5"), "claude-opus-4-5");
    const std::vector<ModelEntry> openai = model_entries(reply(true), "openai");
    // An ASSERT, because the next check reads index 1 and must not run on a shorter list.
    ASSERT_EQ(openai.size(), 2u);
    EXPECT_EQ(openai[1], (ModelEntry{"GPT-6 Sol — Balanced accuracy and cost", "gpt-6-sol"}));
    EXPECT_TRUE(model_entries(reply(true), "mistral").empty());
    EXPECT_TRUE(model_entries(Json::object(), "openai").empty());
}

// The id is returned when the index is valid and the text still equals that entry's label.
// Otherwise the typed text wins, trimmed: "  gpt-6-nova " over entry 1 gives "gpt-6-nova". Another
// entry's label, or index 5 of two entries, comes back as plain text.
TEST(AiSettingsRules, SelectedModelReadsTheEntryOrTheTypedText) {
    const std::vector<ModelEntry> entries = model_entries(reply(true), "openai");
    const struct {
        int index;
        std::string edit;
        std::string model;
    } cases[] = {
        {1, "GPT-6 Sol — Balanced accuracy and cost", "gpt-6-sol"},
        {0, "GPT-6 Astra — Maximum accuracy (higher cost)", "gpt-6-astra"},
        {1, "  gpt-6-nova ", "gpt-6-nova"},      // typed over the selected entry
        {-1, "my-model", "my-model"},           // nothing selected
        {1, "GPT-6 Astra — Maximum accuracy (higher cost)", "GPT-6 Astra — Maximum accuracy (higher cost)"},
        {5, "GPT-6 Sol — Balanced accuracy and cost", "GPT-6 Sol — Balanced accuracy and cost"},
        {1, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(selected_model(entries, c.index, c.edit), c.model) << c.edit;
}

// A choice counts as saved when provider and model match the reply and the key is blank after
// trimming, so "   " is no new key. Testing needs an editable, saved choice. The next step is
// saving while an editable choice is unsaved and testing once it is saved; a client gets neither.
TEST(AiSettingsRules, SelectionRuleTable) {
    const struct {
        const char* name;
        Json payload;
        std::string provider;
        std::string model;
        std::string key;
        AiChoiceState state;  // editable, saved, test enabled, save next step, test next step
    } cases[] = {
        {"host, saved", reply(true), "openai", "gpt-6-sol", "", {true, true, true, false, true}},
        {"host, blank key", reply(true), "openai", "gpt-6-sol", "   ", {true, true, true, false, true}},
        {"host, new key", reply(true), "openai", "gpt-6-sol", "sk-new", {true, false, false, true, false}},
        {"host, other model", reply(true), "openai", "gpt-6-astra", "", {true, false, false, true, false}},
        {"host, other provider", reply(true), "anthropic", "gpt-6-sol", "", {true, false, false, true, false}},
        {"host, hand-typed saved model", reply(true, "openai", "gpt-6-custom"), "openai", "gpt-6-custom", "",
         {true, true, true, false, true}},
        {"client, saved", reply(false), "openai", "gpt-6-sol", "", {false, true, false, false, false}},
        {"client, unsaved", reply(false), "openai", "gpt-6-astra", "k", {false, false, false, false, false}},
        {"before the first reply", Json::object(), "anthropic", "", "", {false, false, false, false, false}},
        {"can_edit not a boolean", [] {
             // Text in place of a boolean counts as no permission, while the choice is still
             // recognised as saved.
             Json p = reply(true);
             p["can_edit"] = "yes";
             return p;
         }(), "openai", "gpt-6-sol", "", {false, true, false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_choice_state(c.payload, c.provider, c.model, c.key), c.state) << c.name;
}

// A reply without a provider means "anthropic", but an empty object means that no reply has come
// yet and gives no value.
TEST(AiSettingsRules, SavedProviderDefaultsToAnthropic) {
    Json payload = reply(true);
    payload.erase("provider");
    EXPECT_EQ(saved_provider(payload), "anthropic");
    EXPECT_TRUE(ai_choice_state(payload, "anthropic", "gpt-6-sol", "").saved);
    EXPECT_EQ(saved_provider(Json::object()), std::nullopt);
}

// The configured flag decides alone: switched off, the source and model still present in the reply
// are not shown.
TEST(AiSettingsRules, StatusText) {
    EXPECT_EQ(ai_status_text(reply(true)), (StatusText{"Configured — environment — gpt-6-sol", "Good"}));
    Json off = reply(true);
    off["status"]["configured"] = false;
    EXPECT_EQ(ai_status_text(off), (StatusText{"Not configured on this Ravlo Host", "Warning"}));
    EXPECT_EQ(ai_status_text(Json::object()), (StatusText{"Not configured on this Ravlo Host", "Warning"}));
}

// Units get thousands separators but calls do not. A single unpriced call replaces the cost with a
// notice, even though 0.5 was estimated. The value 0.00005 is stored slightly above the tie and so
// rounds up to £0.0001.
TEST(AiSettingsRules, UsageCards) {
    const struct {
        const char* name;
        Json usage;
        std::vector<std::string> cards;
    } cases[] = {
        {"priced", Json::parse(R"({"calls": 1234, "input_units": 1234567, "output_units": 999,
                                   "estimated_cost_gbp": 12.34565, "unpriced_calls": 0})"),
         {"1234", "1,234,567", "999", "£12.3456"}},  // stored just below the tie
        {"rounds as printf", Json::parse(R"({"calls": 1, "input_units": 0, "output_units": 0,
                                             "estimated_cost_gbp": 0.00005, "unpriced_calls": 0})"),
         {"1", "0", "0", "£0.0001"}},
        {"one unpriced call", Json::parse(R"({"calls": 2, "input_units": 1000, "output_units": 1000000,
                                              "estimated_cost_gbp": 0.5, "unpriced_calls": 1})"),
         {"2", "1,000", "1,000,000", "Incomplete — see provider billing"}},
        {"empty month", Json::object(), {"0", "0", "0", "£0.0000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_cards(c.usage), c.cards) << c.name;
}

// Time is cut to whole seconds and its offset dropped without conversion. Purpose turns
// underscores into spaces, whereas result keeps them and capitalises after each. A cost given as
// text is shown digit for digit, a number gets six decimals, and null or empty text becomes a
// dash. Missing counts read as 0.
TEST(AiSettingsRules, UsageRows) {
    const struct {
        const char* name;
        Json record;
        std::vector<std::string> row;
    } cases[] = {
        {"priced", Json::parse(R"({"occurred_at": "2026-12-01T09:15:30.123456+00:00", "provider": "anthropic",
                                   "model": "claude-opus-4-5", "purpose": "profile_extraction_test",
                                   "result": "success", "input_units": 12345, "output_units": 678,
                                   "estimated_cost": "0.062940"})"),
         {"2026-12-01 09:15:30", "anthropic", "claude-opus-4-5", "Profile Extraction Test", "Success", "12,345 / 678",
          "£0.062940"}},
        {"null cost", Json::parse(R"({"occurred_at": "2026-12-02T10:00:00+00:00", "provider": "openai",
                                      "model": "gpt-6-sol", "purpose": "shadow_bundle_analysis",
                                      "result": "rate_limited failed", "input_units": 1000000,
                                      "estimated_cost": null})"),
         {"2026-12-02 10:00:00", "openai", "gpt-6-sol", "Shadow Bundle Analysis", "Rate_Limited Failed",
          "1,000,000 / 0", "—"}},
        {"empty cost, missing counts", Json::parse(R"({"occurred_at": "2026-12-03T00:00:00", "purpose": "",
                                                       "result": "", "estimated_cost": ""})"),
         {"2026-12-03 00:00:00", "", "", "", "", "0 / 0", "—"}},
        {"cost as a number", Json::parse(R"({"occurred_at": "", "estimated_cost": 0.0000005})"),
         {"", "", "", "", "", "0 / 0", "£0.000000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_row(c.record), c.row) << c.name;
}

}  // namespace
}  // namespace ravlo::gui
