#pragma once
// The setup wizard's rules without widgets: page order, the checks made when leaving a
// page, the client address and the System Check text.
#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace ravlo::gui {

enum SetupPageId { ROLE_PAGE = 0, DETAILS_PAGE, CREDENTIALS_PAGE, TASK_PAGE, SUMMARY_PAGE };

// The page after `current` (-1 after System Check): a client goes from Host or Connection
// straight to System Check.
int setup_next_page(int current, bool client_role);

struct SetupFailure {
    QString title;
    QString text;
    bool operator==(const SetupFailure&) const = default;
};

bool has_http_scheme(std::string_view address);  // begins with http:// or https://
// The address as saved: surrounding blanks and every trailing slash removed.
std::string client_address(std::string_view typed);

std::optional<SetupFailure> check_details(bool host_role, std::string_view archive_root, std::string_view address);
std::optional<SetupFailure> check_credentials(std::string_view username, std::string_view password,
                                              std::string_view confirmation);
std::optional<SetupFailure> check_task(bool task_ticked, bool unattended, std::string_view account,
                                       std::string_view password, std::string_view confirmation);
// Finish in the client role: the address after its trailing slashes are removed.
std::optional<SetupFailure> check_client_finish(std::string_view typed_address);

// USERDOMAIN\USERNAME of the platform layer, or only the user name when the domain is blank.
std::string default_windows_account();

struct HostSummary {
    std::string archive_root;
    bool archive_reachable = false;
    bool task_ticked = false;
    QString start_time;  // "HH:mm"
    bool unattended = false;
    std::string windows_account;
};
QString host_summary(const HostSummary& summary);
QString client_summary(std::string_view address);

}  // namespace ravlo::gui
