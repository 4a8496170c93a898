// GET /api/v1/health, POST /api/v1/auth/login and POST /api/v1/auth/logout.
#include "engine/store/database_accounts.h"
#include "engine/config/version.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "host/routing.h"
#include "support/platform/system_info.h"
#include "support/text.h"

namespace ravlo {

namespace {

constexpr std::size_t SIGN_IN_WORKSTATION_CHARACTERS = 100;

HttpServerResponse health(RavloRequestHandler& handler) {
    Json reply = Json::object();
    reply["status"] = "ok";
    reply["version"] = APP_VERSION;
    reply["schema_version"] = DATABASE_SCHEMA_VERSION;
    reply["configured"] = has_user(handler.server().database);
    reply["host_name"] = computer_name();
    return handler.send(200, reply);
}

HttpServerResponse login(RavloRequestHandler& handler) {
    const Json body = handler.json_body_or_invalid();
    const std::string username = member_text(body, "username");
    const std::string password = member_text(body, "password");
    const Database& database = handler.server().database;
    const auto session = authenticate(database, username, password);
    const std::string workstation = cut_code_points(member_text(body, "workstation"), SIGN_IN_WORKSTATION_CHARACTERS);
    const std::string windows_username =
        cut_code_points(member_text(body, "windows_username"), SIGN_IN_WORKSTATION_CHARACTERS);
    if (!session) {
        audit(database, "login", "Sign in", "failed", username, windows_username, workstation);
        return handler.send_error(401, "Incorrect username or password");
    }
    audit(database, "login", "Sign in", "success", session->second, windows_username, workstation);
    Json reply = Json::object();
    reply["token"] = session->first;
    reply["username"] = session->second;
    return handler.send(200, reply);
}

HttpServerResponse logout(RavloRequestHandler& handler) {
    const auto token = handler.token();
    const auto username = handler.username();
    if (!token || !username) return handler.send_error(401, AUTHENTICATION_REQUIRED);
    const Database& database = handler.server().database;
    revoke_session(database, *token);
    audit(database, "login", "Log out", "success", *username);
    Json reply = Json::object();
    reply["status"] = "signed out";
    return handler.send(200, reply);
}

}  // namespace

void register_session_routes(RouteTable& table) {
    table.add("GET", "/api/v1/health", health, no_session());
    table.add("POST", "/api/v1/auth/logout", logout);
    table.add("POST", "/api/v1/auth/login", login, no_session());
}

}  // namespace ravlo
