/*
 * Finds, stores and deletes the API keys, with one vault entry for each provider. Reading tries
 * the vault first and then an environment variable, and returns the key with a label of its
 * source. Reading, storing and deleting all build the entry name through credential_target, so
 * different spellings of a provider reach the same entry. Key text is encoded to UTF-16LE on the
 * way into the vault and decoded on the way out, so the two conversions must stay each other's
 * inverse.
 */
#include "engine/ai/credentials.h"

#include <fmt/format.h>

#include "support/platform/credential_vault.h"
#include "support/platform/system_info.h"
#include "support/text.h"

namespace ravlo {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string provider_key(std::string_view provider) { return to_lower(trim(provider)); }

// Null for any other provider, which makes load_api_key skip the environment.
const char* fallback_variable(const std::string& key) {
    if (key == "anthropic") return "ANTHROPIC_API_KEY";
    if (key == "openai") return "OPENAI_API_KEY";
    return nullptr;
}

// Low byte first: the unit 0x0041 becomes the bytes 41 00.
void put_unit(std::string& out, char16_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::string credential_target(std::string_view provider) {
    return std::string(TARGET_PREFIX) + "/" + provider_key(provider);
}

std::string encode_utf16le(std::string_view utf8) {
    std::string out;
    for (char32_t c : to_u32(utf8)) {
        if (c >= 0x10000) {
            // Code points above 0xFFFF need two units. For U+1F600 the remainder is 0xF600; its
            // upper bits give 0xD83D and its lower ten bits give 0xDE00.
            c -= 0x10000;
            put_unit(out, static_cast<char16_t>(0xD800 + (c >> 10)));
            put_unit(out, static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            put_unit(out, static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string decode_utf16le(std::string_view bytes) {
    std::u32string text;
    const std::size_t units = bytes.size() / 2;
    auto unit_at = [&](std::size_t i) {
        // The casts to unsigned char matter: where char is signed, a low byte of 0x80 or more
        // would be sign-extended and overwrite the high byte.
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        char16_t unit = unit_at(i);
        // A high half counts only with a low half after it; the bound on i + 1 keeps the
        // look-ahead inside the blob.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            char16_t next = unit_at(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                text.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A half without its partner has no valid UTF-8 form, so it is replaced, and the unit
        // after it is still read on its own.
        text.push_back(unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT : static_cast<char32_t>(unit));
    }
    // The division above dropped an odd last byte. The bytes 41 00 42 therefore decode to "A"
    // followed by U+FFFD.
    if (bytes.size() % 2 != 0) text.push_back(REPLACEMENT);
    return to_utf8(text);
}

std::string read_windows_credential(std::string_view provider) {
    CredentialVault& vault = credential_vault();
    if (!vault.available()) return {};
    auto credential = vault.read(credential_target(provider));
    if (!credential || credential->blob.empty()) return {};
    return decode_utf16le(credential->blob);
}

void store_windows_credential(std::string_view provider, std::string_view api_key) {
    CredentialVault& vault = credential_vault();
    if (!vault.available()) throw CredentialError("Windows Credential Manager is unavailable");
    // Trimmed before the check, so blanks alone are refused and a pasted line break is not stored.
    const std::string key = trim(api_key);
    if (key.empty()) throw CredentialError("Enter an API key");
    GenericCredential credential;
    credential.target_name = credential_target(provider);
    credential.comment = CREDENTIAL_COMMENT;
    credential.user_name = CREDENTIAL_USER_NAME;
    credential.blob = encode_utf16le(key);
    credential.type = 1;
    credential.persistence = 2;
    // Zero means success; any other code goes into the error text, without the key.
    if (unsigned long code = vault.write(credential); code != 0) {
        throw CredentialError(fmt::format("Windows could not store the credential ({})", code));
    }
}

bool delete_windows_credential(std::string_view provider) {
    CredentialVault& vault = credential_vault();
    if (!vault.available()) return false;
    return vault.remove(credential_target(provider));
}

std::pair<std::string, std::string> load_api_key(std::string_view provider) {
    // A stored key wins over the environment, even when both are set.
    if (std::string stored = read_windows_credential(provider); !stored.empty()) {
        return {stored, SOURCE_CREDENTIAL_MANAGER};
    }
    if (const char* variable = fallback_variable(provider_key(provider))) {
        if (auto value = environment_value(variable)) {
            // A variable holding just blanks counts as not configured.
            if (std::string key = trim(*value); !key.empty()) return {key, SOURCE_ENVIRONMENT};
        }
    }
    return {"", SOURCE_NOT_CONFIGURED};
}

void store_api_key(std::string_view provider, std::string_view api_key) {
    store_windows_credential(provider, api_key);
}

bool delete_api_key(std::string_view provider) { return delete_windows_credential(provider); }

}  // namespace ravlo
