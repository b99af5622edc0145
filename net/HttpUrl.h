// Address, Base64 and date helpers of the HTTP client: plain functions on strings, without
// sockets.
#pragma once

#include <cstddef>
#include <string>

namespace kapo {

// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;

// Splits an address into scheme, user, password, host, port and path (all six cleared
// first). Understands "scheme://user:pass@host:port/path", "host/path", "host:port",
// "/path", "http:..." and "mailto:user@host". The authority ends at the first "/", "?" or
// "#"; the path keeps what follows, query and fragment included. "://" marks a scheme only
// after a scheme's name. User and password are percent-decoded; the port is not validated.
void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path);
// The %XX escapes of S decoded; a "%" without two hex digits stays as it is.
std::string PercentDecode(const std::string& S);
// The request target for a path as ParseURL returns it: without its fragment, "/" before a
// bare query or for nothing, and every byte a request line may not carry (blanks, controls,
// bytes above 127, a "%" that starts no escape) percent-encoded; "." and ".." segments of the
// path are taken out.
std::string RequestTargetOf(const std::string& Path);
// "/a/./b/../c" to "/a/c": "." and ".." segments taken out, never climbing above the root.
std::string RemoveDotSegments(std::string Path);
// Ref resolved against the absolute address Base ("scheme://authority/path?query") the way
// a browser does: absolute, "//host/path", "/path", "path", "../path", "?query" and "#frag"
// references, dot segments removed. The result has no fragment.
std::string ResolveReference(const std::string& Base, const std::string& Ref);
// What a proxy setting names: "[scheme://][user:password@]host[:port][/]", the scheme "http"
// (or any other) for an HTTP proxy, "socks5", "socks4a" or "socks4" for a SOCKS server. User and
// password are percent-decoded, so either may hold ":" or "@" written as %3A or %40.
struct TProxyAddress {
    std::string Host, Port;  // Port is "" when the text names none
    std::string SocksLevel;  // "5", "4A" or "4"; "" for an HTTP proxy
    std::string User, Password;
};
TProxyAddress ParseProxyAddress(const std::string& Text);
// The proxy setting as it may be read out: the password of "user:password@host" replaced by
// one "*" per character, everything else as written.
std::string HideProxyPassword(const std::string& Text);
// A letter, then letters, digits, "+", "-" or ".": what may stand before "://" or ":".
bool IsSchemeName(const std::string& s);
// The port a scheme's addresses use when they name none: "443" for https, else "80".
std::string DefaultPort(const std::string& Scheme);
// A CR or LF would end a request line early and start one of the sender's choosing.
bool HasLineBreakOrNul(const std::string& s);
// Position (from 1) of the last occurrence of Sub in S; 0 when there is none or Sub is empty.
std::size_t LastPos(const std::string& Sub, const std::string& S);
// Standard padded Base64 of the bytes of S, without line breaks.
std::string EncodeBase64(const std::string& S);
// "Wed, 09 Jan 2002 05:04:03": the date and time of DT as they are, without a zone.
// Raises EConvertError for a date outside the years 1 to 9999.
std::string HttpDateText(TDateTime DT);
// Replaces what follows the last "." of Name with Ext, or appends "." + Ext.
void ReplaceExt(std::string& Name, const std::string& Ext);

}  // namespace kapo
