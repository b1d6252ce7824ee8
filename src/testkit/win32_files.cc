#include "testkit/win32_files.h"

#include <stdexcept>

namespace quarlex::testkit {

std::wstring Wide(const std::string& text, UINT code_page) {
  const int n = MultiByteToWideChar(code_page, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                      text.data(), n, nullptr, nullptr);
  return text;
}

std::wstring Sys(const std::string& path) { return L"\\\\?\\" + Wide(path); }

std::string ReadWhole(const std::string& path) {
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    content.append(chunk, got);
  }
  CloseHandle(h);
  return content;
}

void WriteWhole(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create " + path + ": error " +
                             std::to_string(GetLastError()));
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()),
                            &written, nullptr) &&
                  written == content.size();
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace quarlex::testkit
