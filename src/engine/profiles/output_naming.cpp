/*
 * Turns the values read from one Set into folder names, a file name and the paths to write to.
 * build_output_preview drives the rest: it adds Year and Month through sample_values, lets
 * choose_customer settle the customer folder, puts that name back among the values and then
 * renders the three patterns with render_template. The template functions share scan_tokens, so a
 * pattern splits into tokens the same way in each of them. Customers are compared along one chain:
 * normalise_customer, then customer_match_key, then the distinctive words. The functions share
 * constant tables and no changing state.
 */
#include "engine/profiles/output_naming.h"

#include <algorithm>
#include <array>
#include <set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/profiles/date_values.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/similarity.h"
#include "support/text.h"

namespace ravlo {

namespace {

// The words are compared after normalise_customer has folded case and turned punctuation into
// blanks, so an entry has to be a single lower-case word; "Ltd." or "co ltd" in this list would
// match nothing.
const std::array<std::string_view, 10> LEGAL_CUSTOMER_WORDS = {
    "co", "inc", "llp", "ltd", "plc", "corp", "company", "limited", "corporation", "incorporated"};

bool is_legal_word(std::string_view word) {
    return std::find(LEGAL_CUSTOMER_WORDS.begin(), LEGAL_CUSTOMER_WORDS.end(), word) != LEGAL_CUSTOMER_WORDS.end();
}

// Fabrication words stay in the match key but carry no weight as distinctive words, so two names
// that share nothing but "fabrications" are not called similar on its account.
bool is_generic_word(std::string_view word) {
    return is_legal_word(word) || word == "fabrication" || word == "fabrications";
}

bool is_invalid_windows(char32_t c) {
    switch (c) {
        case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
            return true;
        default:
            // Control characters count as invalid too, tab and line break among them, so cleaning
            // a value read across two lines joins the lines without a blank.
            return c < 0x20;
    }
}

bool is_reserved_windows(std::string_view upper) {
    static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
    // COM1 to COM9 and LPT1 to LPT9 are reserved; COM0 fails the digit range and COM10 the length
    // test, so both pass as ordinary names.
    if (upper.size() == 4 && (upper.substr(0, 3) == "COM" || upper.substr(0, 3) == "LPT")) {
        return upper[3] >= '1' && upper[3] <= '9';
    }
    return false;
}

// Combining marks belong to the word they follow. Without them an accent that has no composed form
// would cut a word in two at normalise_customer.
bool is_word_character(char32_t c) {
    if (is_letter_or_digit(c)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Brings composed and decomposed spellings of the same accent to one byte sequence. If ICU cannot
// supply or run the normaliser the text comes back unchanged, so matching goes on with the
// spelling it was given.
std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString normalised = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalised.toUTF8String(out);
    return out;
}

std::vector<std::string> words_of(std::string_view normalised) {
    std::vector<std::string> words;
    for (auto& word : split(normalised, " ")) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

std::vector<std::string> distinctive_customer_tokens(std::string_view name) {
    std::vector<std::string> tokens;
    for (auto& word : words_of(customer_match_key(name))) {
        // Length is counted in code points, so accented letters do not make a short word look
        // longer. "A B Smith Ltd" leaves just "smith": two words are too short and the legal word
        // is already gone.
        if (code_point_length(word) >= 3 && !is_generic_word(word)) tokens.push_back(word);
    }
    return tokens;
}

double ratio(std::string_view placed, std::string_view existing) { return similarity_ratio(placed, existing); }

std::string value_or_empty(const PreviewValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The first value present of the given keys (absent keys fall through, empty values do not).
std::string first_present(const PreviewValues& values, const char* key, const char* fallback_key) {
    if (auto it = values.find(key); it != values.end()) return it->second;
    return value_or_empty(values, fallback_key);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_absolute_windows(std::string_view text) {
    // A drive letter counts as absolute when a separator follows the colon: "C:\x" and "C:/x" do,
    // "C:x" does not. The colon of the last form is left to safe_segment.
    bool drive_and_root = text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                          text[1] == ':' && is_separator(text[2]);
    bool unc = text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
    return drive_and_root || unc;
}

// Both separators split, and empty segments are dropped, so "a//b/" gives "a" and "b" and a single
// leading separator disappears.
std::vector<std::string> split_path_segments(std::string_view text) {
    std::vector<std::string> segments;
    std::string current;
    for (char c : text) {
        if (is_separator(c)) {
            if (!current.empty()) segments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) segments.push_back(current);
    return segments;
}

// Lower-cases ASCII letters by hand, independent of the locale, so "INV-1.PDF" counts as having
// its extension and is not given a second one.
bool ends_with_pdf(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return tail == ".pdf";
}

// Walks the tokens of a template: calls literal(text) and token(raw name) in order.
template <class Literal, class Token>
void scan_tokens(std::string_view text, Literal&& literal, Token&& token) {
    std::size_t pos = 0;
    std::size_t literal_start = 0;
    while (pos < text.size()) {
        if (text[pos] == '{') {
            std::size_t end = pos + 1;
            while (end < text.size() && text[end] != '{' && text[end] != '}') ++end;
            // A token needs a closing brace and at least one character inside, so "{}" and an
            // unclosed "{" remain literal text.
            if (end < text.size() && text[end] == '}' && end > pos + 1) {
                literal(text.substr(literal_start, pos - literal_start));
                token(text.substr(pos + 1, end - pos - 1));
                pos = end + 1;
                literal_start = pos;
                continue;
            }
        }
        // After a brace that opens no token the scan moves on by one character, so a later brace
        // still gets its chance: "{a{b}" yields the literal "{a" and then the token "b".
        ++pos;
    }
    literal(text.substr(literal_start));
}

}  // namespace

std::vector<std::string> template_tokens(std::string_view template_text) {
    std::vector<std::string> names;
    scan_tokens(template_text, [](std::string_view) {}, [&](std::string_view raw) { names.push_back(trim(raw)); });
    return names;
}

std::string replace_template_tokens(std::string_view template_text,
                                    const std::function<std::string(std::string_view raw_name)>& replace) {
    std::string text;
    scan_tokens(
        template_text, [&](std::string_view literal) { text += literal; },
        [&](std::string_view raw) { text += replace(raw); });
    return text;
}

void to_json(nlohmann::ordered_json& json, const OutputPreview& preview) {
    json = nlohmann::ordered_json{{"customer_name", preview.customer_name},
                                  {"folder", preview.folder},
                                  {"filename", preview.filename},
                                  {"supplementary_folder", preview.supplementary_folder},
                                  {"destination", preview.destination},
                                  {"supplementary_destination", preview.supplementary_destination},
                                  {"customer_result", preview.customer_result},
                                  {"collision", preview.collision},
                                  {"warnings", preview.warnings}};
}

// The two JSON types differ in how they keep their members, so the ordered form is built first and
// reread from its text; the list of members is thus kept in one place.
void to_json(nlohmann::json& json, const OutputPreview& preview) {
    nlohmann::ordered_json ordered;
    to_json(ordered, preview);
    json = nlohmann::json::parse(ordered.dump());
}

// Anything but an object gives an empty map, which later shows up as missing tokens rather than as
// an error.
PreviewValues preview_values_from_json(const nlohmann::ordered_json& values) {
    PreviewValues result;
    if (!values.is_object()) return result;
    for (auto it = values.begin(); it != values.end(); ++it) result[it.key()] = as_text(it.value());
    return result;
}

// Folds case before composing, so that both sides of a comparison go through the same steps in the
// same order. "Smith & Sons Ltd." becomes "smith sons ltd".
std::string normalise_customer(std::string_view customer_name) {
    std::u32string folded = to_u32(nfc(casefold(customer_name)));
    std::u32string out;
    bool pending_blank = false;
    for (char32_t c : folded) {
        if (is_word_character(c)) {
            // The blank is written when the next word character arrives, not when the gap is seen.
            // That makes one blank of a run and leaves none at the start or end.
            if (pending_blank && !out.empty()) out.push_back(U' ');
            pending_blank = false;
            out.push_back(c);
        } else {
            pending_blank = true;
        }
    }
    return to_utf8(out);
}

// "Smith & Sons Ltd." and "SMITH SONS LIMITED" both give "smith sons". A name made of legal words
// alone, such as "Company Ltd", gives an empty key.
std::string customer_match_key(std::string_view customer_name) {
    std::vector<std::string> kept;
    for (auto& word : words_of(normalise_customer(customer_name))) {
        if (!is_legal_word(word)) kept.push_back(word);
    }
    return join(kept, " ");
}

// One similar pair is enough, whatever the position of the words. If either name has no
// distinctive word the answer is false.
bool meaningful_customer_similarity(std::string_view name, std::string_view existing) {
    auto mine = distinctive_customer_tokens(name);
    auto theirs = distinctive_customer_tokens(existing);
    for (const auto& a : mine) {
        for (const auto& b : theirs) {
            if (ratio(a, b) >= CUSTOMER_WORD_RATIO) return true;
        }
    }
    return false;
}

std::vector<std::string> customer_folder_names(const std::filesystem::path& archive_folder) {
    std::vector<std::string> names;
    if (archive_folder.empty()) return names;
    std::error_code ec;
    std::filesystem::directory_iterator it(archive_folder, ec);
    if (ec) return names;
    // A listing that fails part way keeps the names read so far. An entry whose kind cannot be
    // read is left out rather than ending the listing.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_error;
        if (it->is_directory(kind_error)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tries the strongest evidence first: alias, then a folder with an equal key, then a merely
// similar folder. The first two return the known name; the similar case keeps the name as read,
// because a person has to decide.
std::pair<std::string, std::string> choose_customer(std::string_view customer_name,
                                                    const std::vector<std::string>& existing_customers,
                                                    const OutputRules& rules) {
    std::string name(customer_name);
    if (!rules.match_existing_customer) return {name, CUSTOMER_MATCHING_DISABLED};
    std::string key = customer_match_key(name);
    if (!key.empty()) {
        const std::string* alias_target = nullptr;
        for (const auto& [alias, target] : rules.customer_aliases) {
            // The loop does not stop at a hit, so when several aliases share a key the last one in
            // the map's order wins. The folder loop below works the same way.
            if (customer_match_key(alias) == key) alias_target = &target;
        }
        if (alias_target) return {*alias_target, MATCHED_CUSTOMER_ALIAS};

        const std::string* folder_match = nullptr;
        for (const auto& folder : existing_customers) {
            if (customer_match_key(folder) == key) folder_match = &folder;
        }
        if (folder_match) return {*folder_match, MATCHED_EXISTING_CUSTOMER};

        for (const auto& folder : existing_customers) {
            std::string folder_key = customer_match_key(folder);
            if (folder_key.empty()) continue;
            // Both tests must pass. Whole keys can look alike through common wording, so at least
            // one distinctive word must be similar as well before the Set is held back.
            if (ratio(key, folder_key) >= CUSTOMER_KEY_RATIO && meaningful_customer_similarity(name, folder)) {
                return {name, SIMILAR_CUSTOMER_ATTENTION};
            }
        }
    }
    // Names with an empty key arrive here too, since they skipped the comparisons above.
    if (rules.new_customer_action == "attention") return {name, NEW_CUSTOMER_ATTENTION};
    return {name, NEW_CUSTOMER_CREATE};
}

// Removes the invalid characters first, then trims, because removal can expose blanks or dots at
// the end. "Acme: Ltd. " becomes "Acme Ltd". With clean off, an invalid character throws instead,
// but trimming and the reserved-name prefix still apply.
std::string safe_segment(std::string_view segment, bool clean) {
    std::u32string text = to_u32(segment);
    bool has_invalid = std::any_of(text.begin(), text.end(), is_invalid_windows);
    if (has_invalid && !clean) throw InputError(INVALID_WINDOWS_CHARACTERS);
    if (has_invalid) text.erase(std::remove_if(text.begin(), text.end(), is_invalid_windows), text.end());
    std::string result = trim(to_utf8(text));
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
    if (result.empty()) result = "_missing_";
    // Windows reserves a device name whatever extension follows it, so the part before the first
    // dot is tested: "nul.pdf" becomes "_nul.pdf".
    std::string stem = result.substr(0, result.find('.'));
    if (is_reserved_windows(to_upper(stem))) result = "_" + result;
    return result;
}

PreviewValues sample_values(const PreviewValues& values) {
    PreviewValues result = values;
    std::string date_text = first_present(values, "Invoice Date", "invoice_date");
    if (auto date = parse_document_date(date_text)) {
        char year[8];
        std::snprintf(year, sizeof year, "%04d", date->year);
        // emplace leaves an existing entry alone, so values supplied by the caller win. It also
        // makes a second call harmless, which matters because build_output_preview and
        // render_template both call this function.
        result.emplace("Year", year);
        result.emplace("Month", english_month_name(date->month));
    }
    return result;
}

RenderedTemplate render_template(std::string_view template_text, const PreviewValues& values, bool is_path,
                                 bool clean) {
    PreviewValues sampled = sample_values(values);
    RenderedTemplate rendered;
    std::string text;
    scan_tokens(
        trim(template_text), [&](std::string_view literal) { text.append(literal); },
        [&](std::string_view raw) {
            std::string name = trim(raw);
            auto it = sampled.find(name);
            if (it == sampled.end() || it->second.empty()) {
                if (std::find(rendered.missing.begin(), rendered.missing.end(), name) == rendered.missing.end()) {
                    rendered.missing.push_back(name);
                }
                text += "[" + name + " missing]";
            } else {
                // The value is cleaned before it joins the text, while its separators can still be
                // told from the template's own. "A/B" becomes "AB" and cannot add a folder level.
                text += safe_segment(it->second, clean);
            }
        });
    if (is_path) {
        auto segments = split_path_segments(text);
        // Tested before the segments are cleaned: safe_segment would strip the dots from ".." and
        // turn it into "_missing_", and the template would pass instead of being refused.
        if (is_absolute_windows(text) || std::find(segments.begin(), segments.end(), "..") != segments.end()) {
            throw InputError(TEMPLATE_OUTSIDE_ARCHIVE);
        }
        for (auto& segment : segments) segment = safe_segment(segment, clean);
        rendered.text = join(segments, "\\");
    } else {
        rendered.text = safe_segment(text, clean);
        // Added after cleaning, so a pattern that ends in a dot does not give two: "Report."
        // becomes "Report.pdf". An empty pattern gives "_missing_.pdf".
        if (!ends_with_pdf(rendered.text)) rendered.text += ".pdf";
    }
    return rendered;
}

OutputPreview build_output_preview(std::string_view archive_folder, const OutputRules& rules,
                                   const PreviewValues& values, const std::vector<std::string>& existing_customers,
                                   bool check_collision) {
    PreviewValues sampled = sample_values(values);
    std::string read_name = first_present(sampled, "Customer Name", "customer_name");
    auto [customer, result] = choose_customer(read_name, existing_customers, rules);
    // The chosen name goes in under both the label and the key, so a pattern using either one
    // lands in the matched folder. With a folder "Acme Ltd" on file, a Set read as "ACME LIMITED"
    // is filed under "Acme Ltd".
    sampled["Customer Name"] = customer;
    sampled["customer_name"] = customer;

    bool clean = rules.remove_invalid_windows_characters;
    RenderedTemplate folder = render_template(rules.folder_pattern, sampled, true, clean);
    RenderedTemplate filename = render_template(rules.filename_pattern, sampled, false, clean);
    RenderedTemplate supplementary = render_template(rules.supplementary_folder_pattern, sampled, true, clean);

    OutputPreview preview;
    preview.customer_name = customer;
    preview.folder = folder.text;
    preview.filename = filename.text;
    preview.supplementary_folder = supplementary.text;
    std::filesystem::path folder_path = join_native(std::filesystem::path(std::string(archive_folder)), folder.text);
    std::filesystem::path destination = folder_path / filename.text;
    preview.destination = destination.string();
    preview.supplementary_destination = join_native(folder_path, supplementary.text).string();
    preview.customer_result = result;
    preview.collision = check_collision && path_exists(destination);

    std::vector<std::string> missing;
    for (const auto* part : {&folder, &filename, &supplementary}) {
        for (const auto& name : part->missing) {
            if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
        }
    }
    for (const auto& name : missing) preview.warnings.push_back("Missing example value: " + name);
    // The result texts double as the signal here: the two outcomes that hold a Set back contain
    // the word "Attention". Rewording those constants without it would drop the warning.
    if (result.find("Attention") != std::string::npos) preview.warnings.push_back(result);
    if (preview.collision) {
        if (rules.collision_action == "unique_suffix") {
            preview.destination = unique_path(destination).string();
            preview.warnings.push_back("Destination exists - a unique suffix would be added; no overwrite");
        } else {
            preview.warnings.push_back("Destination already exists - send to Attention; no overwrite");
        }
    }
    return preview;
}

}  // namespace ravlo
