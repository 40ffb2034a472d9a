// What the module's external routines do, apart from talking to the database engine.
#include "udr/UdrMail.h"

#include <exception>
#include <string_view>
#include <utility>

#include "coders/AddressParser.h"
#include "coders/IdEMailAddress.h"
#include "coders/InternationalAddress.h"
#include "entry/MailJob.h"
#include "message/ExtraHeaderFields.h"
#include "runtime/IdException.h"

namespace korvalo {

namespace {

std::string UpToNul(const TUdrText& text) {
    if (!text) return {};
    return text->substr(0, text->find('\0'));
}

// An address the SMTP envelope can carry: local@domain, both parts present, no blank or
// control character (RFC 5321 4.1.2 has no room for them outside a quoted local part, and the
// parser keeps quoted blanks only inside the display name).
bool IsMailboxAddress(std::string_view address) {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    for (const unsigned char c : address) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

[[noreturn]] void Refuse(std::string_view role, std::string_view text, std::string_view why) {
    throw EQueueAddressError("KORVALO_QUEUE_MAIL: " + std::string(role) + " \"" +
                             std::string(text) + "\": " + std::string(why));
}

// What the parser made of a text that is not a mailbox: its address part, or the name when
// there is none.
std::string NotAnAddress(const TIdEMailAddressItem& item) {
    const std::string& shown = item.Address().empty() ? item.Name() : item.Address();
    return "\"" + shown + "\" is not an address of the form local@domain";
}

// Each address of an address-list text must be local@domain; `required`: at least one.
void CheckAddressList(std::string_view role, std::string_view item_role, const std::string& text,
                      bool required) {
    TIdEMailAddressList list;
    try {
        list.SetListText(text);
    } catch (const Exception& e) {
        Refuse(role, text, e.Message());
    }
    if (required && list.Count() == 0) Refuse(role, text, "no recipient address");
    for (int32_t i = 0; i < list.Count(); ++i) {
        const TIdEMailAddressItem& item = *list.Items(i);
        if (!IsMailboxAddress(item.Address())) {
            Refuse(std::string(item_role) + " " + std::to_string(i + 1) + " of", text,
                   NotAnAddress(item));
        }
    }
}

}  // namespace

MailRequest Utf8Request(const TUdrMailArguments& arguments) {
    MailRequest request;
    request.Sender = UpToNul(arguments.Sender);
    request.To = UpToNul(arguments.Recipients);
    request.Subject = UpToNul(arguments.Subject);
    request.Text = UpToNul(arguments.Body);
    request.Cc = UpToNul(arguments.Cc);
    request.Bcc = UpToNul(arguments.Bcc);
    request.ReplyTo = UpToNul(arguments.ReplyTo);
    request.Html = UpToNul(arguments.BodyHtml);
    request.Priority = UpToNul(arguments.Priority);
    request.ExtraHeaders = ParseExtraHeaderFields(UpToNul(arguments.Headers));
    // The engine has already transliterated every argument to UTF-8 (the routines declare
    // CHARACTER SET UTF8), so the label is true whatever mail_charset says.
    request.Charset = TextCharset::Utf8;
    return request;
}

int32_t SendUtf8MailWith(const TEntryPaths& paths, const TUdrMailArguments& arguments) noexcept {
    MailRequest request;
    std::exception_ptr refused;
    try {
        request = Utf8Request(arguments);
    } catch (const EIdMessageException&) {
        refused = std::current_exception();
    } catch (...) {
        return ArgumentsFailed(paths);  // out of memory
    }
    if (refused) {
        // Logged and answered like any fault of composing: after the configuration step, -2.
        return RunEntry(
            paths, request,
            TMailJob([refused](const TConfiguration&, const MailRequest&, const std::string&) {
                std::rethrow_exception(refused);
            }));
    }
    return SendMailWith(paths, std::move(request));
}

void CheckQueueAddresses(const TUdrMailArguments& arguments) {
    if (arguments.Sender && !arguments.Sender->empty()) {
        TIdEMailAddressItem sender;
        try {
            sender.SetText(*arguments.Sender);
        } catch (const Exception& e) {
            Refuse("sender", *arguments.Sender, e.Message());
        }
        if (!IsMailboxAddress(sender.Address())) {
            Refuse("sender", *arguments.Sender, NotAnAddress(sender));
        }
    }

    CheckAddressList("recipients", "recipient", arguments.Recipients.value_or(""), true);
    if (arguments.Cc) CheckAddressList("cc", "cc address", *arguments.Cc, false);
    if (arguments.Bcc) CheckAddressList("bcc", "bcc address", *arguments.Bcc, false);
    if (arguments.ReplyTo)
        CheckAddressList("reply-to", "reply-to address", *arguments.ReplyTo, false);
}

std::vector<TListedAddress> ListAddresses(std::string_view text) {
    const AddressParse parse = ParseMailboxListText(text.substr(0, text.find('\0')));
    if (!parse.Ok()) {
        throw EQueueAddressError("KORVALO_ADDRESSES: " +
                                 AddressProblemText("Address", *parse.Problem));
    }
    std::vector<TListedAddress> addresses;
    addresses.reserve(parse.Mailboxes.size());
    for (const ParsedMailbox& mailbox : parse.Mailboxes) {
        if (!IsMailboxAddress(mailbox.Address)) {
            throw EQueueAddressError("KORVALO_ADDRESSES: \"" + mailbox.Address +
                                     "\" is not an address of the form local@domain");
        }
        TListedAddress listed;
        listed.Address = mailbox.Address;
        listed.Domain = mailbox.Address.substr(mailbox.Address.rfind('@') + 1);
        try {
            // The forms the mail job sends (MailComposer): a domain's A-labels.
            listed.AsciiAddress = AddressToAscii(mailbox.Address);
            listed.AsciiDomain = listed.AsciiAddress.substr(listed.AsciiAddress.rfind('@') + 1);
        } catch (const Exception& e) {
            throw EQueueAddressError("KORVALO_ADDRESSES: \"" + mailbox.Address +
                                     "\": " + e.Message());
        }
        addresses.push_back(std::move(listed));
    }
    return addresses;
}

}  // namespace korvalo
