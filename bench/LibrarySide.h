// The library's side of the benchmarks: one call of the mail job with its two file paths, and
// one message with a file attachment sent by the SMTP client component.
#pragma once

#include <string>

namespace korvalo::bench {

// The four texts of one SendMail call.
struct MailCall {
    std::string sender;
    std::string recipients;
    std::string subject;
    std::string body;
};

// Runs the whole work of one SendMail call with the given configuration and log files (read,
// rewrite, compose, deliver, log). Throws std::runtime_error unless the result is 1.
void SendMailInProcess(const std::string& configPath, const std::string& logPath,
                       const MailCall& call);

// The same call's work on its files alone: the configuration step and the three success lines
// of the log, with no message and no network.
void FileWorkInProcess(const std::string& configPath, const std::string& logPath,
                       const MailCall& call);

// The same call's message alone: composed as the mail job composes it, its header block built
// and its body cut into lines, then released; no files, no network.
void ComposeInProcess(const MailCall& call);

// Composes a message with a plain body and one attachment read from `file` (none when `file` is
// empty), connects a TIdSMTP to 127.0.0.1:port, sends it and disconnects.
void SendWithAttachment(int port, const MailCall& call, const std::string& file);

// The same with an HTML body (multipart/alternative with its derived text) and the file as a
// StreamAttachment read through a TFileStream, the way a database BLOB is read: the nested
// layout (MimeTreeWriter) inside multipart/mixed.
void SendNestedWithAttachment(int port, const MailCall& call, const std::string& file);

}  // namespace korvalo::bench
