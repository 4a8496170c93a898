// The Settings page and its tabs against the in-process host, the fake AI provider and the
// emulated Task Scheduler, with every dialog answered by the script.
#include "gui/settings/settings_page.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "engine/ai/credentials.h"
#include "engine/store/database_accounts.h"
#include "engine/store/database_runs.h"
#include "fixtures/env_guard.h"
#include "gui/settings/ai_settings_page.h"
#include "gui/settings/audit_trail_page.h"
#include "gui/settings/task_page.h"
#include "gui/settings/update_settings_page.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/task_control.h"
#include "host/task_scheduler_emulation.h"
#include "support/platform/credential_vault.h"

namespace ravlo::gui {
namespace {

using test::GuiTestHost;
using test::ScriptedInteraction;

std::string setting_of(const Database& database, const std::string& key) {
    const SettingsMap settings = get_settings(database);
    const auto it = settings.find(key);
    return it == settings.end() ? "<absent>" : it->second;
}

std::size_t audit_count(const Database& database, const std::string& action) {
    std::size_t count = 0;
    for (const AuditEvent& event : list_audit_events(database, {}, {}, {}, AUDIT_LIST_MAXIMUM))
        if (event.action == action) ++count;
    return count;
}

QStringList row_texts(const QTableWidget* table, int row) {
    QStringList cells;
    for (int column = 0; column < table->columnCount(); ++column)
        cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return cells;
}

bool next_step(const QPushButton* button) { return button->property("nextStep").toBool(); }

class SettingsPageTest : public testing::Test {
protected:
    void SetUp() override {
        set_settings(host.database(), SettingsMap{{"ai_provider", "anthropic"}, {"ai_model", "claude-opus-4-5"}});
    }
    AISettingsPage* loaded_ai_page() {
        page.refresh();  // the page is not shown: run_busy runs at once
        return page.ai_page();
    }

    GuiTestHost host;
    ScriptedInteraction dialogs;
    SettingsPage page{host.context()};
};

// ---- Settings page --------------------------------------------------------------------

TEST_F(SettingsPageTest, TabsInOrderAndSelectTab) {
    QTabWidget* tabs = page.tabs();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), "AI Provider");
    EXPECT_EQ(tabs->tabText(1), "Updates");
    EXPECT_EQ(tabs->tabText(2), "Scheduled Task");
    EXPECT_EQ(tabs->tabText(3), "Audit Trail");
    page.select_tab("Scheduled Task");
    EXPECT_EQ(tabs->currentIndex(), 2);
    page.select_tab("No such tab");
    EXPECT_EQ(tabs->currentIndex(), 0);
}

TEST_F(SettingsPageTest, OnlyTheShownTabLoadsAndTheAuditTabReloadsOnEverySelection) {
    page.select_tab("Updates");
    page.refresh();  // Updates loads nothing here
    EXPECT_TRUE(page.ai_page()->payload().empty());
    EXPECT_EQ(page.audit_page()->summary_label()->text(), QString::fromUtf8("Events: —"));

    page.select_tab("Audit Trail");
    const std::size_t first = page.audit_page()->items().size();
    EXPECT_EQ(page.audit_page()->summary_label()->text(), "Events shown: " + QString::number(first));
    host.client().save_ai_settings("anthropic", "claude-opus-4-5", test::TEST_HOST_PASSWORD);
    page.select_tab("Updates");
    page.select_tab("Audit Trail");  // within 30 s, still loaded again
    EXPECT_EQ(page.audit_page()->items().size(), first + 1);
    EXPECT_TRUE(page.ai_page()->payload().empty());  // the AI tab was never shown

    page.select_tab("AI Provider");
    EXPECT_FALSE(page.ai_page()->payload().empty());
}

// ---- AI Provider tab ------------------------------------------------------------------

