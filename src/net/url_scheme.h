// Download addresses: the scheme that picks the transfer client, and the addresses and local
// targets of a run, joined byte for byte from the launcher's texts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace upd {

enum UrlScheme : int {
  kSchemeNone = 0,
  kSchemeHttp = 1,
  kSchemeFtp = 2,
  kSchemeFile = 3,
  kSchemeHttps = 4,  // served by the HTTP client, through TLS
};

// The descriptor files of a run, fetched from serverUrl (+ subfolder) into downloadFolder.
constexpr const char kServerDescriptionName[] = "update2.ini";
constexpr const char kIndexName[] = "index.dat";
constexpr const char kIncrementName[] = "increment.txt";

// The scheme of an address, after lower-casing and skipping leading white space; null
// counts as empty. The address itself is not changed.
int SchemeOf(const char* address);

// The address as it may appear in a log: a password in "scheme://user:password@host/" is
// left out ("scheme://user@host/").
std::string WithoutPassword(std::string_view address);

// Joins the parts (null counts as empty) into `out` as they are, with no separator added.
// False, with `out` empty, when the result does not fit (at most capacity - 1 bytes).
bool JoinAddress(char* out, std::size_t capacity, std::initializer_list<const char*> parts);
template <std::size_t N>
bool JoinAddress(char (&out)[N], std::initializer_list<const char*> parts) {
  return JoinAddress(out, N, parts);
}

// The scheme and authority of an address ("http://host:port"), lower-cased, leading white
// space skipped: what names one server for the run. Empty without "://".
std::string ServerOf(const char* address);

}  // namespace upd
