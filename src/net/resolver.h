// Host-name lookup for the transfer clients: dotted-decimal text is taken as it is; a name is
// looked up, after flushing the system's resolver cache, on a thread of its own so that a
// lookup that does not answer is abandoned after the caller's time-out or at its stop.
#pragma once

#include <winsock2.h>

namespace upd {

// Bound on a host-name lookup when the caller gives none.
constexpr DWORD kDefaultResolveTimeout = 30000;

// IPv4 address in network order, or INADDR_NONE (also when `cancel`, an event, is signalled
// first).
unsigned long ResolveHost(const char* host, DWORD timeout = kDefaultResolveTimeout,
                          HANDLE cancel = nullptr);

// Test seam: the name lookup ResolveHost runs on its thread (gethostbyname by default).
using LookupFn = unsigned long (*)(const char* host);
void SetLookupForTest(LookupFn lookup);

}  // namespace upd