TEST_F(SettingsPageTest, AiTabShowsTheHostsSettingsAndUsage) {
    record_ai_usage(host.database(), std::nullopt, std::nullopt,
                    Json{{"provider", "anthropic"}, {"model", "claude-opus-4-5"}, {"purpose", "profile_extraction_test"},
                         {"result", "success"}, {"input_units", 1234567}, {"output_units", 2000},
                         {"estimated_cost", "4.977468"}},
                    "ravlo-estimate-2026-08-17");
    AISettingsPage* ai = loaded_ai_page();
    EXPECT_EQ(ai->provider_list()->currentData().toString(), "anthropic");
    EXPECT_EQ(ai->chosen_model(), "claude-opus-4-5");
    EXPECT_TRUE(ai->status_label()->text().startsWith(QString::fromUtf8("Configured — ")));
    EXPECT_EQ(ai->status_label()->objectName(), "Good");
    EXPECT_TRUE(ai->save_button()->isEnabled());
    EXPECT_TRUE(ai->test_button()->isEnabled());
    EXPECT_TRUE(next_step(ai->test_button()));
    EXPECT_FALSE(next_step(ai->save_button()));
    EXPECT_TRUE(ai->host_notice()->isHidden());

    EXPECT_EQ(ai->usage_card(0)->text(), "1");
    EXPECT_EQ(ai->usage_card(1)->text(), "1,234,567");
    EXPECT_EQ(ai->usage_card(2)->text(), "2,000");
    EXPECT_EQ(ai->usage_card(3)->text(), QString::fromUtf8("£4.9775"));
    ASSERT_EQ(ai->usage_table()->rowCount(), 1);
    const QStringList row = row_texts(ai->usage_table(), 0);
    EXPECT_EQ(row.mid(1), (QStringList{"anthropic", "claude-opus-4-5", "Profile Extraction Test", "Success",
                                       "1,234,567 / 2,000", QString::fromUtf8("£4.977468")}));
    EXPECT_EQ(row[0].size(), 19);
    EXPECT_EQ(row[0][10], ' ');
}

TEST_F(SettingsPageTest, AnUnpricedCallMakesTheCostIncomplete) {
    record_ai_usage(host.database(), std::nullopt, std::nullopt,
                    Json{{"provider", "openai"}, {"model", "gpt-6-sol"}, {"purpose", "shadow_bundle_analysis"},
                         {"result", "success"}, {"input_units", 10}, {"output_units", 5}},
                    "ravlo-estimate-2026-08-17");
    AISettingsPage* ai = loaded_ai_page();
    EXPECT_EQ(ai->usage_card(3)->text(), QString::fromUtf8("Incomplete — see provider billing"));
    EXPECT_EQ(row_texts(ai->usage_table(), 0).last(), QString::fromUtf8("—"));
    EXPECT_TRUE(ai->cost_notice()->text().contains("OpenAI"));
}

TEST_F(SettingsPageTest, TypingAKeyOrAModelMakesTheChoiceUnsaved) {
    AISettingsPage* ai = loaded_ai_page();
    ai->key_field()->setText("sk-new");
    EXPECT_FALSE(ai->test_button()->isEnabled());
    EXPECT_TRUE(next_step(ai->save_button()));
    EXPECT_EQ(ai->status_label()->text(), "Save these settings before testing the connection.");
    ai->key_field()->clear();
    EXPECT_TRUE(ai->test_button()->isEnabled());
    EXPECT_TRUE(ai->status_label()->text().startsWith(QString::fromUtf8("Configured — ")));

    ai->model_list()->setEditText("claude-hand-typed");
    EXPECT_EQ(ai->chosen_model(), "claude-hand-typed");
    EXPECT_FALSE(ai->test_button()->isEnabled());
}

TEST_F(SettingsPageTest, SwitchingProviderAndBackRestoresTheSavedModel) {
    AISettingsPage* ai = loaded_ai_page();
    ai->key_field()->setText("sk-typed");
    const int openai = ai->provider_list()->findData("openai");
    ASSERT_GE(openai, 0);
    ai->provider_list()->setCurrentIndex(openai);
    EXPECT_TRUE(ai->key_field()->text().isEmpty());
    EXPECT_EQ(ai->model_list()->itemData(0).toString(), "gpt-6-astra");
    EXPECT_EQ(ai->model_list()->itemText(0), QString::fromUtf8("GPT-6 Astra — Maximum accuracy (higher cost)"));
    EXPECT_FALSE(ai->test_button()->isEnabled());
    ai->key_field()->setText("sk-typed");
    ai->provider_list()->setCurrentIndex(ai->provider_list()->findData("anthropic"));
    EXPECT_TRUE(ai->key_field()->text().isEmpty());
    EXPECT_EQ(ai->chosen_model(), "claude-opus-4-5");
    EXPECT_TRUE(ai->test_button()->isEnabled());
}

