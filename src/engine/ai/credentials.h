#pragma once
// The AI key store: one generic credential per AI provider in the credential vault of the
// host computer, with the process environment as the fallback source. Keys are never
// logged, shown or put into an error text.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ravlo {

inline constexpr const char* TARGET_PREFIX = "Ravlo/AI";
inline constexpr const char* CREDENTIAL_COMMENT = "Ravlo AI provider credential";
inline constexpr const char* CREDENTIAL_USER_NAME = "Ravlo Host";

inline constexpr const char* SOURCE_CREDENTIAL_MANAGER = "Windows Credential Manager";
inline constexpr const char* SOURCE_ENVIRONMENT = "Windows environment";
inline constexpr const char* SOURCE_NOT_CONFIGURED = "Not configured";

class CredentialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Ravlo/AI/" followed by the provider key trimmed and in lower case.
std::string credential_target(std::string_view provider);

// The key as UTF-16LE bytes without a terminating zero, and back (bad units become U+FFFD).
std::string encode_utf16le(std::string_view utf8);
std::string decode_utf16le(std::string_view bytes);

// The stored key, or "" (no vault, no credential, or a blob of size 0). Not trimmed.
std::string read_windows_credential(std::string_view provider);
// Stores the trimmed key; CredentialError "Windows Credential Manager is unavailable",
// "Enter an API key" or "Windows could not store the credential (<code>)".
void store_windows_credential(std::string_view provider, std::string_view api_key);
// True when a credential was deleted.
bool delete_windows_credential(std::string_view provider);

// (key, source label): the stored credential, else the provider's environment variable
// (ANTHROPIC_API_KEY, OPENAI_API_KEY) trimmed, else ("", "Not configured").
std::pair<std::string, std::string> load_api_key(std::string_view provider);
void store_api_key(std::string_view provider, std::string_view api_key);
bool delete_api_key(std::string_view provider);

}  // namespace ravlo
