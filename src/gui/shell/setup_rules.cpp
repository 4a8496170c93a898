/*
 * Chooses the wizard's next page, checks the values typed on each page and words the closing
 * summary, all on plain values. A check returns nullopt to let the user go on, or the title and
 * text of the first rule broken, so the order of the tests decides which message appears. The
 * checks trim for their own tests and hand back no cleaned value; client_address gives the form to
 * save.
 */
#include "gui/shell/setup_rules.h"

#include "support/platform/system_info.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The default branch covers SUMMARY_PAGE and unknown ids; QWizard reads -1 as "no further page".
int setup_next_page(int current, bool client_role) {
    switch (current) {
    case ROLE_PAGE:
        return DETAILS_PAGE;
    case DETAILS_PAGE:
        return client_role ? SUMMARY_PAGE : CREDENTIALS_PAGE;
    case CREDENTIALS_PAGE:
        return TASK_PAGE;
    case TASK_PAGE:
        return SUMMARY_PAGE;
    default:
        return -1;
    }
}

bool has_http_scheme(std::string_view address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

std::string client_address(std::string_view typed) {
    std::string address = trim(typed);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

std::optional<SetupFailure> check_details(bool host_role, std::string_view archive_root, std::string_view address) {
    if (host_role) {
        if (trim(archive_root).empty()) return SetupFailure{"Archive root", "Choose the archive root folder."};
        return std::nullopt;
    }
    const std::string trimmed = trim(address);
    if (trimmed.empty()) return SetupFailure{"Host address", "Enter the Ravlo Host address."};
    if (!has_http_scheme(trimmed)) {
        return SetupFailure{"Host address", "Enter a complete address beginning with http:// or https://."};
    }
    return std::nullopt;
}

std::optional<SetupFailure> check_credentials(std::string_view username, std::string_view password,
                                              std::string_view confirmation) {
    if (trim(username).empty()) return SetupFailure{"Credentials", "Enter a username."};
    // Code points are counted, not bytes: four accented letters of two bytes each count as 4.
    // Blanks count too, since the password is not trimmed.
    if (code_point_length(password) < 8) return SetupFailure{"Credentials", "Password must be at least 8 characters."};
    if (password != confirmation) return SetupFailure{"Credentials", "Passwords do not match."};
    return std::nullopt;
}

std::optional<SetupFailure> check_task(bool task_ticked, bool unattended, std::string_view account,
                                       std::string_view password, std::string_view confirmation) {
    if (!task_ticked || !unattended) return std::nullopt;
    // The account is trimmed for this test but the password is not, so a password made of blanks
    // counts as entered.
    if (trim(account).empty() || password.empty()) {
        return SetupFailure{"Scheduled Processing", "Enter the Windows account and password."};
    }
    if (password != confirmation) return SetupFailure{"Scheduled Processing", "Windows passwords do not match."};
    return std::nullopt;
}

std::optional<SetupFailure> check_client_finish(std::string_view typed_address) {
    if (!has_http_scheme(client_address(typed_address))) {
        return SetupFailure{"Host address", "Enter a complete http:// or https:// address."};
    }
    return std::nullopt;
}

std::string default_windows_account() {
    const std::string domain = trim(user_domain());
    const std::string user = trim(user_name());
    return domain.empty() ? user : domain + "\\" + user;
}

QString host_summary(const HostSummary& summary) {
    QString task;
    // The start time and the account are used under a ticked task alone, so they may stay empty
    // otherwise.
    if (summary.task_ticked) {
        task = QStringLiteral("Daily at ") + summary.start_time + QStringLiteral(" - ") +
               (summary.unattended ? QStringLiteral("unattended as ") + q(summary.windows_account)
                                   : QStringLiteral("while this Windows user is signed in"));
    } else {
        task = QStringLiteral("Not created during setup");
    }
    return QStringLiteral("Installation: Host\n") + QStringLiteral("Archive: ") + q(trim(summary.archive_root)) +
           QStringLiteral("\nNAS status: ") +
           (summary.archive_reachable ? QStringLiteral("Connected (read-only status)")
                                      : QStringLiteral("Not currently reachable")) +
           QStringLiteral("\nScheduled task: ") + task +
           QStringLiteral("\n\nRavlo will create its local database and a disabled task. The task cannot process "
                          "documents until a Processing Profile is approved and activated.");
}

QString client_summary(std::string_view address) {
    return QStringLiteral("Installation: Connected Client\nHost: ") + q(trim(address)) +
           QStringLiteral("\n\nThe connection will be checked at Login.");
}

}  // namespace ravlo::gui
