// The module's routines apart from the engine: the send routine is SendMail's job on the same
// files with the same results, and the queue routine's address check refuses what the mail
// job could not address.
#include "udr/UdrMail.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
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

}  // namespace
}  // namespace korvalo
