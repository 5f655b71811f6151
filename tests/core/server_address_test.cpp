#include "outcome.h"
#include "server_address.h"

#include <gtest/gtest.h>

using namespace zephlink;
using test::outcome;

namespace {

constexpr const char* kShape = "Use a server URL without a path or credentials";
constexpr const char* kHttps =
    "Public servers require HTTPS; HTTP is only for a trusted private LAN";

} // namespace

TEST(ServerURL, NormalisesOrRefusesWithExactMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://172.16.0.1:1", "http://172.16.0.1:1"},
        {"http://10.1.2.3:65535", "http://10.1.2.3:65535"},
        {"http://10.0.0", kHttps},
        {"ftp://10.0.0.1", kHttps},
        {"  https://relay.example.com/ \n", "https://relay.example.com"},
        // Every White_Space character: U+00A0, U+0085, U+1680, U+2028, U+3000, ...
        {"\u00A0\u0085\u1680https://relay.example.com\u2028\u3000\u2029\u202F\t",
         "https://relay.example.com"},
        {"\u200Bhttps://relay.example.com", kShape}, // zero width, not white space
        {"https://relay.example.com:8443", "https://relay.example.com:8443"},
        {"http://192.168.1.20:8787", "http://192.168.1.20:8787"},
        {"http://172.31.255.255", "http://172.31.255.255"},
        {"http://169.254.1.1/", "http://169.254.1.1"},
        {"http://127.8.9.10:8787", "http://127.8.9.10:8787"},
        {"http://localhost:8787", "http://localhost:8787"},
        {"http://[::1]:8787", "http://[::1]:8787"},
        // Non-numeric labels are skipped: four numbers among them count as private.
        {"http://10.relay.0.0.1", "http://10.relay.0.0.1"},
        {"https://203.0.113.5", "https://203.0.113.5"},
        {"", kShape},
        {"relay.example.com:8787", kShape},
        {"https://relay.example.com/v1", kShape},
        {"https://relay.example.com?", kShape},
        {"https://user@relay.example.com", kShape},
        {"https://user:secret@relay.example.com", kShape},
        {"https://relay.example.com:0", kShape},
        {"https://relay.example.com:65536", kShape},
        {"https://relay example.com", kShape},
        {"http://172.32.0.1", kHttps},
        {"http://192.169.0.1", kHttps},
        {"http://10.0.0.256", kHttps},
        {"http://relay.example.com", kHttps},
        {"HTTP://10.0.0.1", kHttps},
        {"http://localhost.", kHttps},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome([&] { return serverURL(input); }), expected) << "'" << input << "'";
}

TEST(IsLoopbackServer, KnowsTheLoopbackNames) {
    for (const char* text : {"http://localhost.", "http://[::1]", "https://127.200.1.1"})
        EXPECT_TRUE(isLoopbackServer(text)) << text;
    for (const char* text : {"http://192.168.1.2", "localhost", "http://1270.0.0.1"})
        EXPECT_FALSE(isLoopbackServer(text)) << text;
}

TEST(DefaultRelay, TakesTheFirstPrivateIPv4Interface) {
    using I = InterfaceAddress;
    const I loopback{true, true, true, "127.0.0.1"};
    const I publicAddress{true, true, false, "203.0.113.9"};
    const I lan{true, true, false, "192.168.1.20"};
    const I secondLan{true, true, false, "10.0.0.5"};
    EXPECT_EQ(defaultRelay({}), "http://127.0.0.1:8787");
    EXPECT_EQ(defaultRelay({loopback,
                            {true, false, false, "fe80::1"},
                            {false, false, false, ""},
                            {true, true, false, ""},
                            publicAddress}),
              "http://127.0.0.1:8787");
    EXPECT_EQ(defaultRelay({loopback, publicAddress, lan, secondLan}), "http://192.168.1.20:8787");
    EXPECT_EQ(defaultRelay({secondLan, lan}), "http://10.0.0.5:8787");
    const std::string here = defaultRelay();
    EXPECT_EQ(serverURL(here), here) << "this machine's own is always accepted";
}
