// The module's routines apart from the engine: the send routine is SendMail's job on the same
// files with the same results, and the queue routine's address check refuses what the mail
// job could not address.
#include "udr/UdrMail.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ExpectThrow.h"
#include "support/ScriptedSmtpServer.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

using test::AcceptingScript;
using test::ReadFile;
using test::ScriptedSmtpServer;
using test::TempDir;
using test::WriteFile;

std::string Config(int port) {
    return "[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
           "\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n\n";
}

// Time stamps of the log and the Date (and Message-ID) lines of the wire vary from call to call.
std::string Stable(const std::string& text) {
    static const std::regex varying(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - |(^|\r\n)(Date|Message-ID): [^\r\n]*");
    return std::regex_replace(text, varying, "$1");
}

struct Outcome {
    int32_t result;
    std::string wire;    // every byte the client sent
    std::string log;     // the log lines of the call
    std::string config;  // the configuration file after the call
};

// One call through `entry` against a server that accepts `recipients` recipients (with none,
// it refuses the data as a real server does).
template <typename Entry>
Outcome CallEntry(int recipients, const Entry& entry, bool server_up = true) {
    TempDir dir;
    TEntryPaths paths{dir.File("Korvalo.conf"), dir.File("Korvalo.log")};
    ScriptedSmtpServer server(
        recipients > 0
            ? AcceptingScript(recipients)
            : test::SmtpScript{
                  test::Reply("220 test.example ESMTP ready"),
                  test::Reply("250 test.example greets you"), test::Reply("250 2.0.0 Reset state"),
                  test::Reply("250 2.1.0 Sender ok"),
                  test::Reply("503 5.5.1 Error: need RCPT command"), test::Reply("221 2.0.0 Bye")});
    WriteFile(paths.ConfigFile, Config(server_up ? server.Port() : 1));
    WriteFile(paths.LogFile, "");
    Outcome outcome;
    outcome.result = entry(paths);
    if (server_up && server.ConnectionCount() > 0) {
        EXPECT_TRUE(server.WaitForClosed(1));
    }
    // The two calls of a comparison talk to two servers on two ports.
    const std::regex port(std::to_string(server_up ? server.Port() : 1) + "\\b");
    outcome.wire = Stable(server.Received(0));
    outcome.log = std::regex_replace(Stable(ReadFile(paths.LogFile)), port, "PORT");
    outcome.config = std::regex_replace(ReadFile(paths.ConfigFile), port, "PORT");
    return outcome;
}

const char* Pointer(const TUdrText& text) { return text ? text->c_str() : nullptr; }

// The send routine against SendMail's own entry, argument for argument: a NULL argument does
// what a null pointer does, and wire, log, configuration and result are the same.
TEST(UdrSendMailTest, SameJobAndResultsAsSendMail) {
    const struct {
        const char* what;
        TUdrMailArguments arguments;
        int recipients;
        bool server_up;
        int32_t expected;
    } kCases[] = {
        {"all given",
         {"Db <db@example.org>", "a@example.org, B <b@example.org>", "Report",
          "line one\\nline two"},
         2,
         true,
         kResultSent},
        {"NULL sender, subject and body",
         {std::nullopt, "a@example.org", std::nullopt, std::nullopt},
         1,
         true,
         kResultSent},
        {"NULL recipients: refused at DATA",
         {"db@example.org", std::nullopt, "s", "b"},
         0,
         true,
         kResultMailFailed},
        {"server down", {"db@example.org", "a@example.org", "s", "b"}, 1, false, kResultMailFailed},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Outcome udr = CallEntry(
            c.recipients,
            [&](const TEntryPaths& paths) { return SendUtf8MailWith(paths, c.arguments); },
            c.server_up);
        const Outcome udf = CallEntry(
            c.recipients,
            [&](const TEntryPaths& paths) {
                return SendMailWith(paths, Pointer(c.arguments.Sender),
                                    Pointer(c.arguments.Recipients), Pointer(c.arguments.Subject),
                                    Pointer(c.arguments.Body));
            },
            c.server_up);
        EXPECT_EQ(udr.result, c.expected);
        EXPECT_EQ(udr.result, udf.result);
        EXPECT_EQ(udr.wire, udf.wire);
        EXPECT_EQ(udr.log, udf.log);
        EXPECT_EQ(udr.config, udf.config);
        if (c.expected == kResultSent) {
            EXPECT_NE(udr.wire.find("\r\n.\r\n"), std::string::npos) << udr.wire;
        } else {
            EXPECT_NE(udr.log.find("#ERROR (-2)# - "), std::string::npos) << udr.log;
        }
    }
}

// The optional parameters: Cc and Bcc in the envelope, Bcc in no header, Reply-To, the HTML
// body in the nested layout, the priority and the caller's own header fields; a refused field or
// priority ends the call as a composing fault does, before anything is sent.
TEST(UdrSendMailTest, OptionalParametersReachTheMessage) {
    TUdrMailArguments full{"db@example.org", "a@example.org", "Report", "text"};
    full.Cc = "c@example.org";
    full.Bcc = "hidden@example.org";
    full.ReplyTo = "dba@example.org";
    full.BodyHtml = "<p>Hello</p>";
    full.Priority = "low";
    full.Headers = "List-Unsubscribe: <https://example.org/u>\nX-Report: 7";
    const Outcome sent =
        CallEntry(3, [&](const TEntryPaths& paths) { return SendUtf8MailWith(paths, full); });
    ASSERT_EQ(sent.result, kResultSent) << sent.log;
    const std::string& wire = sent.wire;
    for (const char* command :
         {"RCPT TO:<a@example.org>", "RCPT TO:<c@example.org>", "RCPT TO:<hidden@example.org>"}) {
        EXPECT_NE(wire.find(std::string(command) + "\r\n"), std::string::npos) << command;
    }
    const size_t data = wire.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos);
    // Up to the first boundary line: the header block and the preamble (Stable() has taken the
    // Date and Message-ID lines out, so an empty line no longer ends the header here).
    const std::string header = wire.substr(data, wire.find("\r\n--=_", data) - data);
    EXPECT_EQ(header.find("hidden@example.org"), std::string::npos) << header;
    for (const char* line :
         {"\r\nCc: c@example.org\r\n", "\r\nReply-To: dba@example.org\r\n", "\r\nX-Priority: 5\r\n",
          "\r\nImportance: low\r\n", "\r\nList-Unsubscribe: <https://example.org/u>\r\n",
          "\r\nX-Report: 7\r\n", "\r\nContent-Type: multipart/alternative;"}) {
        EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
    }
    EXPECT_NE(wire.find("Content-Type: text/html; charset=\"US-ASCII\""), std::string::npos);

    const struct {
        const char* what;
        TUdrText priority, headers;
        std::string error;
    } kRefused[] = {
        {"a header the message writes itself", std::nullopt, "Bcc: x@example.org",
         "Extra header field not allowed: Bcc"},
        {"a line break inside a value", std::nullopt, "X-A: 1\r\n folded",
         "Extra header field holds a line break: X-A"},
        {"an unknown priority", "urgent", std::nullopt,
         "Priority must be high, normal or low: urgent"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        TUdrMailArguments arguments{"db@example.org", "a@example.org", "s", "b"};
        arguments.Priority = c.priority;
        arguments.Headers = c.headers;
        const Outcome refused = CallEntry(
            1, [&](const TEntryPaths& paths) { return SendUtf8MailWith(paths, arguments); });
        EXPECT_EQ(refused.result, kResultMailFailed);
        EXPECT_NE(refused.log.find("#ERROR (-2)# - " + c.error), std::string::npos) << refused.log;
        EXPECT_EQ(refused.wire.find("DATA"), std::string::npos) << refused.wire;
    }
}

TEST(UdrSendMailTest, UnreadableConfigurationIsMinusOne) {
    TempDir dir;
    TEntryPaths paths{dir.File("missing/Korvalo.conf"), dir.File("Korvalo.log")};
    EXPECT_EQ(SendUtf8MailWith(paths, {"a@example.org", "b@example.org", "s", "b"}),
              kResultConfigurationFailed);
    EXPECT_NE(ReadFile(paths.LogFile).find("#ERROR (-1)# - "), std::string::npos);
}

TEST(UdrQueueCheckTest, AddressTable) {
    const struct {
        TUdrText sender;
        TUdrText recipients;
        const char* error;  // nullptr: accepted; else a part of the error text
    } kCases[] = {
        {"Db <db@example.org>", "a@example.org", nullptr},
        {std::nullopt, "a@example.org", nullptr},  // null reverse path (RFC 5321 4.5.5)
        {"", "a@example.org, \"Bea, B.\" <b@example.org>; c@example.org", nullptr},
        {"\"Grüße\" <gruss@bücher.example>", "Zoë <zoe@example.org>", nullptr},
        {"db@example.org", std::nullopt, "recipients \"\": no recipient address"},
        {"db@example.org", "", "recipients \"\": no recipient address"},
        {"db@example.org", " , ;", "no recipient address"},
        {"db@example.org", "bob", "recipient 1 of \"bob\": \"bob\" is not an address"},
        {"db@example.org", "a@example.org, Bob <>",
         "recipient 2 of \"a@example.org, Bob <>\": \"Bob\" is not an address"},
        {"db@example.org", "a@", "recipient 1 of \"a@\": \"a@\" is not an address"},
        {"db@example.org", "@example.org", "not an address"},
        {"db@example.org", "<a@example.org> b@example.org", "@ Outside address"},
        {"nobody", "a@example.org", "sender \"nobody\": \"nobody\" is not an address"},
        {"Db <db@example.org> x@y", "a@example.org",
         "sender \"Db <db@example.org> x@y\": @ Outside"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sender.value_or("<NULL>") + " / " + c.recipients.value_or("<NULL>"));
        TUdrMailArguments arguments{c.sender, c.recipients, "s", "b"};
        if (c.error == nullptr) {
            EXPECT_NO_THROW(CheckQueueAddresses(arguments));
            continue;
        }
        test::ExpectThrowAs<EQueueAddressError>(
            [&] { CheckQueueAddresses(arguments); },
            [&](const EQueueAddressError& e) {
                EXPECT_EQ(e.Message().rfind("KORVALO_QUEUE_MAIL: ", 0), 0u) << e.Message();
                EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
            });
    }
}

// The optional address lists of the full queue routine: checked like the recipients, but an
// empty list is allowed.
TEST(UdrQueueCheckTest, CcBccAndReplyTo) {
    const struct {
        TUdrText cc, bcc, reply_to;
        const char* error;
    } kCases[] = {
        {"c@example.org, D <d@example.org>", "h@example.org", "r@example.org", nullptr},
        {"", "", "", nullptr},
        {std::nullopt, std::nullopt, std::nullopt, nullptr},
        {"carl", std::nullopt, std::nullopt,
         "cc address 1 of \"carl\": \"carl\" is not an address"},
        {std::nullopt, "h@example.org, Bob <>", std::nullopt,
         "bcc address 2 of \"h@example.org, Bob <>\""},
        {std::nullopt, std::nullopt, "@example.org", "reply-to address 1 of"},
    };
    for (const auto& c : kCases) {
        TUdrMailArguments arguments{"db@example.org", "a@example.org", "s", "b"};
        arguments.Cc = c.cc;
        arguments.Bcc = c.bcc;
        arguments.ReplyTo = c.reply_to;
        SCOPED_TRACE(c.cc.value_or("<NULL>") + " / " + c.bcc.value_or("<NULL>"));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(CheckQueueAddresses(arguments));
            continue;
        }
        test::ExpectThrowAs<EQueueAddressError>(
            [&] { CheckQueueAddresses(arguments); },
            [&](const EQueueAddressError& e) {
                EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
            });
    }
}

