// The line reader of the text protocols, shared by every byte source that hands out one byte
// at a time (the socket's ring, the TLS channel's plaintext).
#pragma once

#include <winsock2.h>

#include "net/transfer_guard.h"

namespace upd {

// Value of GetByte when no byte could be had.
constexpr int kNoByte = 256;

// 0: a whole line (without "\n" and a "\r" right before it), 1: the buffer filled first (the
// rest comes with the next call), -1: no byte could be had (the partial line is lost).
// `source.GetByte(timeout)` gives 0..255 or kNoByte.
template <typename Source>
int ReadLineFrom(Source& source, char* buffer, int bufferSize, DWORD timeout) {
  if (buffer == nullptr || bufferSize <= 0) return -1;
  int stored = 0;
  bool sawLineFeed = false;
  // The time-out bounds the whole line, not each byte: a peer that sends a byte now and then
  // cannot hold a line open for ever. With the time spent, only bytes already held come.
  const Deadline deadline(::GetTickCount(), timeout);
  while (stored < bufferSize - 1) {
    int byte = source.GetByte(deadline.Left(::GetTickCount()));
    if (byte == kNoByte) return -1;
    if (byte == '\n') {
      if (stored > 0 && buffer[stored - 1] == '\r') --stored;
      sawLineFeed = true;
      break;
    }
    buffer[stored++] = static_cast<char>(byte);
  }
  buffer[stored] = '\0';
  return sawLineFeed ? 0 : 1;
}

}  // namespace upd
