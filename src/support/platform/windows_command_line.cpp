/*
 * Turns an argument into the quoted text of a command line and turns such a text back into a list
 * of arguments. Both directions hang on one point: a run of backslashes is special only when a
 * double quote follows it, so each looks at the whole run before writing it out.
 */
#include "support/platform/windows_command_line.h"

namespace ravlo {

std::string quote_windows_argument(std::string_view argument) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three: two that read back as one, and one that
            // makes the quote literal.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out.push_back(c);
        backslashes = 0;
    }
    // Backslashes before the closing quote are doubled, so the quote still closes.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::vector<std::string> split_windows_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument) arguments.push_back(std::move(current));
            current.clear();
            in_argument = false;
            ++i;
            continue;
        }
        // Set by quotes too, so a lone pair of quotes yields an empty argument rather than none.
        in_argument = true;
        if (c == '\\') {
            std::size_t run = 0;
            while (i + run < text.size() && text[i + run] == '\\') ++run;
            if (i + run < text.size() && text[i + run] == '"') {
                current.append(run / 2, '\\');
                // A run of three gives one backslash and a literal quote; a run of two gives one
                // and leaves the quote to toggle.
                if (run % 2 == 1) {
                    current.push_back('"');
                    i += run + 1;
                } else {
                    i += run;  // the quote is read next, as an opening or closing quote
                }
            } else {
                current.append(run, '\\');
                i += run;
            }
            continue;
        }
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current.push_back('"');
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (in_argument) arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace ravlo
