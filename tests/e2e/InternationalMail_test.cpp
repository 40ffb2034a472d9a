// Text in other languages, long lines and international addresses, through whole SendMail calls:
// what a mail reader shows (Python's email package, policy default, after delivery to aiosmtpd)
// is the text meant, and what goes on the wire (recorded by a scripted server) keeps every line
// within 998 octets and 7-bit unless SMTPUTF8 is in use.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "entry/EntryPoint.h"
#include "support/AiosmtpdServer.h"
#include "support/MailParser.h"
#include "support/ScriptedSmtpServer.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::AcceptingScript;
using test::AiosmtpdServer;
using test::ReadFile;
using test::ScriptedSmtpServer;
using test::TempDir;
using test::WriteFile;

// What decode_mail.py reports of one message.
struct Decoded {
    std::string subject, fromName, fromAddr, to, mailFrom, charset, body;
    std::vector<std::string> defects;
};

Decoded Decode(const std::string& message, bool smtputf8 = false) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     KORVALO_SOURCE_DIR "/tests/e2e/decode_mail.py"};
    if (smtputf8) argv.push_back("--smtputf8");
    std::string output;
    const int rc = test::RunProcess(argv, message, &output);
    EXPECT_EQ(rc, 0) << output;
    Decoded d;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value =
            blank == std::string::npos ? "" : test::UnescapeRecord(line.substr(blank + 1));
        if (key == "SUBJECT") d.subject = value;
        if (key == "FROM_NAME") d.fromName = value;
        if (key == "FROM_ADDR") d.fromAddr = value;
        if (key == "TO") d.to = value;
        if (key == "MAIL_FROM") d.mailFrom = value;
        if (key == "CHARSET") d.charset = value;
        if (key == "BODY") d.body = std::regex_replace(value, std::regex("\r\n"), "\n");
        if (key == "DEFECT") d.defects.push_back(value);
    }
    return d;
}

// The lines of a wire text that break the rules of RFC 5322 2.1.1 and of a 7-bit transport.
std::vector<std::string> BadWireLines(const std::string& wire, bool allow8bit) {
    std::vector<std::string> bad;
    size_t start = 0;
    while (start < wire.size()) {
        size_t end = wire.find("\r\n", start);
        if (end == std::string::npos) end = wire.size();
        const std::string line = wire.substr(start, end - start);
        start = end + 2;
        bool eight = false;
        for (char c : line) eight = eight || static_cast<unsigned char>(c) >= 128;
        if (line.size() > 998 || (eight && !allow8bit) ||
            line.find_first_of("\r\n") != std::string::npos) {
            bad.push_back(line.substr(0, 80) + "... (" + std::to_string(line.size()) + " octets)");
        }
    }
    return bad;
}

std::string Repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

class InternationalMailTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!AiosmtpdServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        paths_.ConfigFile = dir_.File("Korvalo.conf");
        paths_.LogFile = dir_.File("Korvalo.log");
    }

    std::string Configure(int port, const std::string& more = "") {
        const std::string text =
            "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
            "\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n" + more + "\n";
        WriteFile(paths_.ConfigFile, text);
        return text;
    }

    std::string Log() const { return ReadFile(paths_.LogFile); }

    TempDir dir_;
    TEntryPaths paths_;
};

// Every case: the bytes the caller passes and the UTF-8 text a reader must see.
struct TextCase {
    const char* what;
    std::string config;  // extra lines of [Korvalo]
    std::string name, subject, body;
    std::string wantName, wantSubject, wantBody;
    std::string wantCharset;  // charset parameter of the body; "" for no Content-Type
};

