#pragma once
// The argument text of a Windows program (one string, as a scheduled task's action keeps
// it) and the argument list it stands for, by the rules Windows programs use to split
// their command line: blanks and tabs separate arguments outside double quotes; 2n
// backslashes before a double quote give n backslashes and the quote opens or closes a
// quoted part; 2n+1 give n backslashes and a literal quote; a doubled quote inside a
// quoted part is a literal quote; other backslashes are literal.
#include <string>
#include <string_view>
#include <vector>

namespace ravlo {

// One argument in double quotes, escaped so that splitting gives it back unchanged. A
// text without double quotes and without a trailing backslash is simply quoted.
std::string quote_windows_argument(std::string_view argument);

std::vector<std::string> split_windows_arguments(std::string_view text);

}  // namespace ravlo
