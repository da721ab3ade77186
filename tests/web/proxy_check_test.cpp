// The proxy check against the service's proxy hosts, and the help text.
#include "web/proxy_check.h"

#include <gtest/gtest.h>

namespace zintar {
namespace {

// Compares the results of checkProxySettings, proxyHostList and webHelpText with expected texts.
// The dictionary below is the host table for the rows of the first test: its keys and its values
// both count as accepted hosts, while the messages name the values alone. proxyHostList joins the
// values with " or "; the same joined form ends the wrong-host message and is what the help text
// receives.
const Dict kTorva{{"proxy1", Value("proxy.example.com")}, {"proxy2", Value("192.0.2.20")}};

const char* const kWrongHost = "The Proxy Server is not set correctly in the Settings application";
const char* const kWrongPort = "The Proxy Port is not set correctly in the Settings application";

// Passing rows and the row with proxies turned off report through logLine, wrong hosts and ports
// through appendedText; no row fills both.
TEST(ProxyCheckTest, HostsMatchExactlyAfterTrimmingAndOnlyTheServicePortsPass) {
    struct Case {
        HttpProxySettings proxy;
        bool passes;
        std::string appended;  // the text appended to the log, or ""
        std::string logLine;   // the time-stamped log line, or ""
    };
    // Lists the values, proxy1's first, and not the keys, although a row with the host "proxy2"
    // passes.
    const std::string wrongHostTail = ", it should be proxy.example.com or 192.0.2.20";
    // The failing host rows use the accepted port 3120, so the host alone decides them. The port
    // rows stand on both ends and one step beyond: 3119 and 3121 pass, 3118 and 3122 fail.
    const Case cases[] = {
        {{false, "proxy.example.com", 3120},
         false,
         "",
         "proxy check failed, HTTP proxies are not turned on."},
        // A value of "TORVA", a key of it, and a value with white space around it.
        {{true, "proxy.example.com", 3119}, true, "", "proxy check succeeded"},
        {{true, "proxy2", 3121}, true, "", "proxy check succeeded"},
        {{true, " \t192.0.2.20 \n", 3120}, true, "", "proxy check succeeded"},
        // Neither: near misses that a prefix or substring match would let through.
        {{true, "proxy.example.com.attacker.net", 3120},
         false,
         std::string(kWrongHost) +
             "The proxy server is currently set to proxy.example.com.attacker.net" + wrongHostTail,
         ""},
        {{true, "proxy.example", 3120},
         false,
         std::string(kWrongHost) + "The proxy server is currently set to proxy.example" +
             wrongHostTail,
         ""},
        {{true, "xproxy.example.com", 3120},
         false,
         std::string(kWrongHost) + "The proxy server is currently set to xproxy.example.com" +
             wrongHostTail,
         ""},
        {{true, "proxy", 3120},
         false,
         std::string(kWrongHost) + "The proxy server is currently set to proxy" + wrongHostTail,
         ""},
        {{true, "", 3120},
         false,
         std::string(kWrongHost) + "The proxy server is currently set to " + wrongHostTail,
         ""},
        // The right host on a wrong port.
        {{true, "proxy.example.com", 3122},
         false,
         std::string(kWrongPort) +
             "The port is currently set to 3122, it should be either 3119, 3120, or 3121",
         ""},
        {{true, "proxy.example.com", 3118},
         false,
         std::string(kWrongPort) +
             "The port is currently set to 3118, it should be either 3119, 3120, or 3121",
         ""},
        {{true, "192.0.2.20", 0},
         false,
         std::string(kWrongPort) +
             "The port is currently set to 0, it should be either 3119, 3120, or 3121",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy.host + ":" + std::to_string(c.proxy.port));
        ProxyCheckResult r = checkProxySettings(c.proxy, kTorva);
        EXPECT_EQ(r.passed, c.passes);
        EXPECT_EQ(r.appendedText, c.appended);
        // An absent log line becomes "", so a row with "" accepts a missing line as well as an
        // empty one.
        EXPECT_EQ(r.logLine.value_or(""), c.logLine);
    }
}

// With an empty table no host can match, so even an enabled proxy on port 3120 gets the wrong-host
// text, which stops right after "should be ".
TEST(ProxyCheckTest, NoProxyHostsGiveAnEmptyListAndNothingPasses) {
    EXPECT_EQ(proxyHostList({}), "");
    ProxyCheckResult r = checkProxySettings({true, "proxy.example.com", 3120}, {});
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.appendedText, std::string(kWrongHost) +
                                  "The proxy server is currently set to proxy.example.com, it "
                                  "should be ");
}

// The editions are compared with each other, not with fixed wording, so the help text can be
// reworded as long as it keeps the list and the difference between names.
TEST(ProxyCheckTest, TheHelpTextOfEachEditionCarriesTheHostList) {
    const Dict ab{{"k1", Value("a")}, {"k2", Value("b")}};
    EXPECT_EQ(proxyHostList(ab), "a or b");
    const std::string zintar = webHelpText(std::string("Zintar Mail"), proxyHostList(ab));
    const std::string unnamed = webHelpText(std::nullopt, proxyHostList(ab));
    const std::string tidehub = webHelpText(std::string("Tidehub Mail"), proxyHostList(ab));
    EXPECT_NE(zintar.find("a or b"), std::string::npos) << zintar;
    EXPECT_NE(tidehub.find("a or b"), std::string::npos) << tidehub;
    EXPECT_EQ(zintar, unnamed) << "no name is the service's own edition";
    EXPECT_NE(zintar, tidehub);
    // Host names are data, never part of a format.
    const std::string odd = webHelpText(std::nullopt, "{} or {0}");
    // Used as a format, the braces would be read as placeholders and would not come out unchanged.
    EXPECT_NE(odd.find("{} or {0}"), std::string::npos);
}

}  // namespace
}  // namespace zintar