std::vector<TextCase> TextCases() {
    const std::string longLine = Repeat("0123456789", 500);  // 5,000 characters
    const std::string dotAfterSoftBreak = Repeat("a", 72) + ".b";
    const std::string longWord = Repeat("x", 1000);
    return {
        {"ASCII", "", "Db Server", "Nightly report", "one\\ntwo", "Db Server", "Nightly report",
         "one\ntwo\n", ""},
        {"UTF-8 Latin", "", "Jörg Müller", "Grüße aus Köln", "Grüße\\nÄÖÜ äöü ß", "Jörg Müller",
         "Grüße aus Köln", "Grüße\nÄÖÜ äöü ß\n", "UTF-8"},
        {"UTF-8 Greek", "", "Νίκος", "Καλημέρα κόσμε", "Γειά σου κόσμε", "Νίκος", "Καλημέρα κόσμε",
         "Γειά σου κόσμε\n", "UTF-8"},
        {"UTF-8 Cyrillic", "", "Иван Петров", "Привет, мир", "Съешь же ещё этих мягких булок",
         "Иван Петров", "Привет, мир", "Съешь же ещё этих мягких булок\n", "UTF-8"},
        // A name too long for one encoded word: the words split between its words, so a reader
        // that joins encoded words shows it whole (not "Алиса Ивано ва").
        {"UTF-8 name of two encoded words", "", "Алиса Иванова",
         "Алиса Иванова прислала квартальный отчёт", "Отчёт", "Алиса Иванова",
         "Алиса Иванова прислала квартальный отчёт", "Отчёт\n", "UTF-8"},
        // Long enough that the encoded words split: no character may be cut between two.
        {"UTF-8 CJK", "", "山田太郎", Repeat("日本語のテキスト", 6), "中文测试\\n한국어",
         "山田太郎", Repeat("日本語のテキスト", 6), "中文测试\n한국어\n", "UTF-8"},
        {"UTF-8 four-byte emoji", "", "Party 🎉 People", Repeat("🎉", 30) + " done", "Cheers 🍻\\n🎉",
         "Party 🎉 People", Repeat("🎉", 30) + " done", "Cheers 🍻\n🎉\n", "UTF-8"},
        {"Latin-1 bytes", "", "J\xf6rg",
         "Gr\xfc\xdf"
         "e aus K\xf6ln",
         "Gr\xfc\xdf"
         "e",
         "Jörg", "Grüße aus Köln", "Grüße\n", "ISO-8859-1"},
        {"Windows-1252 quotes and euro", "", "\x93Q\x94 Shop", "\x93Quote\x94 costs \x80 5",
         "Price: \x80 5 \x96 \x84ok\x93", "“Q” Shop", "“Quote” costs € 5", "Price: € 5 – „ok“\n",
         "windows-1252"},
        {"configured windows-1251", "mail_charset=windows-1251", "\xc8\xe2\xe0\xed",
         "\xcf\xf0\xe8\xe2\xe5\xf2", "\xcc\xe8\xf0", "Иван", "Привет", "Мир\n", "windows-1251"},
        {"a 5,000-character line, a dot after a soft break, an unbroken 1,000-character subject",
         "", "Db", longWord, longLine + "\\n" + dotAfterSoftBreak, "Db", longWord,
         longLine + "\n" + dotAfterSoftBreak + "\n", "US-ASCII"},
        {"lines that are just a dot", "", "Db", "Dots", ".\\n..\\n.\\nend", "Db", "Dots",
         ".\n..\n.\nend\n", ""},
        {"lines that are just a dot in an 8-bit body", "", "Db", "Dots", "ä\\n.\\n.", "Db", "Dots",
         "ä\n.\n.\n", "UTF-8"},
    };
}

