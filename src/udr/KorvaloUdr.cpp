// The external routines of libKorvaloUdr.so, as the database engine's UDR plug-in calls them.
// The only file of the system that includes the engine's headers.
#define FB_UDR_STATUS_TYPE ::Firebird::ThrowStatusWrapper
#include <firebird/UdrCppEngine.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Version.h"
#include "udr/UdrMail.h"

namespace {

using korvalo::TUdrMailArguments;
using korvalo::TUdrText;

// The engine's numbers of character sets ASCII and UTF8 (RDB$CHARACTER_SETS).
constexpr unsigned kCharsetAscii = 2;
constexpr unsigned kCharsetUtf8 = 4;
// KORVALO_VERSION's result: VARCHAR(32) CHARACTER SET ASCII, one byte per character.
constexpr unsigned kVersionBytes = 32;
// The declared lengths in characters, and in bytes of UTF-8 (at most four per character).
constexpr unsigned kSenderBytes = 1024 * 4;
constexpr unsigned kRecipientsBytes = 8191 * 4;
constexpr unsigned kSubjectBytes = 1024 * 4;
constexpr unsigned kReplyToBytes = 1024 * 4;
constexpr unsigned kPriorityBytes = 32 * 4;
constexpr unsigned kRelayBytes = 63 * 4;
// KORVALO_ADDRESSES' columns: VARCHAR(1024) CHARACTER SET UTF8 each.
constexpr unsigned kListedBytes = 1024 * 4;
// The subtype of text blobs.
constexpr unsigned char kBlobSubtypeText = 1;

// An engine interface released when it goes.
template <typename T>
class Released {
  public:
    explicit Released(T* object) noexcept : object_(object) {}
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        if (object_ != nullptr) object_->release();
    }
    T* operator->() const noexcept { return object_; }
    T* get() const noexcept { return object_; }

  private:
    T* object_;
};

// A blob opened for reading; close() ends it (and releases the interface), otherwise the
// destructor releases it unclosed.
class ReadBlob {
  public:
    ReadBlob(FB_UDR_STATUS_TYPE* status, Firebird::IAttachment* attachment,
             Firebird::ITransaction* transaction, ISC_QUAD* id) {
        // No blob parameter buffer: a filter asked for there takes the source as binary and
        // makes every non-ASCII byte a dot. The message format already makes the engine hand
        // over UTF-8 text (KORVALO_UTF8_TEXT_BLOB).
        blob_ = attachment->openBlob(status, transaction, id, 0, nullptr);
    }
    ReadBlob(const ReadBlob&) = delete;
    ReadBlob& operator=(const ReadBlob&) = delete;
    ~ReadBlob() {
        if (blob_ != nullptr) blob_->release();
    }

    std::string ReadAll(FB_UDR_STATUS_TYPE* status) {
        std::string text;
        char buffer[32 * 1024];
        for (;;) {
            unsigned length = 0;
            const int result = blob_->getSegment(status, sizeof buffer, buffer, &length);
            if (result == Firebird::IStatus::RESULT_NO_DATA) break;
            text.append(buffer, length);
        }
        blob_->close(status);
        blob_ = nullptr;  // close() has released it
        return text;
    }

  private:
    Firebird::IBlob* blob_ = nullptr;
};

template <unsigned N>
TUdrText Text(const Firebird::FbVarChar<N>& field, ISC_SHORT null) {
    if (null) return std::nullopt;
    return std::string(field.str, field.length);
}

// Sets an error for the caller's statement ("@1" of isc_random) from a message text.
void RaiseError(FB_UDR_STATUS_TYPE* status, const std::string& message) {
    const intptr_t vector[] = {isc_arg_gds, isc_random, isc_arg_string,
                               reinterpret_cast<intptr_t>(message.c_str()), isc_arg_end};
    throw Firebird::FbException(status, vector);
}

}  // namespace

// A text BLOB of character set UTF8, as a field of FB_UDR_MESSAGE (whose own FB_BLOB leaves the
// subtype binary: the engine would then hand over the bytes of any character set unconverted).
#define FB__META_KORVALO_UTF8_TEXT_BLOB                   \
    builder->setType(status, index, SQL_BLOB);            \
    builder->setLength(status, index, sizeof(ISC_QUAD));  \
    builder->setSubType(status, index, kBlobSubtypeText); \
    builder->setCharSet(status, index, kCharsetUtf8);
