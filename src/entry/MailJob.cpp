// The mail job.
#include "entry/MailJob.h"

#include "entry/ActivityLog.h"
#include "runtime/DateTime.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Levels of the success lines: recipients, sender and subject, server.
constexpr int32_t kRecipientsLevel = 2;
constexpr int32_t kSenderLevel = 3;
constexpr int32_t kServerLevel = 4;

}  // namespace

std::string SubstituteBodyBreaks(std::string_view body) {
    static constexpr struct {
        std::string_view from;
        std::string_view to;
    } kPasses[] = {{"\\N", "\r"}, {"\\R", "\n"},  {"\\n", "\r"},
                   {"\\r", "\n"}, {"<br>", "\r"}, {"<BR>", "\r"}};
    std::string text(body);
    for (const auto& pass : kPasses) text = ReplaceAll(text, pass.from, pass.to);
    return text;
}

void ComposeMessage(TIdMessage& message, const TConfiguration& config,
                    const TMailArguments& arguments) {
    message.From().SetText(arguments.Sender);
    message.Recipients().SetListText(arguments.Recipients);
    message.Body().SetText(SubstituteBodyBreaks(arguments.Body));
    if (!config.Bcc.empty()) message.BccList().Add()->SetAddress(config.Bcc);
    message.SetSubject(arguments.Subject);
    message.SetDate(Now());
}

std::string RecipientsLogText(const TMailArguments& arguments) {
    return "          OK -  To: " + arguments.Recipients;
}

std::string SenderLogText(const TMailArguments& arguments) {
    return "              From: " + arguments.Sender + " Subject: " + arguments.Subject;
}

std::string ServerLogText(const TConfiguration& config) {
    return "              SMTP: " + config.SmtpHost + ": " + IntToStr(config.SmtpPort);
}

}  // namespace korvalo
