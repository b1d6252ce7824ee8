// Windows only: files and text checked through the wide Win32 functions on
// extended-length paths, independently of the file services under test.
// Paths are UTF-8 with '\' separators, as in the program.
#ifndef QUARLEX_TESTKIT_WIN32_FILES_H_
#define QUARLEX_TESTKIT_WIN32_FILES_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace quarlex::testkit {

// `text` in `code_page` (UTF-8 unless told) as UTF-16, and back to UTF-8,
// by the system's conversions: what does not convert becomes the default
// character (U+FFFD for UTF-8).
std::wstring Wide(const std::string& text, UINT code_page = CP_UTF8);
std::string Utf8(const std::wstring& wide);

// An absolute UTF-8 path as the system's own extended-length wide path.
std::wstring Sys(const std::string& path);

// The whole file, or "<unreadable>" when it cannot be opened.
std::string ReadWhole(const std::string& path);
// Creates or truncates the file and writes `content`; throws
// std::runtime_error when that fails.
void WriteWhole(const std::string& path, std::string_view content);

// Removes `path` (a wide extended-length path) and everything below it, at
// any depth and length, read-only files included.
void RemoveTree(const std::wstring& path);

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_WIN32_FILES_H_
