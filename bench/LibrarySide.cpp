// The library's side of the benchmarks (see LibrarySide.h).
#include "LibrarySide.h"

#include <stdexcept>

#include "entry/ActivityLog.h"
#include "entry/EntryPoint.h"
#include "entry/MailJob.h"
#include "message/IdMessage.h"
#include "message/MailContent.h"
#include "runtime/DateTime.h"
#include "smtp/IdSMTP.h"

namespace korvalo::bench {

// Drives the library for the benchmarks at several depths: a whole SendMail call, its file work
// alone, its message alone, and sending with an attachment through the SMTP component. The first
// two hand the library a pair of file paths and turn a result other than 1 into an exception. The
// others build a TIdMessage directly and use neither a configuration nor a log, so the sending
// functions set host and port themselves before they connect. Nothing is shared between calls
// here.
void SendMailInProcess(const std::string& configPath, const std::string& logPath,
                       const MailCall& call) {
    TEntryPaths paths;
    paths.ConfigFile = configPath;
    paths.LogFile = logPath;
    int32_t result = SendMailWith(paths, call.sender.c_str(), call.recipients.c_str(),
                                  call.subject.c_str(), call.body.c_str());
    if (result != 1) {
        throw std::runtime_error("SendMail returned " + std::to_string(result) + " (see " +
                                 logPath + ")");
    }
}

void FileWorkInProcess(const std::string& configPath, const std::string& logPath,
                       const MailCall& call) {
    TEntryPaths paths;
    paths.ConfigFile = configPath;
    paths.LogFile = logPath;
    // The success lines at their levels, as the mail job writes them (one open, one write).
    auto job = [](const TConfiguration& config, const MailRequest& arguments,
                  const std::string& log) {
        const std::string recipients = RecipientsLogText(arguments);
        const std::string sender = SenderLogText(arguments);
        const std::string server = ServerLogText(config);
        WriteLogLines(log, {{2, recipients}, {3, sender}, {4, server}});
    };
    // The request is built from the same four texts as a real call, because the log lines above
    // are derived from it.
    int32_t result = RunEntry(paths,
                              RequestOfCall(call.sender.c_str(), call.recipients.c_str(),
                                            call.subject.c_str(), call.body.c_str()),
                              job);
    if (result != 1)
        throw std::runtime_error("the configuration step failed (see " + logPath + ")");
}

void ComposeInProcess(const MailCall& call) {
    TIdMessage message;
    message.From().SetText(call.sender);
    message.Recipients().SetListText(call.recipients);
    // Applies the break substitution that a call's body needs, since callers write a line break as
    // a backslash and an n.
    message.Body().SetText(SubstituteBodyBreaks(call.body));
    message.SetSubject(call.subject);
    // This Now() comes from the library's headers. Including BenchSupport.h here would let the
    // benchmark clock of the same name hide it.
    message.SetDate(Now());
    message.ExtraHeaders().SetValues("X-Mailer", kMailAgent);
    // Building the headers is part of the measured work; the count check also shows that it
    // produced something.
    if (message.BuildHeaders()->Count() == 0) throw std::runtime_error("no header block");
}

void SendWithAttachment(int port, const MailCall& call, const std::string& file) {
    // Composed as the mail job composes a call's message, plus one file attachment.
    TIdMessage message;
    message.From().SetText(call.sender);
    message.Recipients().SetListText(call.recipients);
    message.Body().SetText(call.body);
    message.SetSubject(call.subject);
    message.SetDate(Now());
    // The attachment is tied to the message through Parts(), so the returned object is not kept
    // here. It must be added before Send.
    if (!file.empty()) TIdAttachment::Create(message.Parts(), file);
    TIdSMTP smtp;
    smtp.SetMailAgent("Korvalo UDF for Firebird");
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(port);
    smtp.Connect(TimeoutDefault);
    smtp.Send(message);
    smtp.Disconnect();
}

void SendNestedWithAttachment(int port, const MailCall& call, const std::string& file) {
    TIdMessage message;
    message.From().SetText(call.sender);
    message.Recipients().SetListText(call.recipients);
    message.SetSubject(call.subject);
    message.SetDate(Now());
    MailContent content;
    content.Html = "<html><body><h1>Report</h1><p>" + call.body + "</p></body></html>";
    // The file name is captured by value and the file is opened only when the function is called,
    // so the content holds no open stream before that. Unlike in SendWithAttachment, an empty name
    // is not skipped: file must name a readable file.
    content.Attachments.push_back({"report.bin", "", "", [file]() -> std::unique_ptr<TStream> {
                                       return std::make_unique<TFileStream>(
                                           file, TFileStream::fmOpenRead);
                                   }});
    // Turns the HTML and the attachment into parts of the message, so it comes after content is
    // filled and before Send.
    AddMailContent(message, content);
    TIdSMTP smtp;
    smtp.SetMailAgent("Korvalo UDF for Firebird");
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(port);
    smtp.Connect(TimeoutDefault);
    smtp.Send(message);
    smtp.Disconnect();
}

}  // namespace korvalo::bench
