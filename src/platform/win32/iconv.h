// The POSIX iconv interface on Windows, over the system's code page
// conversions (MultiByteToWideChar / WideCharToMultiByte). Windows has no
// iconv of its own; this gives the code that converts names one interface on
// every system.
//
// Encodings are named "UTF-8" (or "UTF8"), "ACP" for the system's ANSI code
// page, and "CPnnn" or "nnn" for a Windows code page; single-byte and double-byte code pages are supported. Errors are
// reported as POSIX iconv does: (size_t)-1 with errno EILSEQ (an invalid or
// unconvertible character), EINVAL (a character cut off at the end of the
// input) or E2BIG (no room left in the output).
#ifndef QUARLEX_PLATFORM_WIN32_ICONV_H_
#define QUARLEX_PLATFORM_WIN32_ICONV_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* iconv_t;

iconv_t iconv_open(const char* tocode, const char* fromcode);
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf,
             size_t* outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUARLEX_PLATFORM_WIN32_ICONV_H_
