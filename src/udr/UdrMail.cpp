// What the module's external routines do, apart from talking to the database engine.
#include "udr/UdrMail.h"

#include <string_view>

#include "coders/IdEMailAddress.h"
#include "entry/MailJob.h"

namespace korvalo {

namespace {

const char* TextOrNull(const TUdrText& text) noexcept { return text ? text->c_str() : nullptr; }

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

}  // namespace

void RunUtf8MailJob(const TConfiguration& config, const TMailArguments& arguments,
                    const std::string& log_path, const DeliveryDeadline& deadline) {
    // The engine has already transliterated every argument to UTF-8 (the routines declare
    // CHARACTER SET UTF8), so the label is true whatever mail_charset says.
    TMailArguments labelled = arguments;
    labelled.Charset = TextCharset::Utf8;
    RunMailJob(config, labelled, log_path, deadline);
}

int32_t SendUtf8MailWith(const TEntryPaths& paths, const TUdrMailArguments& arguments) noexcept {
    return RunEntry(paths, TextOrNull(arguments.Sender), TextOrNull(arguments.Recipients),
                    TextOrNull(arguments.Subject), TextOrNull(arguments.Body), RunUtf8MailJob);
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

    const std::string recipients = arguments.Recipients.value_or("");
    TIdEMailAddressList list;
    try {
        list.SetListText(recipients);
    } catch (const Exception& e) {
        Refuse("recipients", recipients, e.Message());
    }
    if (list.Count() == 0) Refuse("recipients", recipients, "no recipient address");
    for (int32_t i = 0; i < list.Count(); ++i) {
        const TIdEMailAddressItem& item = *list.Items(i);
        if (!IsMailboxAddress(item.Address())) {
            Refuse("recipient " + std::to_string(i + 1) + " of", recipients, NotAnAddress(item));
        }
    }
}

}  // namespace korvalo