TEST_F(SettingsPageTest, SaveAHandTypedModelThenItCountsAsSaved) {
    AISettingsPage* ai = loaded_ai_page();
    ai->model_list()->setEditText("  claude-hand-typed ");
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    ai->save_settings();
    EXPECT_EQ(dialogs.last().title, "AI Settings Saved");
    EXPECT_EQ(dialogs.last().text, "Provider settings were saved. The API key was not retained by this screen.");
    EXPECT_EQ(setting_of(host.database(), "ai_model"), "claude-hand-typed");
    // Reloaded: the saved model is not in the list, so it stands in the edit text.
    EXPECT_EQ(ai->model_list()->currentText(), "claude-hand-typed");
    EXPECT_TRUE(ai->test_button()->isEnabled());
}

TEST_F(SettingsPageTest, CancelledOrEmptyPasswordsSendNothing) {
    AISettingsPage* ai = loaded_ai_page();
    ai->model_list()->setEditText("claude-other");
    const std::size_t before = audit_count(host.database(), "Save AI Provider Settings");
    dialogs.answer_cancel();
    ai->save_settings();
    dialogs.answer_password("");
    ai->save_settings();
    dialogs.answer_yes();
    dialogs.answer_cancel();
    ai->remove_stored_key();
    dialogs.answer_no();
    ai->remove_stored_key();
    EXPECT_EQ(setting_of(host.database(), "ai_model"), "claude-opus-4-5");
    EXPECT_EQ(audit_count(host.database(), "Save AI Provider Settings"), before);
    EXPECT_TRUE(dialogs.of_kind("warn").empty());
}

TEST_F(SettingsPageTest, SaveFailuresShowTheHostsText) {
    AISettingsPage* ai = loaded_ai_page();
    dialogs.answer_password("wrong password");
    ai->save_settings();
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "AI Settings", "Password incorrect", {}}));

    // Off Windows the key store refuses to store, with its own text.
    ai->key_field()->setText("sk-ant-new");
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    ai->save_settings();
    EXPECT_EQ(dialogs.last(),
              (test::RecordedDialog{"warn", "AI Settings", "Windows Credential Manager is unavailable", {}}));
    EXPECT_EQ(ai->key_field()->text(), "sk-ant-new");  // kept for another try
}

TEST_F(SettingsPageTest, RemovingTheKeyChangesNothingElse) {
    set_credential_vault(make_memory_vault());
    store_api_key("openai", "sk-openai-stored");
    AISettingsPage* ai = loaded_ai_page();
    ai->provider_list()->setCurrentIndex(ai->provider_list()->findData("openai"));  // not saved
    dialogs.answer_yes();
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    ai->remove_stored_key();
    set_credential_vault(nullptr);
    const std::vector<test::RecordedDialog> asked = dialogs.of_kind("ask");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Remove Stored API Key");
    EXPECT_TRUE(asked[0].text.startsWith("Remove the "));
    EXPECT_TRUE(asked[0].text.endsWith(" credential from Windows Credential Manager?"));
    EXPECT_TRUE(dialogs.of_kind("warn").empty());
    EXPECT_EQ(setting_of(host.database(), "ai_provider"), "anthropic");
    EXPECT_EQ(setting_of(host.database(), "ai_model"), "claude-opus-4-5");
    EXPECT_EQ(ai->provider_list()->currentData().toString(), "anthropic");  // reloaded
}

TEST_F(SettingsPageTest, ConnectionTestAgainstTheFakeProvider) {
    AISettingsPage* ai = loaded_ai_page();
    host.ai().push_anthropic_models({"claude-opus-4-5"});
    ai->test_connection();
    ASSERT_FALSE(dialogs.dialogs().empty());
    EXPECT_EQ(dialogs.last().kind, "inform");
    EXPECT_EQ(dialogs.last().title, "AI Connection");
    EXPECT_FALSE(dialogs.last().text.isEmpty());

    host.ai().push_anthropic_error(401, "invalid x-api-key");
    ai->test_connection();
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "AI Connection");
    EXPECT_TRUE(dialogs.last().text.contains("invalid x-api-key")) << dialogs.last().text.toStdString();
}

