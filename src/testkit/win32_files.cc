/*
 * Reads, writes and deletes files by direct Win32 calls. ReadWhole and WriteWhole take UTF-8 paths
 * and pass them through Sys, while RemoveTree expects a path that is already wide and prefixed.
 */
#include "testkit/win32_files.h"

#include <stdexcept>

#include "platform/utf16.h"

namespace quarlex::testkit {

std::wstring Wide(const std::string& text, UINT code_page) {
  return *Utf16FromCodePage(code_page, text, Invalid::kReplace);
}

std::string Utf8(const std::wstring& wide) { return Utf8FromUtf16Replacing(wide); }

// The prefix lifts the MAX_PATH limit and turns off path normalisation, so '/' and ".." would not
// be interpreted.
std::wstring Sys(const std::string& path) { return L"\\\\?\\" + Wide(path); }

std::string ReadWhole(const std::string& path) {
  // Sharing for reading only means that a file some handle still has open for writing counts as
  // unreadable.
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with zero bytes, so the count ends the loop.
  while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    content.append(chunk, got);
  }
  CloseHandle(h);
  return content;
}

void WriteWhole(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(Sys(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create " + path + ": error " +
                             std::to_string(GetLastError()));
  }
  DWORD written = 0;
  // The count is compared with the uncast size, so content too long for a DWORD is reported as a
  // failure.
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
      // Following these two would lead back into this directory or up to its parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  // Works only on an empty directory, hence after the children and after the search handle is
  // closed.
  RemoveDirectoryW(path.c_str());
}

}  // namespace quarlex::testkit