TEST_F(InternationalMailTest, ReadersSeeTheTextMeantAndTheWireStays7Bit) {
    // One server of each kind for the whole table: the scripted one records the wire of each
    // call on a connection of its own, aiosmtpd delivers what a reader gets.
    ScriptedSmtpServer scripted(AcceptingScript(1));
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    std::set<std::string> seen;
    int calls = 0;
    for (const TextCase& c : TextCases()) {
        SCOPED_TRACE(c.what);
        const std::string sender = c.name + " <db@example.org>";
        // The wire, exactly as sent.
        Configure(scripted.Port(), c.config);
        ASSERT_EQ(SendMailWith(paths_, sender.c_str(), "a@example.org", c.subject.c_str(),
                               c.body.c_str()),
                  1)
            << Log();
        ASSERT_TRUE(scripted.WaitForClosed(calls + 1));
        EXPECT_EQ(BadWireLines(scripted.Received(calls), false), std::vector<std::string>{});
        ++calls;

        // What a reader shows.
        Configure(server.Port(), c.config);
        ASSERT_EQ(SendMailWith(paths_, sender.c_str(), "a@example.org", c.subject.c_str(),
                               c.body.c_str()),
                  1)
            << Log();
        ASSERT_TRUE(server.WaitForMessages(seen.size() + 1)) << server.LogText();
        std::string text;
        for (const auto& message : server.Messages()) {
            if (seen.insert(message.path).second) text = message.text;
        }
        const Decoded d = Decode(text);
        EXPECT_EQ(d.subject, c.wantSubject);
        EXPECT_EQ(d.fromName, c.wantName);
        EXPECT_EQ(d.fromAddr, "db@example.org");
        EXPECT_EQ(d.body, c.wantBody);
        EXPECT_EQ(d.charset, c.wantCharset);
        EXPECT_EQ(d.defects, std::vector<std::string>{});
    }
}

// The configuration names the charset for bytes of unknown encoding; a bad name is an error of
// the configuration step, and the rewrite never adds the key.
TEST_F(InternationalMailTest, MailCharsetIsCheckedAndNeverWritten) {
    ScriptedSmtpServer scripted(AcceptingScript(1));
    const std::string bad = Configure(scripted.Port(), "mail_charset=windows 1251");
    EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"), -1);
    EXPECT_NE(Log().find("#ERROR (-1)# - mail_charset \"windows 1251\" is not a character set "
                         "name"),
              std::string::npos)
        << Log();
    EXPECT_EQ(scripted.ConnectionCount(), 0);

    // Without the key the rewrite of the file leaves it out.
    WriteFile(paths_.ConfigFile, "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" +
                                     std::to_string(scripted.Port()) + "\n");
    EXPECT_EQ(SendMailWith(paths_, "db@example.org", "a@example.org", "s", "b"), 1) << Log();
    EXPECT_EQ(ReadFile(paths_.ConfigFile).find("mail_charset"), std::string::npos);
}

// user@bücher.example goes out as user@xn--bcher-kva.example, in the envelope and the header.
TEST_F(InternationalMailTest, InternationalDomainsGoOutAsALabels) {
    AiosmtpdServer server;
    ASSERT_TRUE(server.Running());
    Configure(server.Port());
    ASSERT_EQ(SendMailWith(paths_, "Jörg <joerg@bücher.example>",
                           "user@bücher.example, Ana <ana@straße.example>", "s", "b"),
              1)
        << Log();
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    const auto messages = server.Messages();
    EXPECT_EQ(messages[0].mailFrom, "joerg@xn--bcher-kva.example");
    EXPECT_EQ(messages[0].rcptTo, (std::vector<std::string>{"user@xn--bcher-kva.example",
                                                            "ana@xn--strae-oqa.example"}));
    const Decoded d = Decode(messages[0].text);
    EXPECT_EQ(d.fromName, "Jörg");
    EXPECT_EQ(d.fromAddr, "joerg@xn--bcher-kva.example");
    EXPECT_EQ(d.to, "user@xn--bcher-kva.example, ana@xn--strae-oqa.example");
    EXPECT_NE(messages[0].text.find("@xn--bcher-kva.example>\nX-Priority"), std::string::npos)
        << "the Message-ID takes the A-label domain of the sender\n"
        << messages[0].text;
}

