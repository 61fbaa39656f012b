// The text of a Windows or Winsock error code, for log lines that say why something failed.
#pragma once

#include <string>

namespace upd {

// "error N: <the system's text>" (the system's text in the ANSI code page, without its line
// break); "error N" alone when the system has no text for it. Works for GetLastError() and
// WSAGetLastError() codes alike.
std::string SystemErrorText(unsigned long code);

// SystemErrorText(GetLastError()), read before anything else can change the thread's last error.
std::string LastSystemErrorText();

}  // namespace upd
