// Following location fields: directly and through a proxy, the credentials that go along,
// and relocations that must not be followed.
#include <gtest/gtest.h>

#include "tests/net/HttpScriptedServer.h"

using namespace kapo;
using namespace httptest;

namespace {

using Events = std::vector<std::string>;

struct Probe : THttpCli {
    using THttpCli::ConnectHost;
    using THttpCli::ConnectPort;
    using THttpCli::RequestTarget;
    using THttpCli::TargetHost;
};

std::string Moved(const std::string& location, int status = 302)
{
    return "HTTP/1.0 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\n\r\nnot this body";
}

// The request line and the Host line of a captured request.
std::string FirstLines(const std::string& request)
{
    std::size_t end = request.find("\r\n");
    std::size_t host = request.find("\r\nHost: ");
    std::string s = request.substr(0, end);
    if (host != std::string::npos) s += " | " + request.substr(host + 2, request.find("\r\n", host + 2) - host - 2);
    return s;
}

TEST(HttpRelocation, TwoRelocationsInARowAreFollowedAndAllHeadersKept)
{
    HttpScriptedServer first, second;
    first.Connection().Send(Moved(second.Url("/second"))).Close();
    second.Connection().Send(Moved("/third", 301)).Close();
    second.Connection().Send(HttpOk("final")).Close();
    HttpClientRig r;
    HttpEventLog log(r.Cli);
    r.Cli.SetURL(first.Url("/first"));
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    ASSERT_TRUE(HttpPumpUntil(r.Dog, [&] { return log.DoneCount() == 1; }));
    EXPECT_EQ(log.Only({"State", "Header", "Doc", "Location", "RequestDone"}),
              (Events{"State hsNotConnected", "State hsDnsLookup", "State hsDnsLookupDone", "State hsConnected",
                      "State hsWaitingHeader", "HeaderBegin", "HeaderData HTTP/1.0 302 Moved",
                      "HeaderData Location: " + second.Url("/second"), "HeaderEnd",
                      "LocationChange " + second.Url("/second"), "State hsDnsLookup", "State hsDnsLookupDone",
                      "State hsConnected", "State hsWaitingHeader", "HeaderBegin", "HeaderData HTTP/1.0 301 Moved",
                      "HeaderData Location: /third", "HeaderEnd", "LocationChange " + second.Url("/third"),
                      "State hsDnsLookup", "State hsDnsLookupDone", "State hsConnected", "State hsWaitingHeader",
                      "HeaderBegin", "HeaderData HTTP/1.0 200 OK", "HeaderData Content-Length: 5",
                      "State hsWaitingBody", "HeaderEnd", "DocBegin", "DocData final", "DocEnd", "State hsReady",
                      "RequestDone 1 0"}));
    EXPECT_EQ(FirstLines(second.Request(0)), "GET /second HTTP/1.0 | Host: 127.0.0.1:" + second.PortText());
    EXPECT_EQ(FirstLines(second.Request(1)), "GET /third HTTP/1.0 | Host: 127.0.0.1:" + second.PortText());
    EXPECT_EQ(r.Cli.RcvdHeader().Count(), 6);
    EXPECT_EQ(r.Cli.Location(), second.Url("/third"));
    EXPECT_EQ(r.Cli.DocName(), "first");
    EXPECT_EQ(r.Received(), "final");
}

// Each location value, relative to http://origin.test:<origin port>/dir/doc, without a proxy.
struct DirectRow {
    const char* Name;
    std::string Value;        // "{O}" and "{P}" stand for the origin's and the other's port
    bool ToOther;             // the new request goes to the other server
    std::string Lines;        // request line and Host line of the new request
    std::string Location;     // Location afterwards
};

std::string Fill(std::string s, const HttpScriptedServer& origin, const HttpScriptedServer& other)
{
    for (std::size_t p; (p = s.find("{O}")) != std::string::npos;) s.replace(p, 3, origin.PortText());
    for (std::size_t p; (p = s.find("{P}")) != std::string::npos;) s.replace(p, 3, other.PortText());
    return s;
}

class HttpDirectRelocation : public ::testing::TestWithParam<DirectRow> {};

TEST_P(HttpDirectRelocation, GoesWhereTheLocationSays)
{
    const DirectRow& row = GetParam();
    HttpTestResolver names({"origin.test", "other.test"});
    HttpScriptedServer origin, other;
    origin.Connection().Send(Moved(Fill(row.Value, origin, other))).Close();
    (row.ToOther ? other : origin).Connection().Send(HttpOk("moved")).Close();
    HttpClientRig r;
    r.Cli.SetURL("http://origin.test:" + origin.PortText() + "/dir/doc");
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    std::string req = row.ToOther ? other.Request(0) : origin.Request(1);
    EXPECT_EQ(FirstLines(req), Fill(row.Lines, origin, other));
    EXPECT_EQ(r.Cli.Location(), Fill(row.Location, origin, other));
    EXPECT_EQ(r.Received(), "moved");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpDirectRelocation,
    ::testing::Values(
        DirectRow{"AbsolutePath", "/new?q=1", false, "GET /new?q=1 HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/new?q=1"},
        DirectRow{"SchemeHostPath", "http://other.test:{P}/x", true, "GET /x HTTP/1.0 | Host: other.test:{P}",
                  "http://other.test:{P}/x"},
        DirectRow{"SchemeHostOnly", "http://other.test:{P}", true, "GET / HTTP/1.0 | Host: other.test:{P}",
                  "http://other.test:{P}/"},
        DirectRow{"NetworkPath", "//other.test:{P}/n", true, "GET /n HTTP/1.0 | Host: other.test:{P}",
                  "http://other.test:{P}/n"},
        DirectRow{"BareName", "bare.html", false, "GET /dir/bare.html HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/dir/bare.html"},
        DirectRow{"RelativePath", "data/page.txt", false, "GET /dir/data/page.txt HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/dir/data/page.txt"},
        DirectRow{"NameLikeAHost", "localhost/secret.txt", false,
                  "GET /dir/localhost/secret.txt HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/dir/localhost/secret.txt"},
        DirectRow{"DotSegments", "../x/./y/../../../z", false, "GET /z HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/z"},
        DirectRow{"QueryOnly", "?q=1", false, "GET /dir/doc?q=1 HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/dir/doc?q=1"},
        DirectRow{"FragmentOnly", "#part", false, "GET /dir/doc HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/dir/doc"},
        DirectRow{"SpacesAndFragment", "new file.txt#part", false,
                  "GET /dir/new%20file.txt HTTP/1.0 | Host: origin.test:{O}", "http://origin.test:{O}/dir/new%20file.txt"},
        DirectRow{"AtInTheQuery", "/p?u=a@other.test:{P}", false, "GET /p?u=a@other.test:{P} HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/p?u=a@other.test:{P}"},
        DirectRow{"SchemeWithoutHost", "http:/rel", false, "GET /rel HTTP/1.0 | Host: origin.test:{O}",
                  "http://origin.test:{O}/rel"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Which responses send the client elsewhere: only the relocation statuses, and only to an
// address it can fetch. Each row is one response to http://origin.test:<port>/a.
struct StatusRow {
    const char* Name;
    std::string Response;
    std::string Outcome;  // of the request
    std::string Body;     // the document stored
};

class HttpRelocationStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(HttpRelocationStatus, FollowsOnlyWhereTheStatusAsks)
{
    const StatusRow& row = GetParam();
    HttpTestResolver names({"origin.test"});
    HttpScriptedServer origin;
    origin.Connection().Send(row.Response).Close();
    origin.Connection().Send(HttpOk("moved")).Close();
    HttpClientRig r;
    r.Cli.SetURL("http://origin.test:" + origin.PortText() + "/a");
    EXPECT_EQ(HttpRun(r.Cli), row.Outcome);
    EXPECT_EQ(r.Received(), row.Body);
    EXPECT_EQ(origin.Accepted(), row.Body == "moved" ? 2 : 1);
}

std::string With(int status, const std::string& location)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: " + location +
           "\r\nContent-Length: 4\r\n\r\nhere";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpRelocationStatus,
    ::testing::Values(StatusRow{"MovedPermanently", With(301, "/b"), "ok", "moved"},
                      StatusRow{"Found", With(302, "/b"), "ok", "moved"},
                      StatusRow{"SeeOther", With(303, "/b"), "ok", "moved"},
                      StatusRow{"TemporaryRedirect", With(307, "/b"), "ok", "moved"},
                      StatusRow{"PermanentRedirect", With(308, "/b"), "ok", "moved"},
                      StatusRow{"OkWithALocation", With(200, "/b"), "ok", "here"},
                      StatusRow{"CreatedWithALocation", With(201, "/b"), "ok", "here"},
                      StatusRow{"OkWithAnEmptyLocation", With(200, ""), "ok", "here"},
                      StatusRow{"ErrorWithALocation", With(404, "/b"), "404 X", "here"},
                      StatusRow{"RelocationWithoutLocation", "HTTP/1.0 302 X\r\n\r\nnot this",
                                "302 X (relocation without an address)", ""},
                      StatusRow{"RelocationToAnotherScheme", With(302, "ftp://origin.test/b"),
                                "404 Relocation to an address that is neither http nor https: ftp://origin.test/b", ""},
                      StatusRow{"HostAndPortWithoutScheme", With(302, "other.test:81/y"),
                                "404 Relocation to an address that is neither http nor https: other.test:81/y", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpRelocation, NewHostWithoutPortIsReachedOnEightyAndANameWithoutSchemeIsAPath)
{
    // nowhere.test does not resolve: the request ends at the lookup, after the new address
    // was worked out.
    HttpTestResolver names({"origin.test"});
    HttpScriptedServer origin;
    origin.Connection().Send(Moved("http://nowhere.test/z")).Close();
    origin.Connection().Send(Moved("nowhere.test/w")).Close();
    origin.Connection().Send(HttpOk("beside")).Close();
    Probe p;
    HttpWatchdog dog(p);
    TMemoryStream body;
    p.SetRcvdStream(&body);
    p.SetURL("http://origin.test:" + origin.PortText() + "/a");

    EXPECT_EQ(HttpRun(p), "404 can't resolve hostname to IP address");
    EXPECT_EQ(p.ConnectHost(), "nowhere.test");
    EXPECT_EQ(p.ConnectPort(), "80");
    EXPECT_EQ(p.TargetHost(), "nowhere.test");
    EXPECT_EQ(p.RequestTarget(), "/z");

    // A name without a scheme is a path beside the current document, on the same server.
    EXPECT_EQ(HttpRun(p), "ok");
    EXPECT_EQ(p.ConnectHost(), "origin.test");
    EXPECT_EQ(p.ConnectPort(), origin.PortText());
    EXPECT_EQ(p.RequestTarget(), "/nowhere.test/w");
    EXPECT_EQ(body.DataString(), "beside");
    EXPECT_EQ(origin.Accepted(), 3);
}

TEST(HttpRelocation, LateRelocateNoticeAfterAbortIsIgnored)
{
    HttpScriptedServer origin, other;
    origin.Connection().Send(Moved(other.Url("/x"))).Close();
    HttpClientRig r;
    HttpEventLog log(r.Cli);
    log.OnEvent = [&](const std::string& e) {
        if (e.rfind("LocationChange", 0) == 0) r.Cli.Abort();
    };
    r.Cli.SetURL(origin.Url("/"));
    EXPECT_EQ(HttpRun(r.Cli), "404 Connection aborted on request");
    HttpDrainQueue();
    Events states = log.Only({"State"});
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], "State hsAborting");
    EXPECT_EQ(states.back(), "State hsReady");
    EXPECT_EQ(other.Accepted(), 0);
    EXPECT_EQ(r.Cli.State(), hsReady);
}

TEST(HttpRelocation, ServerCredentialsStayWithTheHostAndPortOfTheUrl)
{
    HttpTestResolver names({"origin.test", "other.test"});
    HttpScriptedServer origin, other;
    origin.Connection().Send(Moved("/same")).Close();
    origin.Connection().Send(Moved("http://origin.test:" + other.PortText() + "/otherport")).Close();
    other.Connection().Send(Moved("http://other.test:" + other.PortText() + "/otherhost")).Close();
    other.Connection().Send(Moved("http://origin.test:" + origin.PortText() + "/back")).Close();
    origin.Connection().Send(HttpOk("end")).Close();
    HttpClientRig r;
    r.Cli.SetURL("http://origin.test:" + origin.PortText() + "/start");
    r.Cli.SetUsername("user");
    r.Cli.SetPassword("secret");
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    const std::string auth = "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n";
    EXPECT_NE(origin.Request(0).find(auth), std::string::npos);
    EXPECT_NE(origin.Request(1).find(auth), std::string::npos);  // same host and port
    EXPECT_EQ(other.Request(0).find("Authorization"), std::string::npos) << "another port";
    EXPECT_EQ(other.Request(1).find("Authorization"), std::string::npos) << "another host";
    EXPECT_NE(origin.Request(2).find(auth), std::string::npos);  // back where they belong
    EXPECT_EQ(r.Received(), "end");
}

TEST(HttpRelocation, ThroughAProxyServerCredentialsStayWithTheUrlAndProxyCredentialsGoOn)
{
    HttpTestResolver names({"proxy.test"});
    HttpScriptedServer proxy;
    proxy.Connection().Send(Moved("/b")).Close();
    proxy.Connection().Send(Moved("http://other.test/c")).Close();
    proxy.Connection().Send(Moved("http://origin.test:8080/d")).Close();
    proxy.Connection().Send(HttpOk("via proxy")).Close();
    HttpClientRig r;
    r.Cli.SetURL("http://origin.test/a");
    r.Cli.SetProxy("proxy.test");
    r.Cli.SetProxyPort(proxy.PortText());
    r.Cli.SetUsername("user");
    r.Cli.SetPassword("secret");
    r.Cli.SetProxyUsername("pu");
    r.Cli.SetProxyPassword("pp");
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    const std::string auth = "\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n";
    const std::string proxyAuth = "\r\nProxy-Authorization: Basic cHU6cHA=\r\n";
    const char* lines[] = {"GET http://origin.test/a HTTP/1.0 | Host: origin.test",
                           "GET http://origin.test/b HTTP/1.0 | Host: origin.test",
                           "GET http://other.test/c HTTP/1.0 | Host: other.test",
                           "GET http://origin.test:8080/d HTTP/1.0 | Host: origin.test:8080"};
    for (int i = 0; i < 4; ++i) {
        std::string req = proxy.Request(static_cast<std::size_t>(i));
        EXPECT_EQ(FirstLines(req), lines[i]);
        EXPECT_NE(req.find(proxyAuth), std::string::npos) << i;
        EXPECT_EQ(req.find(auth) != std::string::npos, i < 2) << i;
    }
    EXPECT_EQ(r.Received(), "via proxy");
}

struct ProxyRow {
    const char* Name;
    const char* Value;
    const char* Lines;
};

class HttpProxyRelocation : public ::testing::TestWithParam<ProxyRow> {};

TEST_P(HttpProxyRelocation, KeepsTheProxyAndSendsTheWholeAddress)
{
    HttpTestResolver names({"proxy.test"});
    HttpScriptedServer proxy;
    proxy.Connection().Send(Moved(GetParam().Value)).Close();
    proxy.Connection().Send(HttpOk("ok")).Close();
    HttpClientRig r;
    r.Cli.SetURL("http://a.test:81/x");
    r.Cli.SetProxy("proxy.test");
    r.Cli.SetProxyPort(proxy.PortText());
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    EXPECT_EQ(FirstLines(proxy.Request(0)), "GET http://a.test:81/x HTTP/1.0 | Host: a.test:81");
    EXPECT_EQ(FirstLines(proxy.Request(1)), GetParam().Lines);
    std::string line = GetParam().Lines;
    EXPECT_EQ(r.Cli.Location(), line.substr(4, line.find(" HTTP/") - 4));
    EXPECT_EQ(r.Received(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpProxyRelocation,
    ::testing::Values(ProxyRow{"AbsolutePath", "/y", "GET http://a.test:81/y HTTP/1.0 | Host: a.test:81"},
                      ProxyRow{"SchemeHostPort", "http://b.test:82/z", "GET http://b.test:82/z HTTP/1.0 | Host: b.test:82"},
                      ProxyRow{"SchemeHostOnly", "http://b.test", "GET http://b.test/ HTTP/1.0 | Host: b.test"},
                      ProxyRow{"BareName", "z.html", "GET http://a.test:81/z.html HTTP/1.0 | Host: a.test:81"},
                      ProxyRow{"RelativePath", "b.test/w", "GET http://a.test:81/b.test/w HTTP/1.0 | Host: a.test:81"},
                      ProxyRow{"NetworkPath", "//b.test:83/w", "GET http://b.test:83/w HTTP/1.0 | Host: b.test:83"},
                      ProxyRow{"SchemeWithoutHost", "http:/v", "GET http://a.test:81/v HTTP/1.0 | Host: a.test:81"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// A chain of relocations is followed up to its limit; one more ends the request.
TEST(HttpRelocation, AChainLongerThanTheLimitEndsAsTooManyRelocations)
{
    for (int hops : {HttpMaxRelocations, HttpMaxRelocations + 1}) {
        SCOPED_TRACE(hops);
        HttpScriptedServer srv;
        for (int i = 0; i < hops; ++i) srv.Connection().Send(Moved("/r" + std::to_string(i + 1))).Close();
        srv.Connection().Send(HttpOk("arrived")).Close();
        HttpClientRig r;
        r.Cli.SetURL(srv.Url("/r0"));
        bool followed = hops <= HttpMaxRelocations;
        EXPECT_EQ(HttpRun(r.Cli), followed ? "ok" : "404 Too many relocations");
        EXPECT_EQ(r.Received(), followed ? "arrived" : "");
        EXPECT_EQ(srv.Accepted(), HttpMaxRelocations + 1);
    }
}

// A line break inside a location would become a header line of the next request.
TEST(HttpRelocation, ALocationWithALineBreakIsNotFollowed)
{
    HttpScriptedServer srv;
    srv.Connection().Send("HTTP/1.0 302 Moved\r\nLocation: /next\rX-Injected: 1\r\n\r\n").Close();
    HttpClientRig r;
    r.Cli.SetURL(srv.Url("/"));
    EXPECT_EQ(HttpRun(r.Cli), "404 Invalid HTTP header: a CR without its LF");
    HttpDrainQueue();
    EXPECT_EQ(srv.Accepted(), 1);
}

}  // namespace

namespace {

// What goes out for an address as other clients send it: the target as written (dot segments
// taken out, blanks encoded), and the credentials each request of a relocation chain carries.
struct RequestRow {
    const char* Name;
    std::string Url;                    // "{P}" stands for the server's port
    bool ViaProxy;
    std::vector<std::string> Replies;   // one per connection, the last one a document
    std::vector<std::string> Wanted;    // a line each request carries ("-" + line: must not)
};

void PrintTo(const RequestRow& r, std::ostream* os) { *os << r.Name; }

class HttpRequestCases : public ::testing::TestWithParam<RequestRow> {};

TEST_P(HttpRequestCases, SendWhatOtherClientsSend)
{
    const RequestRow& row = GetParam();
    HttpTestResolver names({"kora.test", "other.test"});
    HttpScriptedServer srv;
    auto fill = [&](std::string s) {
        for (std::size_t p; (p = s.find("{P}")) != std::string::npos;) s.replace(p, 3, srv.PortText());
        return s;
    };
    for (const std::string& reply : row.Replies) srv.Connection().Send(fill(reply)).Close();
    HttpClientRig r;
    r.Cli.SetURL(fill(row.Url));
    if (row.ViaProxy) r.Cli.SetProxy("127.0.0.1:" + srv.PortText());
    EXPECT_EQ(HttpRun(r.Cli), "ok");
    ASSERT_EQ(srv.Requests().size(), row.Wanted.size());
    for (std::size_t i = 0; i < row.Wanted.size(); ++i) {
        std::string line = fill(row.Wanted[i]);
        bool absent = line[0] == '-';
        if (absent) line.erase(0, 1);
        EXPECT_EQ(("\r\n" + srv.Request(i)).find("\r\n" + line + "\r\n") == std::string::npos, absent)
            << i << ": " << line << "\n" << srv.Request(i);
    }
}

const std::string kAuthFirst = "Authorization: Basic " + EncodeBase64("first:secret");

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRequestCases,
    ::testing::Values(
        RequestRow{"TargetAsGiven", "http://kora.test:{P}/a{b}\\c|d\"e", false, {HttpOk("x")},
                   {"GET /a{b}\\c|d\"e HTTP/1.0"}},
        RequestRow{"DotSegmentsDirect", "http://kora.test:{P}/please/../moo/./x", false, {HttpOk("x")},
                   {"GET /moo/x HTTP/1.0"}},
        RequestRow{"DotSegmentsToAProxy", "http://kora.test/please/../moo", true, {HttpOk("x")},
                   {"GET http://kora.test/moo HTTP/1.0"}},
        RequestRow{"PasswordWithoutUser", "http://:example@kora.test:{P}/", false, {HttpOk("x")},
                   {"Authorization: Basic OmV4YW1wbGU="}},
        RequestRow{"RelocationBringsItsOwnCredentials", "http://first:secret@kora.test:{P}/a", false,
                   {Moved("http://new:w%3Ard@kora.test:{P}/b"), HttpOk("x")},
                   {kAuthFirst, "Authorization: Basic " + EncodeBase64("new:w:rd")}},
        RequestRow{"CredentialsStayWithTheirHost", "http://first:secret@kora.test:{P}/a", false,
                   {Moved("http://other.test:{P}/b"), HttpOk("x")}, {kAuthFirst, "-" + kAuthFirst}},
        RequestRow{"AnotherHostWithItsOwnCredentials", "http://first:secret@kora.test:{P}/a", false,
                   {Moved("http://x:y@other.test:{P}/b"), HttpOk("x")},
                   {kAuthFirst, "Authorization: Basic " + EncodeBase64("x:y")}},
        RequestRow{"SpacesInTheLocation", "http://kora.test:{P}/we/are/all/twits/40", false,
                   {Moved("../moo.html/?name=d a niel&testcase=/400002"), HttpOk("x")},
                   {"GET /we/are/all/twits/40 HTTP/1.0", "GET /we/are/all/moo.html/?name=d%20a%20niel&testcase=/400002 HTTP/1.0"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