#define FB__TYPE_KORVALO_UTF8_TEXT_BLOB ISC_QUAD

// The four parameters of both functions, as UTF-8 whatever the declaration says: the engine
// transliterates the caller's values into this form, or raises "Malformed string" when it
// cannot (text of character set NONE or OCTETS that is not UTF-8).
#define KORVALO_UDR_MAIL_PARAMETERS                                   \
    (FB_INTL_VARCHAR(kSenderBytes, kCharsetUtf8), sender)(            \
        FB_INTL_VARCHAR(kRecipientsBytes, kCharsetUtf8), recipients)( \
        FB_INTL_VARCHAR(kSubjectBytes, kCharsetUtf8), subject)(KORVALO_UTF8_TEXT_BLOB, body)

// The optional parameters of the full routines, after the four: CC, BCC, REPLY_TO, BODY_HTML,
// PRIORITY, HEADERS (declared DEFAULT NULL, so a call may leave them out).
#define KORVALO_UDR_MAIL_OPTIONAL_PARAMETERS                                                      \
    (KORVALO_UTF8_TEXT_BLOB, cc)(KORVALO_UTF8_TEXT_BLOB, bcc)(                                    \
        FB_INTL_VARCHAR(kReplyToBytes, kCharsetUtf8), replyTo)(KORVALO_UTF8_TEXT_BLOB, bodyHtml)( \
        FB_INTL_VARCHAR(kPriorityBytes, kCharsetUtf8), priority)(KORVALO_UTF8_TEXT_BLOB, headers)

// KORVALO_QUEUE_MAIL's last optional parameter: RELAY, the relay group of the worker's
// configuration the mail goes through (NULL: [Korvalo]).
#define KORVALO_UDR_QUEUE_RELAY_PARAMETER (FB_INTL_VARCHAR(kRelayBytes, kCharsetUtf8), relay)

namespace {

TUdrText BlobText(FB_UDR_STATUS_TYPE* status, Firebird::IExternalContext* context,
                  const ISC_QUAD& blob, ISC_SHORT null) {
    if (null) return std::nullopt;
    Released<Firebird::IAttachment> attachment(context->getAttachment(status));
    Released<Firebird::ITransaction> transaction(context->getTransaction(status));
    ISC_QUAD id = blob;
    ReadBlob reader(status, attachment.get(), transaction.get(), &id);
    return reader.ReadAll(status);
}

TUdrMailArguments ReadArguments(FB_UDR_STATUS_TYPE* status, Firebird::IExternalContext* context,
                                const auto* in) {
    TUdrMailArguments arguments;
    arguments.Sender = Text(in->sender, in->senderNull);
    arguments.Recipients = Text(in->recipients, in->recipientsNull);
    arguments.Subject = Text(in->subject, in->subjectNull);
    arguments.Body = BlobText(status, context, in->body, in->bodyNull);
    if constexpr (requires { in->headers; }) {
        arguments.Cc = BlobText(status, context, in->cc, in->ccNull);
        arguments.Bcc = BlobText(status, context, in->bcc, in->bccNull);
        arguments.ReplyTo = Text(in->replyTo, in->replyToNull);
        arguments.BodyHtml = BlobText(status, context, in->bodyHtml, in->bodyHtmlNull);
        arguments.Priority = Text(in->priority, in->priorityNull);
        arguments.Headers = BlobText(status, context, in->headers, in->headersNull);
    }
    return arguments;
}

void SendMail(FB_UDR_STATUS_TYPE* status, Firebird::IExternalContext* context, const auto* in,
              auto* out) {
    static const korvalo::TEntryPaths paths;  // "/etc/Korvalo.conf", "/var/log/Korvalo.log"
    TUdrMailArguments arguments;
    try {
        arguments = ReadArguments(status, context, in);
    } catch (const Firebird::FbException&) {
        throw;
    } catch (...) {
        RaiseError(status, "KORVALO_SEND_MAIL: " + korvalo::CurrentExceptionText());
    }
    out->resultNull = FB_FALSE;
    out->result = korvalo::SendUtf8MailWith(paths, arguments);
}

}  // namespace

// KORVALO_SEND_MAIL(SENDER, RECIPIENTS, SUBJECT, BODY) RETURNS INTEGER: SendMail's job with
// UTF-8 text; 1 sent, -1 configuration step failed, -2 composing or delivering failed.
FB_UDR_BEGIN_FUNCTION(send_mail)
FB_UDR_MESSAGE(InMessage, KORVALO_UDR_MAIL_PARAMETERS);
FB_UDR_MESSAGE(OutMessage, (FB_INTEGER, result));

