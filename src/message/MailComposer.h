// Composing the message of one mail request: addresses, texts, character-set labels, the body
// escapes and a new Message-ID.
#pragma once

#include <string>
#include <string_view>

#include "message/IdMessage.h"
#include "message/MailRequest.h"

namespace korvalo {

// What the site adds to every request it composes (from the configuration file).
struct ComposeSettings {
    // mail_charset: the character set of text of unknown encoding; empty: guessed.
    std::string MailCharset{};
    // bcc: one blind-copy address taken verbatim (not parsed), added to every message.
    std::string BlindCopy{};
    // The caller's addresses read by the strict reader (SetMailboxStrict, SetMailboxListStrict):
    // a quoted local part kept, anything that is not an address an error naming it. False: the
    // lenient Text and ListText readers, which drop or change such elements silently (for a
    // caller that checks what they yielded itself).
    bool StrictAddresses = true;
};

// The body escapes, applied in this order, each a pass over the whole text: "\N" and "\n"
// become CR, "\R" and "\r" become LF, "<br>" and "<BR>" become CR.
std::string SubstituteBodyBreaks(std::string_view body);
// The same, on the text itself.
void SubstituteBodyBreaksInPlace(std::string& text);

// Fills `message` from `request`, in this order: From (parsed as one address), To (parsed as an
// address list), the text body (after the escapes; kept as one text, SetBodyText, or read in
// place from BorrowedText, SetBodyTextView), Cc and Bcc (address
// lists), the site's blind copy, Subject as it is, Reply-To (an address list), Date the current
// local time, the extra header fields, the priority (ParseMailPriority: X-Priority and
// Importance). Then: every address's domain in its IDNA2008 ASCII form; for non-ASCII text the
// character set of the request (ChooseTextCharset of its texts, the HTML and the file names) as
// the charset of the encoded header words. With an HTML body or attachments the message gets the
// nested layout of AddMailContent (text parts quoted-printable in that charset, "US-ASCII" for
// ASCII; the text made from the HTML when there is none); otherwise a body with 8-bit bytes or a
// line over 998 octets (RFC 5322 2.1.1) is labelled text/plain with that charset and sent
// quoted-printable. Last a new Message-ID. Raises EIdEmailParseError for an address text that
// cannot be parsed, EIdException for an address whose non-ASCII bytes are not UTF-8 or whose
// domain has no IDNA2008 form; EIdMessageException for an extra field that
// CheckExtraHeaderField refuses, a priority word ParseMailPriority refuses, or an attachment
// AddMailContent refuses.
void ComposeMessage(TIdMessage& message, const MailRequest& request,
                    const ComposeSettings& settings);
// The same, taking the request's Text into the message instead of a copy of it (a large body is
// then held once); the request's other members stay as they are.
void ComposeMessage(TIdMessage& message, MailRequest&& request, const ComposeSettings& settings);

}  // namespace korvalo
