// Address splitting, Base64, the conditional-request date and extension replacement.
#include <gtest/gtest.h>

#include <cmath>

#include "net/HttpProt.h"

using namespace kapo;

namespace {

struct UrlRow {
    const char* Url;
    const char* Proto;
    const char* User;
    const char* Pass;
    const char* Host;
    const char* Port;
    const char* Path;
};

void PrintTo(const UrlRow& r, std::ostream* os) { *os << '"' << r.Url << '"'; }

class ParseUrlRows : public ::testing::TestWithParam<UrlRow> {};

TEST_P(ParseUrlRows, SplitsIntoItsSixParts)
{
    const UrlRow& r = GetParam();
    // Outputs hold stale values first: every part must be cleared.
    std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path = "x";
    ParseURL(r.Url, proto, user, pass, host, port, path);
    EXPECT_EQ(proto, r.Proto);
    EXPECT_EQ(user, r.User);
    EXPECT_EQ(pass, r.Pass);
    EXPECT_EQ(host, r.Host);
    EXPECT_EQ(port, r.Port);
    EXPECT_EQ(path, r.Path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseUrlRows,
    ::testing::Values(
        UrlRow{"http://u@h:81/p/f?q=1", "http", "u", "", "h", "81", "/p/f?q=1"},
        UrlRow{"h/waves/list.txt", "", "", "", "h", "", "/waves/list.txt"},
        UrlRow{"h:8080", "", "", "", "h", "8080", ""},
        UrlRow{"/p/f", "http", "", "", "", "", "/p/f"},
        UrlRow{"mailto:u@h", "mailto", "u", "", "h", "", ""},
        UrlRow{"u@h", "", "u", "", "h", "", ""},
        UrlRow{"", "", "", "", "", "", ""},
        // the last "@" separates the user information from the host
        UrlRow{"http://a@b@h/x", "http", "a@b", "", "h", "", "/x"},
        // only the first ":" of the user information separates user and password
        UrlRow{"http://u:p:q@h/x", "http", "u", "p:q", "h", "", "/x"},
        UrlRow{"http://u:pw@h:81", "http", "u", "pw", "h", "81", ""},
        // "://" inside the query of an address without a scheme names no scheme
        UrlRow{"h/a?r=ftp://x", "", "", "", "h", "", "/a?r=ftp://x"},
        // the authority ends at "?" and "#": an "@" or ":" after them is not the host's
        UrlRow{"http://h:81?u=a@example.com", "http", "", "", "h", "81", "?u=a@example.com"},
        UrlRow{"http://127.0.0.1/p?u=a@example.com", "http", "", "", "127.0.0.1", "", "/p?u=a@example.com"},
        UrlRow{"http://h#x@y:1", "http", "", "", "h", "", "#x@y:1"},
        // user and password are percent-decoded
        UrlRow{"http://a%40b:p%3Aw%2@h/x", "http", "a@b", "p:w%2", "h", "", "/x"},
        // "//host": the host is not recognised
        UrlRow{"//h/x", "http", "", "", "", "", "/h/x"},
        UrlRow{"/", "http", "", "", "", "", ""},
        UrlRow{"HTTP:/x/y", "http", "", "", "", "", "/x/y"},
        UrlRow{"http:h", "http", "", "", "", "", ""},
        UrlRow{"ftp://h:21/f", "ftp", "", "", "h", "21", "/f"},
        UrlRow{"http://h:/x", "http", "", "", "h", "", "/x"},
        UrlRow{"h", "", "", "", "h", "", ""}));

TEST(LastPos, FindsTheLastOccurrenceOrZero)
{
    EXPECT_EQ(LastPos(":", "a:b:c"), 4u);
    EXPECT_EQ(LastPos("ab", "abxab"), 4u);
    EXPECT_EQ(LastPos("aa", "aaa"), 2u);
    EXPECT_EQ(LastPos("x", "abc"), 0u);
    EXPECT_EQ(LastPos("abcd", "abc"), 0u);
    EXPECT_EQ(LastPos("", "abc"), 0u);
    EXPECT_EQ(LastPos("a", ""), 0u);
}

TEST(EncodeBase64, PadsToFourCharactersAndCoversEveryByte)
{
    EXPECT_EQ(EncodeBase64(""), "");
    EXPECT_EQ(EncodeBase64("f"), "Zg==");
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
    EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(EncodeBase64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // high bytes must not sign-extend into the neighbouring characters
    EXPECT_EQ(EncodeBase64(std::string("\xff\xfe\xfd", 3)), "//79");
    EXPECT_EQ(EncodeBase64(std::string("\x00\xfb", 2)), "APs=");
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    std::string enc = EncodeBase64(all);
    EXPECT_EQ(enc.size(), 344u);
    EXPECT_EQ(enc.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(enc.substr(336), "/P3+/w==");
}

TEST(HttpDateText, FormatsDayNameFieldsAndYear)
{
    // 2002-01-09 05:04:03.250: two-digit fields with leading zeros, milliseconds dropped
    EXPECT_EQ(HttpDateText(37265 + (5 * 3600 + 4 * 60 + 3.25) / 86400.0), "Wed, 09 Jan 2002 05:04:03");
    EXPECT_EQ(HttpDateText(2), "Mon, 01 Jan 1900 00:00:00");
    EXPECT_EQ(HttpDateText(36585.5), "Tue, 29 Feb 2000 12:00:00");
    EXPECT_EQ(HttpDateText(2958465), "Fri, 31 Dec 9999 00:00:00");
    // a time a hair below midnight rounds to the next day, not to 24:00:00
    EXPECT_EQ(HttpDateText(37265.99999999999), "Thu, 10 Jan 2002 00:00:00");
}

TEST(HttpDateText, DatesBefore1900HaveTheirTrueWeekday)
{
    EXPECT_EQ(HttpDateText(1), "Sun, 31 Dec 1899 00:00:00");
    EXPECT_EQ(HttpDateText(0), "Sat, 30 Dec 1899 00:00:00");
    // before the epoch the fraction is still the time of day
    EXPECT_EQ(HttpDateText(-1.25), "Fri, 29 Dec 1899 06:00:00");
    EXPECT_EQ(HttpDateText(-304324), "Sun, 14 Oct 1066 00:00:00");
    EXPECT_EQ(HttpDateText(-693593), "Mon, 01 Jan 0001 00:00:00");
}

TEST(HttpDateText, RefusesDatesOutsideFourDigitYears)
{
    EXPECT_THROW(HttpDateText(-693594), EConvertError);
    EXPECT_THROW(HttpDateText(2958466), EConvertError);
    EXPECT_THROW(HttpDateText(1e300), EConvertError);
    EXPECT_THROW(HttpDateText(std::nan("")), EConvertError);
}

TEST(ReplaceExt, ReplacesOnlyAfterTheLastDot)
{
    std::string n = "setup.exe";
    ReplaceExt(n, "htm");
    EXPECT_EQ(n, "setup.htm");
    n = "a.b.c";
    ReplaceExt(n, "htm");
    EXPECT_EQ(n, "a.b.htm");
    n = "readme";
    ReplaceExt(n, "htm");
    EXPECT_EQ(n, "readme.htm");
    n = "dot.";
    ReplaceExt(n, "x");
    EXPECT_EQ(n, "dot.x");
}

}  // namespace

// References resolved against http://a/b/c/d;p?q, as browsers resolve them.
TEST(ResolveReference, FollowsTheBrowsersRules)
{
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> rows[] = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},              {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"}, {";x", "http://a/b/c/;x"},         {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},    {"./", "http://a/b/c/"},           {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},  {"../..", "http://a/"},            {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},         {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."}, {"..g", "http://a/b/c/..g"},       {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},  {"g;x=1/../y", "http://a/b/c/y"},
        {"http:g", "http://a/b/c/g"}, {"HTTPS://x:1/y/../z", "https://x:1/z"},
        {"localhost/secret.txt", "http://a/b/c/localhost/secret.txt"},
    };
    for (const auto& [ref, want] : rows) EXPECT_EQ(ResolveReference(base, ref), want) << ref;
    // A server's address without a path has the root as its folder.
    EXPECT_EQ(ResolveReference("http://h:81", "x"), "http://h:81/x");
}

TEST(RequestTargetOf, EncodesWhatARequestLineCannotCarry)
{
    const std::pair<const char*, const char*> rows[] = {
        {"", "/"}, {"?q=1", "/?q=1"}, {"/a b", "/a%20b"}, {"/x#frag", "/x"}, {"#frag", "/"},
        {"/%41%4", "/%41%254"}, {"/c\xc3\xa3" "es", "/c%C3%A3es"}, {"/a\"<>|^`{}\\", "/a\"<>|^`{}\\"},
        {"/please/../x/./y", "/x/y"}, {"/a/b/..?q=/../", "/a/?q=/../"},
        {"/p?u=a@b&c=d:e", "/p?u=a@b&c=d:e"},
    };
    for (const auto& [path, want] : rows) EXPECT_EQ(RequestTargetOf(path), want) << path;
    EXPECT_EQ(PercentDecode("a%40b%zz%4"), "a@b%zz%4");
}