FB_UDR_EXECUTE_FUNCTION { SendMail(status, context, in, out); }
FB_UDR_END_FUNCTION

// KORVALO_SEND_MAIL with the optional parameters too (Cc, Bcc, Reply-To, HTML, priority, extra
// header fields); the four-parameter entry stays for databases that declared it so.
FB_UDR_BEGIN_FUNCTION(send_mail_ex)
FB_UDR_MESSAGE(InMessage, KORVALO_UDR_MAIL_PARAMETERS KORVALO_UDR_MAIL_OPTIONAL_PARAMETERS);
FB_UDR_MESSAGE(OutMessage, (FB_INTEGER, result));

FB_UDR_EXECUTE_FUNCTION { SendMail(status, context, in, out); }
FB_UDR_END_FUNCTION

// KORVALO_QUEUE_MAIL(SENDER, RECIPIENTS, SUBJECT, BODY) RETURNS BIGINT: checks the addresses,
// then queues the mail with KORVALO_QUEUE in the caller's own attachment and transaction, so
// the row commits or rolls back with the caller and a bad address fails the caller's
// statement at once. Returns the new row's ID.
namespace {

// KORVALO_QUEUE_MAIL's work for either parameter list: the addresses checked, then
// KORVALO_QUEUE (`queue`, as many markers as the function has parameters) run in the caller's
// attachment and transaction with this function's own input and output: the values, NULLs
// included, go in as they came (a blob unread), and the procedure's ID is the result.
void QueueMail(FB_UDR_STATUS_TYPE* status, Firebird::IExternalContext* context,
               Firebird::IRoutineMetadata* metadata, const char* queue, auto* in, void* out) {
    TUdrMailArguments addresses;
    addresses.Sender = Text(in->sender, in->senderNull);
    addresses.Recipients = Text(in->recipients, in->recipientsNull);
    try {
        if constexpr (requires { in->headers; }) {
            addresses.Cc = BlobText(status, context, in->cc, in->ccNull);
            addresses.Bcc = BlobText(status, context, in->bcc, in->bccNull);
            addresses.ReplyTo = Text(in->replyTo, in->replyToNull);
        }
        korvalo::CheckQueueAddresses(addresses);
    } catch (const Firebird::FbException&) {
        throw;
    } catch (...) {
        RaiseError(status, korvalo::CurrentExceptionText());
    }

    Released<Firebird::IAttachment> attachment(context->getAttachment(status));
    Released<Firebird::ITransaction> transaction(context->getTransaction(status));
    Released<Firebird::IMessageMetadata> input(metadata->getInputMetadata(status));
    Released<Firebird::IMessageMetadata> output(metadata->getOutputMetadata(status));
    attachment->execute(status, transaction.get(), 0, queue, SQL_DIALECT_V6, input.get(), in,
                        output.get(), out);
}

}  // namespace

FB_UDR_BEGIN_FUNCTION(queue_mail)
FB_UDR_MESSAGE(InMessage, KORVALO_UDR_MAIL_PARAMETERS);
FB_UDR_MESSAGE(OutMessage, (FB_BIGINT, id));

FB_UDR_EXECUTE_FUNCTION {
    QueueMail(status, context, metadata, "EXECUTE PROCEDURE KORVALO_QUEUE(?, ?, ?, ?)", in, out);
}
FB_UDR_END_FUNCTION

// KORVALO_QUEUE_MAIL with the optional parameters too, for KORVALO_QUEUE's full list (the
// outbox's layout 3); Cc and Bcc are checked like the recipients.
FB_UDR_BEGIN_FUNCTION(queue_mail_ex)
FB_UDR_MESSAGE(InMessage, KORVALO_UDR_MAIL_PARAMETERS KORVALO_UDR_MAIL_OPTIONAL_PARAMETERS);
FB_UDR_MESSAGE(OutMessage, (FB_BIGINT, id));

FB_UDR_EXECUTE_FUNCTION {
    QueueMail(status, context, metadata,
              "EXECUTE PROCEDURE KORVALO_QUEUE(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", in, out);
}
FB_UDR_END_FUNCTION

