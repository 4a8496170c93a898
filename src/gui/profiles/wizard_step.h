#pragma once
// One step page of the Processing Profile Wizard and what the wizard offers its steps.
//
// How a step plugs into the wizard (profile_wizard.h)
// 1. Derive the page from WizardStep and build it from the WizardServices the wizard hands
//    every step (the shared HostClient, the host role and the wizard's callbacks: saving
//    centrally, gathering the validated draft, leading to Settings).
// 2. load_step fills the page from the whole draft; the wizard calls it when it opens and after
//    a template switch, never otherwise.
// 3. gather_step writes the page's part of the draft into the given draft (and nothing else);
//    it throws InputError with the text the wizard shows when the page holds something that
//    cannot be taken. Loading a draft and gathering it again without an edit must give the
//    same draft back: the wizard compares drafts to know whether a person has typed anything
//    (before a template switch and before closing).
// 4. enter_step runs before the page is shown, with the draft as the other steps hold it at
//    that moment (for step 6: step 4's fields and step 2's folders; for step 7: step 5's
//    examples; for step 8: the whole gathered draft). It may throw InputError to stay away.
// 5. finish_step runs once when the wizard closes, however it was closed.
// 6. Put the page into make_step in profile_wizard.cpp at its step number.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "engine/profiles/processing_profiles.h"

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

struct WizardServices {
    HostClient& client;
    bool is_host = true;
    // The profile id, saving centrally first when the profile does not exist yet; nullopt when
    // that save failed (the wizard has shown why).
    std::function<std::optional<std::int64_t>()> ensure_profile_for_samples;
    // The whole draft gathered and validated; throws InputError with the message.
    std::function<ProcessingProfileDraft()> collect_all;
    // Saves centrally as a new version; its id, or nullopt when the save failed.
    std::function<std::optional<std::int64_t>()> ensure_version_for_test;
    std::function<std::optional<std::int64_t>()> ensure_version_for_activation;
    // Closes the wizard and shows the main window's Settings page.
    std::function<void()> open_ai_settings;
};

class WizardStep : public QWidget {
    Q_OBJECT
public:
    explicit WizardStep(QWidget* parent = nullptr) : QWidget(parent) {}

    virtual void load_step(const ProcessingProfileDraft& draft) = 0;
    virtual void gather_step(ProcessingProfileDraft& draft) = 0;
    virtual void enter_step(const ProcessingProfileDraft& current) { (void)current; }
    // Step 5 only: the fields changed on step 4 (its field chooser follows them).
    virtual void fields_changed(const std::vector<FieldRule>& fields) { (void)fields; }
    virtual void finish_step() {}
};

}  // namespace ravlo::gui