TEST(SettingsPageClient, AnotherComputerCannotEdit) {
    test::GuiTestHostOptions options;
    options.host.server.peer_address = [](const std::string&) { return std::string("192.168.1.20"); };
    GuiTestHost host(options);
    ScriptedInteraction dialogs;
    host.config().mode = "client";
    SettingsPage page(host.context());
    page.refresh();
    AISettingsPage* ai = page.ai_page();
    EXPECT_FALSE(ai->payload().empty());
    for (QWidget* control : {static_cast<QWidget*>(ai->provider_list()), static_cast<QWidget*>(ai->model_list()),
                             static_cast<QWidget*>(ai->key_field()), static_cast<QWidget*>(ai->save_button()),
                             static_cast<QWidget*>(ai->test_button()), static_cast<QWidget*>(ai->remove_button())})
        EXPECT_FALSE(control->isEnabled());
    EXPECT_FALSE(ai->host_notice()->isHidden());
    ai->key_field()->setText("sk");  // typed anyway: never highlighted
    EXPECT_FALSE(next_step(ai->save_button()));
    // The task tab of a client has no management row.
    EXPECT_TRUE(page.task_page()->management_row()->isHidden());
}

// ---- Audit Trail tab ------------------------------------------------------------------

TEST_F(SettingsPageTest, AuditTrailShowsRealEventsFiltered) {
    HostClient& client = host.client();
    client.save_ai_settings("anthropic", "claude-opus-4-5", test::TEST_HOST_PASSWORD);
    try {
        client.save_ai_settings("anthropic", "claude-opus-4-5", "wrong");
    } catch (const HostError&) {
    }
    try {
        client.test_ai_connection();  // the fake provider has nothing scripted: fails, audited
    } catch (const HostError&) {
    }
    AuditTrailPage* audit = page.audit_page();
    page.select_tab("Audit Trail");
    const int all = audit->event_table()->rowCount();
    EXPECT_GE(all, 2);

    audit->category_list()->setCurrentText("ai_settings");
    audit->refresh();
    ASSERT_EQ(audit->event_table()->rowCount(), 2);
    EXPECT_EQ(audit->summary_label()->text(), "Events shown: 2");
    EXPECT_EQ(row_texts(audit->event_table(), 0)[2], "Test AI Provider Connection");  // newest first
    EXPECT_EQ(row_texts(audit->event_table(), 0)[4], QString::fromStdString(test::TEST_HOST_USERNAME));
    EXPECT_EQ(row_texts(audit->event_table(), 0)[5], QString::fromUtf8("—"));
    // The first row is selected and shows its details.
    const QString details = audit->details_box()->toPlainText();
    EXPECT_TRUE(details.startsWith("Event #")) << details.toStdString();
    EXPECT_TRUE(details.contains("Action: Test AI Provider Connection"));
    EXPECT_TRUE(details.contains("Workstation: Not recorded"));
    EXPECT_TRUE(details.contains("\n\n{\n  \"error\": ")) << details.toStdString();

    audit->result_list()->setCurrentText("success");
    audit->refresh();
    ASSERT_EQ(audit->event_table()->rowCount(), 1);
    EXPECT_EQ(row_texts(audit->event_table(), 0)[2], "Save AI Provider Settings");
    audit->event_table()->selectRow(0);
    // The details as stored, member order included, indented by 2.
    const std::vector<AuditEvent> saves = list_audit_events(host.database(), {}, "ai_settings", "success");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(audit->details_box()->toPlainText().endsWith(
        "\n\n" + QString::fromStdString(json_text(saves[0].details, JsonStyle::Indented, false))));
    EXPECT_TRUE(audit->details_box()->toPlainText().contains("\n  \"provider\": \"anthropic\""));

    audit->category_list()->setCurrentIndex(0);
    audit->result_list()->setCurrentIndex(0);
    audit->search_field()->setText("nothing matches this");
    audit->refresh();
    EXPECT_EQ(audit->event_table()->rowCount(), 0);
    EXPECT_EQ(audit->summary_label()->text(), "Events shown: 0");
    EXPECT_TRUE(audit->details_box()->toPlainText().isEmpty());
}

// ---- Scheduled Task tab ---------------------------------------------------------------

class TaskTabTest : public testing::Test {
protected:
    void SetUp() override {
        username.set("alice");
        set_script_runner(scheduler);
        host.host().make_archive();
    }
    void TearDown() override { set_script_runner(nullptr); }

    test::EnvGuard username{"USERNAME"};
    GuiTestHost host;
    std::shared_ptr<EmulatedTaskScheduler> scheduler =
        std::make_shared<EmulatedTaskScheduler>(host.data_folder() / "task_scheduler.json");
    ScriptedInteraction dialogs;
    TaskPage tab{host.client(), true, host.config().host_url};
};