// KORVALO_ADDRESSES(ADDRESSES) selectable procedure RETURNS (ADDRESS, MAIL_DOMAIN, ASCII_ADDRESS,
// ASCII_DOMAIN): one row per mailbox of an address-list text, read by the mail job's parser, as
// written and as the mail goes out, so that PSQL judges the addresses a mail goes to without a
// parser of its own. A text that is not a list of addresses fails the calling statement and
// returns nothing.
FB_UDR_BEGIN_PROCEDURE(addresses)
FB_UDR_MESSAGE(InMessage, (KORVALO_UTF8_TEXT_BLOB, list));
FB_UDR_MESSAGE(OutMessage,
               (FB_INTL_VARCHAR(kListedBytes, kCharsetUtf8),
                address)(FB_INTL_VARCHAR(kListedBytes, kCharsetUtf8),
                         domain)(FB_INTL_VARCHAR(kListedBytes, kCharsetUtf8),
                                 asciiAddress)(FB_INTL_VARCHAR(kListedBytes, kCharsetUtf8),
                                               asciiDomain));

FB_UDR_EXECUTE_PROCEDURE {
    try {
        const TUdrText text = BlobText(status, context, in->list, in->listNull);
        listed_ = korvalo::ListAddresses(text.value_or(""));
        for (const korvalo::TListedAddress& entry : listed_) {
            if (entry.Address.size() > kListedBytes || entry.AsciiAddress.size() > kListedBytes) {
                RaiseError(status, "KORVALO_ADDRESSES: address longer than 1024 characters: " +
                                       entry.Address.substr(0, 64) + "...");
            }
        }
    } catch (const Firebird::FbException&) {
        throw;
    } catch (...) {
        RaiseError(status, korvalo::CurrentExceptionText());
    }
}

FB_UDR_FETCH_PROCEDURE {
    (void)status;
    if (next_ == listed_.size()) return false;
    const korvalo::TListedAddress& entry = listed_[next_++];
    const auto put = [](auto& field, ISC_SHORT& null, const std::string& value) {
        null = FB_FALSE;
        field.length = static_cast<ISC_USHORT>(value.size());
        value.copy(field.str, value.size());
    };
    put(out->address, out->addressNull, entry.Address);
    put(out->domain, out->domainNull, entry.Domain);
    put(out->asciiAddress, out->asciiAddressNull, entry.AsciiAddress);
    put(out->asciiDomain, out->asciiDomainNull, entry.AsciiDomain);
    return true;
}

std::vector<korvalo::TListedAddress> listed_;
size_t next_ = 0;
FB_UDR_END_PROCEDURE
// KORVALO_QUEUE_MAIL with RELAY after the optional parameters (the outbox's layout 6); the
// entry without it stays for databases that declared the function so.
FB_UDR_BEGIN_FUNCTION(queue_mail_relay)
FB_UDR_MESSAGE(InMessage, KORVALO_UDR_MAIL_PARAMETERS KORVALO_UDR_MAIL_OPTIONAL_PARAMETERS
                              KORVALO_UDR_QUEUE_RELAY_PARAMETER);
FB_UDR_MESSAGE(OutMessage, (FB_BIGINT, id));

FB_UDR_EXECUTE_FUNCTION {
    QueueMail(status, context, metadata,
              "EXECUTE PROCEDURE KORVALO_QUEUE(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", in, out);
}
FB_UDR_END_FUNCTION

// KORVALO_VERSION() RETURNS VARCHAR(32): the version of the module the server has loaded (the
// project version it was built as), so that a database can tell which build answers its calls.
FB_UDR_BEGIN_FUNCTION(version)
FB_UDR_MESSAGE(OutMessage, (FB_INTL_VARCHAR(kVersionBytes, kCharsetAscii), version));

FB_UDR_EXECUTE_FUNCTION {
    (void)context, (void)in;  // no parameters, nothing of the caller's
    const std::string version = korvalo::ProjectVersion();
    if (version.size() > kVersionBytes) RaiseError(status, "KORVALO_VERSION: " + version);
    out->versionNull = FB_FALSE;
    out->version.length = static_cast<ISC_USHORT>(version.size());
    version.copy(out->version.str, version.size());
}
FB_UDR_END_FUNCTION

// The module's entry point, firebird_udr_plugin: the only symbol it exports (KorvaloUdr.map).
FB_UDR_IMPLEMENT_ENTRY_POINT
