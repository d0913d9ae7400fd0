#pragma once

#include <string>
#include <string_view>

// Windows only: the system speaks UTF-16, the program UTF-8.
namespace platform {

// Throws platform::Error naming `what` when `text` is not UTF-8.
std::wstring WideFromUtf8(std::string_view text, const std::string& what);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace platform