TEST_F(TaskTabTest, PrepareEnableAndDisableChangeTheEmulatedTask) {
    EXPECT_EQ(tab.status_label(0)->text(), QString::fromUtf8("State: —"));
    EXPECT_TRUE(tab.configure_button()->isEnabled());
    EXPECT_FALSE(tab.run_now_button()->isEnabled());

    dialogs.answer_choice("Run while this Windows user is signed in");
    dialogs.answer_text(" 02:30 ");
    dialogs.answer_yes();
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    tab.configure_task();
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"inform", "Scheduled Task", "The disabled Ravlo task is prepared.", {}}));
    const auto prepared = scheduler->task(RAVLO_TASK_NAME);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->enabled);
    EXPECT_EQ(setting_of(host.database(), "ravlo_schedule_time"), "02:30");
    // The status was loaded again after the action.
    EXPECT_NE(tab.status_label(0)->text(), QString::fromUtf8("State: —"));
    EXPECT_EQ(tab.enable_button()->text(), "Enable Task");

    set_settings(host.database(), SettingsMap{{"cutover_state", "live"}});
    tab.refresh();
    EXPECT_TRUE(tab.run_now_button()->isEnabled());
    EXPECT_FALSE(tab.configure_button()->isEnabled());
    EXPECT_TRUE(tab.deactivate_button()->isEnabled());

    tab.toggle_enabled();  // no question
    EXPECT_EQ(dialogs.last().text, "The Ravlo task is enabled.");
    EXPECT_TRUE(scheduler->task(RAVLO_TASK_NAME)->enabled);
    EXPECT_EQ(tab.enable_button()->text(), "Disable Task");
    tab.toggle_enabled();
    EXPECT_EQ(dialogs.last().text, "The Ravlo task is disabled.");
    EXPECT_FALSE(scheduler->task(RAVLO_TASK_NAME)->enabled);
}

TEST_F(TaskTabTest, EveryCancelSendsNothing) {
    const auto attempt = [&](const std::function<void()>& script) {
        script();
        tab.configure_task();
        EXPECT_EQ(dialogs.pending_answers(), 0u);
    };
    attempt([&] { dialogs.answer_cancel(); });
    attempt([&] { dialogs.answer_choice("Run while this Windows user is signed in"); dialogs.answer_cancel(); });
    attempt([&] { dialogs.answer_choice("Run while this Windows user is signed in"); dialogs.answer_text("  "); });
    attempt([&] {
        dialogs.answer_choice("Run unattended, even when nobody is signed in");
        dialogs.answer_text("01:00");
        dialogs.answer_text(" ");
    });
    attempt([&] {
        dialogs.answer_choice("Run unattended, even when nobody is signed in");
        dialogs.answer_text("01:00");
        dialogs.answer_text("OFFICE\\scanner");
        dialogs.answer_password("");
    });
    attempt([&] {
        dialogs.answer_choice("Run while this Windows user is signed in");
        dialogs.answer_text("01:00");
        dialogs.answer_no();
    });
    attempt([&] {
        dialogs.answer_choice("Run while this Windows user is signed in");
        dialogs.answer_text("01:00");
        dialogs.answer_yes();
        dialogs.answer_password("");
    });
    EXPECT_TRUE(scheduler->task_names().empty());
    EXPECT_EQ(audit_count(host.database(), "Prepare Disabled Ravlo Task"), 0u);
    EXPECT_EQ(audit_count(host.database(), "Production Task Control"), 0u);
    EXPECT_TRUE(dialogs.of_kind("warn").empty());
    EXPECT_TRUE(dialogs.of_kind("inform").empty());
}

TEST_F(TaskTabTest, HostRefusalsAreWarnings) {
    dialogs.answer_choice("Run unattended, even when nobody is signed in");
    dialogs.answer_text("25:00");
    dialogs.answer_text("OFFICE\\scanner");
    dialogs.answer_password("windows secret");
    dialogs.answer_yes();
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    tab.configure_task();
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Scheduled Task");
    EXPECT_EQ(dialogs.last().text, "Enter the task time as HH:MM, for example 01:00.");
    EXPECT_TRUE(scheduler->task_names().empty());

    dialogs.answer_yes();
    tab.run_now();  // not live
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().text, "Ravlo production cutover is not active");
}

}  // namespace
}  // namespace ravlo::gui
