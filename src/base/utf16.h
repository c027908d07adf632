#pragma once
// Conversions between UTF-8, the program's text form, and UTF-16, the form of every
// Windows wide-character call (paths, host names, command lines). Text that cannot be
// converted is never dropped: an unpaired surrogate or an invalid UTF-8 sequence
// becomes U+FFFD, so a strange process path still shows up as something readable.

#include <climits>
#include <cwchar>
#include <string>
#include <string_view>

namespace ostrel::base {

std::string utf8FromUtf16(std::u16string_view units);
// Invalid sequences are replaced one maximal invalid subpart at a time, as the
// Unicode standard recommends, so one bad byte costs one U+FFFD.
std::u16string utf16FromUtf8(std::string_view text);

#if WCHAR_MAX == 0xFFFF
// Where wchar_t holds UTF-16 (Windows), the same conversions without a cast at every
// call site.
std::string utf8FromWide(std::wstring_view units);
std::wstring wideFromUtf8(std::string_view text);
#endif

}  // namespace ostrel::base
