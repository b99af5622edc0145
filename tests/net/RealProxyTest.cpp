// Proxies with credentials, given as the window's proxy field gives them: real ones (squid with
// basic authentication, microsocks with a user and password) started on loopback for the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/net/HttpScriptedServer.h"

extern char** environ;

using namespace kapo;
using namespace httptest;

namespace {

bool Accepts(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A proxy program run for the tests of this file, ended with them.
class ProxyProcess {
public:
    // Starts the program and waits (at most 20 s) until it accepts connections on Port.
    bool Start(const std::vector<std::string>& Args, int Port)
    {
        std::vector<char*> argv;
        for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // What the program says of itself goes nowhere: the test says what matters.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        int spawned = ::posix_spawn(&FPid, argv[0], &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            FPid = -1;
            return false;
        }
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (Accepts(Port)) return true;
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                return false;
            }
            std::this_thread::sleep_for(20ms);  // a program starting up has nothing to await
        }
        return false;
    }
    ~ProxyProcess()
    {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }

private:
    pid_t FPid = -1;
};

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

const char* const kSquid = "/usr/sbin/squid";
const char* const kMicrosocks = "/usr/bin/microsocks";
// The password holds the characters a field must percent-encode.
const std::string kUser = "ann", kPassword = "s3cr@t:x", kEncoded = "s3cr%40t%3Ax";

class RealProxies : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/kapo-proxies-XXXXXX";
        FDir = ::mkdtemp(dir) ? dir : "";
        ::chmod(FDir.c_str(), 0755);  // squid reads its helper as its own user
        if (Installed(kSquid)) {
            FSquidPort = FreePort();
            std::ofstream(FDir + "/auth.sh") << "#!/bin/sh\nwhile read -r u p; do\n"
                                                "  if [ \"$u\" = '" << kUser << "' ] && [ \"$p\" = '" << kPassword
                                             << "' ]; then echo OK; else echo ERR; fi\ndone\n";
            ::chmod((FDir + "/auth.sh").c_str(), 0755);
            std::ofstream(FDir + "/squid.conf")
                << "http_port 127.0.0.1:" << FSquidPort << "\npid_filename " << FDir << "/squid.pid\n"
                << "cache_log " << FDir << "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                << "shutdown_lifetime 0 seconds\npinger_enable off\n"
                << "auth_param basic program " << FDir << "/auth.sh\n"
                << "auth_param basic children 1 startup=1 idle=1\nauth_param basic realm kapo\n"
                << "acl users proxy_auth REQUIRED\nacl ports port 1-65535\nacl CONNECT method CONNECT\n"
                << "http_access allow users\nhttp_access deny all\n";
            FSquid = new ProxyProcess;
            if (!FSquid->Start({kSquid, "-N", "-f", FDir + "/squid.conf"}, FSquidPort)) FSquidPort = 0;
        }
        if (Installed(kMicrosocks)) {
            FSocksPort = FreePort();
            FSocks = new ProxyProcess;
            if (!FSocks->Start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(FSocksPort), "-u", kUser, "-P",
                                kPassword},
                               FSocksPort))
                FSocksPort = 0;
        }
    }
    static void TearDownTestSuite()
    {
        delete FSquid;
        delete FSocks;
        FSquid = FSocks = nullptr;
        if (!FDir.empty()) std::system(("rm -rf '" + FDir + "'").c_str());
    }

    static inline std::string FDir;
    static inline ProxyProcess* FSquid = nullptr;
    static inline ProxyProcess* FSocks = nullptr;
    static inline int FSquidPort = 0, FSocksPort = 0;
};

struct ProxyRow {
    const char* Name;
    const char* Program;   // what must be installed for the row
    std::string Field;     // the proxy field; "{S}" is squid's port, "{M}" microsocks', "{N}" a dead one
    std::string Outcome;   // "ok", or the start of the failure's text
};

void PrintTo(const ProxyRow& r, std::ostream* os) { *os << r.Name; }

class RealProxyRows : public RealProxies, public ::testing::WithParamInterface<ProxyRow> {};

