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

// Counted in code points, not bytes. The same limit cuts the workstation, the Windows user name
// and the name of a failed sign-in before they reach the audit.
constexpr std::size_t SIGN_IN_WORKSTATION_CHARACTERS = 100;

// Registered without a session, so a client can call it before anyone has signed in. The
// configured flag asks the store on each call whether a user exists.
HttpServerResponse health(RavloRequestHandler& handler) {
    Json reply = Json::object();
    reply["status"] = "ok";
    reply["version"] = APP_VERSION;
    reply["schema_version"] = DATABASE_SCHEMA_VERSION;
    reply["configured"] = has_user(handler.server().database);
    reply["host_name"] = computer_name();
    return handler.send(200, reply);
}

// Ends the attempt that the back-off let run, however the sign-in ends.
class SignInAttempt {
public:
    // Create it only after begin has let the peer in, because its destructor always calls finish.
    // After a refusal that would take away the running count of another attempt from the same
    // peer.
    SignInAttempt(RavloHTTPServer& server, std::string peer) : server_(server), peer_(std::move(peer)) {}
    // Runs on each return and also when reading the body or the store throws. Without it the peer
    // would keep a running attempt and be refused from then on, since the throttle does not forget
    // a peer that still runs something.
    ~SignInAttempt() { server_.sign_in_throttle.finish(peer_, outcome_, server_.monotonic_now()); }
    SignInAttempt(const SignInAttempt&) = delete;
    SignInAttempt& operator=(const SignInAttempt&) = delete;
    void set(SignInThrottle::Outcome outcome) { outcome_ = outcome; }

private:
    RavloHTTPServer& server_;
    std::string peer_;
    // Stands until the password check has given a result, so a malformed body or a store error
    // frees the slot without counting as a failure.
    SignInThrottle::Outcome outcome_ = SignInThrottle::Outcome::NotCounted;
};

HttpServerResponse login(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    // The back-off is checked before the body is read: a refused attempt costs nothing.
    const std::string peer = server.peer_address(handler.request());
    // An empty result means the attempt now counts as running, so the guard object has to follow
    // at once. A value is the wait in whole seconds, at least one.
    if (const auto wait = server.sign_in_throttle.begin(peer, server.monotonic_now())) {
        HttpServerResponse refused = handler.send_error(
            429, "Too many failed sign-ins. Try again in " + std::to_string(wait->count()) +
                     (wait->count() == 1 ? " second." : " seconds."));
        // The same number as in the text, for clients that read the header instead of the message.
        refused.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        return refused;
    }
    SignInAttempt attempt(server, peer);

    const Json& body = handler.json_body_or_invalid();
    const std::string username = member_text(body, "username");
    const std::string password = member_text(body, "password");
    const Database& database = server.database;
    const auto session = authenticate(database, username, password);
    const std::string workstation = cut_code_points(member_text(body, "workstation"), SIGN_IN_WORKSTATION_CHARACTERS);
    const std::string windows_username =
        cut_code_points(member_text(body, "windows_username"), SIGN_IN_WORKSTATION_CHARACTERS);
    if (!session) {
        // Set before the audit, so the failure still counts when writing the audit throws.
        attempt.set(SignInThrottle::Outcome::Failed);
        // The name as given, cut like the other sign-in values it is audited with.
        audit(database, "login", "Sign in", "failed", cut_code_points(username, SIGN_IN_WORKSTATION_CHARACTERS),
              windows_username, workstation);
        return handler.send_error(401, "Incorrect username or password");
    }
    attempt.set(SignInThrottle::Outcome::Succeeded);
    // Audits and returns the name that the session carries rather than the one typed in the
    // request.
    audit(database, "login", "Sign in", "success", session->second, windows_username, workstation);
    Json reply = Json::object();
    reply["token"] = session->first;
    reply["username"] = session->second;
    return handler.send(200, reply);
}

HttpServerResponse logout(RavloRequestHandler& handler) {
    const auto token = handler.token();
    const auto username = handler.username();
    // The dispatcher has already asked for a session on this route. The test here keeps the two
    // optionals from being read while empty, should the route ever be registered differently.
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
