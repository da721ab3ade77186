#pragma once
// Helpers of the outbound tests: an independent reading of mail files
// (python3's email package, tests/fixtures/outbound/read_eml.py), raw byte
// checks, and a store with an account and its mailboxes.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "store/app_delegate_shared.h"
#include "tests/support/test_env.h"

namespace zintar::test {

struct ReadPart {
    std::string type, charset, filename, encoding, payload;
};

struct ReadMail {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<ReadPart> parts;
    std::vector<std::string> defects;
    bool ok = false;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) ++n;
        return n;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) out.push_back(k);
        return out;
    }
};

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline ReadMail readWithPython(const std::string& path) {
    ReadMail mail;
    std::string cmd = "python3 '" + fixture("outbound/read_eml.py") + "' '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return mail;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    mail.ok = ::pclose(p) == 0;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(start, nl - start);
        start = nl + 1;
        std::vector<std::string> f;
        std::size_t s = 0;
        for (;;) {
            std::size_t sp = line.find(' ', s);
            f.push_back(line.substr(s, sp == std::string::npos ? sp : sp - s));
            if (sp == std::string::npos) break;
            s = sp + 1;
        }
        if (f[0] == "H" && f.size() == 3) mail.headers.emplace_back(fromHex(f[1]), fromHex(f[2]));
        if (f[0] == "P" && f.size() == 6)
            mail.parts.push_back(
                {fromHex(f[1]), fromHex(f[2]), fromHex(f[3]), fromHex(f[4]), fromHex(f[5])});
        if (f[0] == "D" && f.size() == 2) mail.defects.push_back(fromHex(f[1]));
    }
    return mail;
}

// Every line of the file ends in CRLF, and no CR or LF stands alone.
inline bool onlyCRLF(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
        if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) return false;
    }
    return true;
}

// The raw header block (up to the first empty line), unfolded lines kept as written.
inline std::string headerBlock(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? bytes : bytes.substr(0, end + 2);
}

// A hub with a fresh store holding one account ("Jane Roe", user "jroe", domain
// "example.net") and the six fixed mailboxes.
class OutboundHub {
  public:
    OutboundHub() {
        AppDelegate_Shared::setShared(&app);
        app.setTheDomain("example.net");
        Store* s = app.managedObjectContext();
        account = s->insertMail();
        account.setName("Jane Roe");
        server = s->insertZintarServer();
        server.setAccountName("jroe");
        account.setZintarAccount(server);
        const auto& names = fixedMailboxNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            Mailbox box = s->insertMailbox();
            box.setName(names[i]);
            box.setIndex(static_cast<std::int64_t>(i));
            account.addMailboxesObject(box);
        }
        EXPECT_TRUE(app.mocSave());
        app.mailAccount();
    }
    ~OutboundHub() { AppDelegate_Shared::setShared(nullptr); }

    Store& store() { return *app.managedObjectContext(); }
    Mailbox mailbox(int index) { return app.fetchMailboxAtIndex(index); }
    std::string outboundDir() { return app.applicationSupportDirectory() + "/outbound"; }

    TempDataDir data;  // first: the hub's folders live in it
    AppDelegate_Shared app;
    Mail account;
    zintarServer server;
};

}  // namespace zintar::test