TEST_P(RealProxyRows, FetchThroughTheProxyAsTheFieldSays)
{
    const ProxyRow& row = GetParam();
    if (!Installed(row.Program)) GTEST_SKIP() << row.Program << " is not installed";
    ASSERT_NE(std::string(row.Program) == kSquid ? FSquidPort : FSocksPort, 0) << row.Program << " did not start";
    HttpScriptedServer origin;
    origin.Connection().Send(HttpOk("through")).Close();
    std::string field = row.Field;
    for (auto [key, port] : {std::pair<const char*, int>{"{S}", FSquidPort}, {"{M}", FSocksPort}, {"{N}", FreePort()}})
        for (std::size_t p; (p = field.find(key)) != std::string::npos;) field.replace(p, 3, std::to_string(port));
    HttpClientRig r;
    r.Cli.SetURL(origin.Url("/som.wav"));
    r.Cli.SetProxyAddress(field, "80");
    std::string outcome = HttpRun(r.Cli);
    EXPECT_EQ(outcome.substr(0, row.Outcome.size()), row.Outcome) << outcome;
    if (row.Outcome == "ok") {
        EXPECT_EQ(r.Received(), "through");
        ASSERT_EQ(origin.Requests().size(), 1u);
        // The proxy's credentials are the proxy's: the document's server never sees them.
        EXPECT_EQ(origin.Request(0).find(kPassword), std::string::npos);
        EXPECT_EQ(origin.Request(0).find(EncodeBase64(kUser + ":" + kPassword)), std::string::npos);
    } else {
        EXPECT_TRUE(origin.Requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RealProxyRows,
    ::testing::Values(
        ProxyRow{"HttpProxyWithCredentials", kSquid, kUser + ":" + kEncoded + "@127.0.0.1:{S}", "ok"},
        ProxyRow{"HttpProxyWithItsScheme", kSquid, "http://" + kUser + ":" + kEncoded + "@127.0.0.1:{S}/", "ok"},
        ProxyRow{"HttpProxyWrongPassword", kSquid, kUser + ":wrong@127.0.0.1:{S}", "407 "},
        ProxyRow{"HttpProxyWithoutCredentials", kSquid, "127.0.0.1:{S}", "407 "},
        ProxyRow{"HttpProxyNothingListens", kSquid, kUser + ":" + kEncoded + "@127.0.0.1:{N}",
                 "404 Connection refused (Error #10061)"},
        ProxyRow{"SocksWithCredentials", kMicrosocks, "socks5://" + kUser + ":" + kEncoded + "@127.0.0.1:{M}", "ok"},
        ProxyRow{"SocksWrongPassword", kMicrosocks, "socks5://" + kUser + ":wrong@127.0.0.1:{M}", "404 socks: "},
        ProxyRow{"SocksWithoutCredentials", kMicrosocks, "socks5://127.0.0.1:{M}", "404 socks: "},
        ProxyRow{"SocksNothingListens", kMicrosocks, "socks5://" + kUser + ":" + kEncoded + "@127.0.0.1:{N}",
                 "404 Connection refused (Error #10061)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// How the field's text is taken apart, before anything is sent, and how it may be read out.
TEST(ParseProxyAddress, SplitsSchemeCredentialsHostAndPort)
{
    struct Row {
        const char* Text;
        const char *Host, *Port, *Level, *User, *Password, *Hidden;
    } rows[] = {
        {"proxy.test", "proxy.test", "", "", "", "", "proxy.test"},
        {" proxy.test:3128 ", "proxy.test", "3128", "", "", "", " proxy.test:3128 "},
        {"ann:pw@proxy.test:3128", "proxy.test", "3128", "", "ann", "pw", "ann:**@proxy.test:3128"},
        {"http://ann:p%40w%3A@proxy.test/", "proxy.test", "", "", "ann", "p@w:", "http://ann:********@proxy.test/"},
        {"socks5://ann:pw@socks.test:1080", "socks.test", "1080", "5", "ann", "pw", "socks5://ann:**@socks.test:1080"},
        {"SOCKS4A://socks.test", "socks.test", "", "4A", "", "", "SOCKS4A://socks.test"},
        {"socks4://id@socks.test", "socks.test", "", "4", "id", "", "socks4://id@socks.test"},
        {":pw@proxy.test", "proxy.test", "", "", "", "pw", ":**@proxy.test"},
        {"ann:s\xc3\xa9@p.test", "p.test", "", "", "ann", "s\xc3\xa9", "ann:**@p.test"},
        {"", "", "", "", "", "", ""},
    };
    for (const Row& row : rows) {
        TProxyAddress a = ParseProxyAddress(row.Text);
        EXPECT_EQ(a.Host, row.Host) << row.Text;
        EXPECT_EQ(a.Port, row.Port) << row.Text;
        EXPECT_EQ(a.SocksLevel, row.Level) << row.Text;
        EXPECT_EQ(a.User, row.User) << row.Text;
        EXPECT_EQ(a.Password, row.Password) << row.Text;
        EXPECT_EQ(HideProxyPassword(row.Text), row.Hidden) << row.Text;
    }
}

}  // namespace