// What the outbox's rules judge: each mailbox of a list with its domain, as written and as the
// mail goes out (A-labels), read by the mail job's parser (groups, quoted commas, a quoted "@" in
// the local part), or the element that is no address.
TEST(UdrListAddressesTest, MailboxesWithTheirDomains) {
    // address, domain, ASCII address, ASCII domain
    using Listed = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;
    const struct {
        const char* text;
        Listed listed;
        const char* error;  // nullptr: listed as given; else the start of the error text
    } kCases[] = {
        {"", {}, nullptr},
        {" , ;", {}, nullptr},
        {"Ann <ann@Mail.Example.org>, \"Bea, B.\" <b@example.org>",
         {{"ann@Mail.Example.org", "Mail.Example.org", "ann@Mail.Example.org", "Mail.Example.org"},
          {"b@example.org", "example.org", "b@example.org", "example.org"}},
         nullptr},
        {"Team: c@x.example, d@y.example;",
         {{"c@x.example", "x.example", "c@x.example", "x.example"},
          {"d@y.example", "y.example", "d@y.example", "y.example"}},
         nullptr},
        {"\"a@evil.example\"@good.example",
         {{"\"a@evil.example\"@good.example", "good.example", "\"a@evil.example\"@good.example",
           "good.example"}},
         nullptr},
        {"Zo\u00eb <zo\u00eb@b\u00fccher.example>",
         {{"zo\u00eb@b\u00fccher.example", "b\u00fccher.example", "zo\u00eb@xn--bcher-kva.example",
           "xn--bcher-kva.example"}},
         nullptr},
        {"ok@example.org, ops", {}, "KORVALO_ADDRESSES: Address \"ops\" is not an address"},
        {"a@example.org x@y.example", {}, "KORVALO_ADDRESSES: "},
        {"Bob <>", {}, "KORVALO_ADDRESSES: "},
        {"a@b\xff\xfe.example", {}, "KORVALO_ADDRESSES: \"a@b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            Listed listed;
            for (const TListedAddress& entry : ListAddresses(c.text))
                listed.emplace_back(entry.Address, entry.Domain, entry.AsciiAddress,
                                    entry.AsciiDomain);
            EXPECT_EQ(listed, c.listed);
            continue;
        }
        test::ExpectThrowAs<EQueueAddressError>([&] { ListAddresses(c.text); },
                                                [&](const EQueueAddressError& e) {
                                                    EXPECT_EQ(e.Message().rfind(c.error, 0), 0u)
                                                        << e.Message();
                                                });
    }
}

}  // namespace
}  // namespace korvalo