// An address that is not UTF-8, or a non-ASCII local part towards a server without SMTPUTF8,
// ends the call with -2 before MAIL FROM.
TEST_F(InternationalMailTest, AddressesThatCannotBeSentFailBeforeMailFrom) {
    struct Case {
        const char* what;
        std::string sender, recipients, logText;
        bool connects;
    };
    const Case cases[] = {
        {"Latin-1 domain", "db@example.org",
         "user@b\xfc"
         "cher.example",
         "#ERROR (-2)# - Address \"user@b\xfc"
         "cher.example\" is not UTF-8 text",
         false},
        {"UTF-8 local part, no SMTPUTF8", "jörg@example.org", "a@example.org",
         "#ERROR (-2)# - Address \"jörg@example.org\" not sent: its local part is not ASCII and "
         "127.0.0.1:",
         true},
        {"UTF-8 local part of a recipient", "db@example.org", "a@example.org, 用户@example.org",
         "#ERROR (-2)# - Address \"用户@example.org\" not sent", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        paths_.LogFile = dir.File("Korvalo.log");
        ScriptedSmtpServer scripted(AcceptingScript(1));
        Configure(scripted.Port());
        EXPECT_EQ(SendMailWith(paths_, c.sender.c_str(), c.recipients.c_str(), "s", "b"), -2);
        EXPECT_NE(Log().find(c.logText), std::string::npos) << Log();
        if (c.connects) {
            ASSERT_TRUE(scripted.WaitForClosed(1));
            EXPECT_EQ(scripted.Received(0).find("MAIL FROM"), std::string::npos)
                << scripted.Received(0);
        } else {
            EXPECT_EQ(scripted.ConnectionCount(), 0);
        }
    }
}

// RFC 6531/6532: with SMTPUTF8 offered, MAIL FROM carries the parameter and the header text is
// UTF-8 as it is; the body stays quoted-printable.
TEST_F(InternationalMailTest, Utf8LocalPartsTravelWithSmtpUtf8) {
    {
        ScriptedSmtpServer scripted(AcceptingScript(1, {"SMTPUTF8"}));
        Configure(scripted.Port());
        ASSERT_EQ(SendMailWith(paths_, "Jörg <jörg@bücher.example>", "用户@example.org", "Grüße 🎉",
                               "Grüße"),
                  1)
            << Log();
        ASSERT_TRUE(scripted.WaitForClosed(1));
        const std::string wire = scripted.Received(0);
        EXPECT_NE(wire.find("MAIL FROM:<jörg@xn--bcher-kva.example> SMTPUTF8\r\n"),
                  std::string::npos)
            << wire;
        EXPECT_NE(wire.find("RCPT TO:<用户@example.org>\r\n"), std::string::npos) << wire;
        EXPECT_NE(wire.find("\r\nFrom: \"Jörg\" <jörg@xn--bcher-kva.example>\r\n"),
                  std::string::npos)
            << wire;
        EXPECT_NE(wire.find("\r\nSubject: Grüße 🎉\r\n"), std::string::npos) << wire;
        EXPECT_NE(wire.find("\r\n\r\nGr=C3=BC=C3=9Fe\r\n.\r\n"), std::string::npos) << wire;
        EXPECT_EQ(BadWireLines(wire, true), std::vector<std::string>{});
    }
    AiosmtpdServer server({"--smtputf8"});
    ASSERT_TRUE(server.Running());
    Configure(server.Port());
    ASSERT_EQ(SendMailWith(paths_, "Jörg Müller <jörg@example.org>", "用户@example.org", "Grüße 🎉",
                           "Grüße\\n🎉"),
              1)
        << Log() << server.LogText();
    ASSERT_TRUE(server.WaitForMessages(1)) << server.LogText();
    const Decoded d = Decode(server.Messages()[0].text, true);
    EXPECT_EQ(d.mailFrom, "jörg@example.org");
    EXPECT_EQ(d.subject, "Grüße 🎉");
    EXPECT_EQ(d.fromName, "Jörg Müller");
    EXPECT_EQ(d.fromAddr, "jörg@example.org");
    EXPECT_EQ(d.to, "用户@example.org");
    EXPECT_EQ(d.body, "Grüße\n🎉\n");
    // Python's address parser flags every non-ASCII local part, whatever the policy says.
    std::vector<std::string> defects = d.defects;
    std::erase(defects, "NonASCIILocalPartDefect");
    EXPECT_EQ(defects, std::vector<std::string>{});
}

}  // namespace
}  // namespace korvalo
