// Strict address parsing: the list splitter (groups, quotes, comments) and the mailbox reader
// (the name-addr and address forms of RFC 5322 3.4, RFC 5321 4.1.2 for the local part).
#include "coders/AddressParser.h"

#include <algorithm>
#include <cctype>

#include "coders/InternationalAddress.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// RFC 5322 3.2.3 atext, and every 8-bit byte (UTF-8 names and addresses, RFC 6532).
bool IsAtext(unsigned char c) noexcept {
    // Bytes are judged one at a time; whether they form valid UTF-8 is not checked here.
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The dot and the "@" are not in this set, so Tokenize makes each a special token of its own.
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool IsBlank(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Tab, CR and LF are both blank and control, so Tokenize has to ask IsBlank first to let them pass
// as blanks.
bool IsControl(unsigned char c) noexcept { return c < 32 || c == 127; }

enum class TokenKind { tkAtom, tkQuoted, tkLiteral, tkSpecial };

// A token of the element it was read from, which it points into.
struct Token {
    TokenKind kind;
    // A view into the caller's text, which has to outlive the token.
    std::string_view raw;  // as written (a quoted string with its quotes and escapes)
    std::string unquoted;  // the value of a quoted string: without quotes and escapes
    bool blank_before;
    // The value: a quoted string's unquoted text, any other token as written.
    std::string_view Text() const noexcept {
        // For a quoted string the view points into this token's own string, so it must not be held
        // once the token is moved or destroyed.
        return kind == TokenKind::tkQuoted ? std::string_view(unquoted) : raw;
    }
};

// Thrown by the readers below and caught within this file, where the element's text is added to
// the reason to make an AddressProblem.
struct Failure {
    std::string reason;
};

// The reason of a group name with an "@", which has a text of its own.
constexpr char kGroupNameHoldsAt[] = "holds an @";

// The tokens of one element; comments and blanks go (a blank is remembered on the next token).
std::vector<Token> Tokenize(std::string_view s) {
    // For "a.b@c" the result is the five tokens a . b @ c. The grammar is left to ReadAddrSpec and
    // ReadMailbox; only text that cannot be cut into tokens throws here.
    std::vector<Token> tokens;
    // Room for a name and an address of a few words (no growth step for the common element).
    tokens.reserve(16);
    bool blank = false;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (IsBlank(c)) {
            blank = true;
            ++i;
            continue;
        }
        if (c == '(') {
            // Comments nest, so the depth is counted: "(a (b) c)" ends at the last parenthesis. A
            // backslash hides the byte after it from the count.
            int depth = 0;
            for (; i < s.size(); ++i) {
                if (s[i] == '\\') {
                    ++i;
                } else if (s[i] == '(') {
                    ++depth;
                } else if (s[i] == ')' && --depth == 0) {
                    break;
                }
            }
            // The test is >= because a backslash as the last byte moves i one past the size.
            if (i >= s.size()) throw Failure{"an unclosed comment"};
            ++i;
            // A comment counts as a blank: "a(x)b" gives two atoms, the second with blank_before
            // set, which ReadAddrSpec refuses in a local part.
            blank = true;
            continue;
        }
        if (c == ')') throw Failure{"a \")\" without \"(\""};
        Token token{TokenKind::tkSpecial, {}, {}, blank};
        blank = false;
        if (c == '"') {
            size_t j = i + 1;
            for (; j < s.size() && s[j] != '"'; ++j) {
                // The backslash is dropped and the next byte taken as it is, so an escaped quote
                // does not end the string. The raw text keeps both, for a local part that must
                // stay as written.
                if (s[j] == '\\' && j + 1 < s.size()) ++j;
                token.unquoted += s[j];
            }
            if (j >= s.size()) throw Failure{"an unclosed quote"};
            token.kind = TokenKind::tkQuoted;
            token.raw = s.substr(i, j + 1 - i);
            i = j + 1;
        } else if (c == '[') {
            // A literal runs to the first "]" and a backslash means nothing in it; ScanTopLevel
            // goes by the same rule, and the two must agree on where elements end.
            const size_t j = s.find(']', i);
            if (j == std::string_view::npos) throw Failure{"an unclosed \"[\""};
            token.kind = TokenKind::tkLiteral;
            token.raw = s.substr(i, j + 1 - i);
            i = j + 1;
        } else if (IsAtext(c)) {
            size_t j = i;
            while (j < s.size() && IsAtext(static_cast<unsigned char>(s[j]))) ++j;
            token.kind = TokenKind::tkAtom;
            token.raw = s.substr(i, j - i);
            i = j;
        } else {
            // Only bytes outside quotes, comments and literals come here; ReadAddrSpec checks a
            // quoted local part for itself.
            if (IsControl(c)) throw Failure{"a control character"};
            token.raw = s.substr(i, 1);
            ++i;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The kind is tested first; a special always has exactly one byte, so raw[0] exists.
bool IsSpecial(const Token& t, char c) { return t.kind == TokenKind::tkSpecial && t.raw[0] == c; }

// A domain label of letters, digits and hyphens (and 8-bit text for IDNA later), not at either
// end a hyphen; an A-label must decode.
bool IsDomainLabel(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
        const auto c = static_cast<unsigned char>(ch);
        // An underscore passes as well. The 8-bit test stands first, so isalnum is asked about
        // ASCII only.
        if (!(c >= 0x80 || std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    return IsValidAsciiLabel(label);
}

// local-part "@" domain from tokens [begin, end).
std::string ReadAddrSpec(const std::vector<Token>& t, size_t begin, size_t end) {
    if (begin == end) throw Failure{"the address is empty"};
    // Looks for the "@" as a token, so one inside a quoted local part does not split the address.
    size_t at = begin;
    while (at < end && !IsSpecial(t[at], '@')) ++at;
    if (at == end) throw Failure{"it has no @"};
    if (at == begin) throw Failure{"the part before the @ is empty"};
    std::string address;
    // RFC 5321 4.1.2: a Dot-string or a Quoted-string, kept as written.
    if (at == begin + 1 && t[begin].kind == TokenKind::tkQuoted) {
        // Tokenize lets control characters through inside quotes, so they are refused here, on the
        // unescaped text.
        for (const char ch : t[begin].Text()) {
            if (IsControl(static_cast<unsigned char>(ch)))
                throw Failure{"a control character in the local part"};
        }
        address = t[begin].raw;
    } else {
        // Words and dots must alternate, starting with a word: ".a" fails at its first token,
        // "a..b" at the second dot, and "a." leaves want_atom set for the test after the loop.
        bool want_atom = true;
        for (size_t i = begin; i < at; ++i) {
            // A blank ahead of the first word does no harm, as in "< a@b>". Blanks next to the "@"
            // or in the domain are not tested and vanish, since the address is joined from raw
            // tokens: "a @ b" gives "a@b".
            if (i > begin && t[i].blank_before)
                throw Failure{"a blank in the part before the @ (quote it)"};
            if (want_atom ? t[i].kind != TokenKind::tkAtom : !IsSpecial(t[i], '.'))
                throw Failure{"the part before the @ is not a word or a quoted string"};
            address += t[i].raw;
            want_atom = !want_atom;
        }
        if (want_atom) throw Failure{"the part before the @ ends with a dot"};
    }
    address += '@';
    if (at + 1 == end) throw Failure{"the domain is empty"};
    // A literal is taken only as the whole domain and keeps its brackets; with anything after it,
    // the loop below refuses it as a label.
    if (at + 2 == end && t[at + 1].kind == TokenKind::tkLiteral) {
        return address.append(t[at + 1].raw);
    }
    // The same alternation as in the local part. One label is enough, so "a@b" passes, while "a@b
    // c" fails because a dot is due where "c" stands.
    bool want_label = true;
    for (size_t i = at + 1; i < end; ++i) {
        // Tested ahead of the label rules so that "a@b@c" gets this reason and not that of a bad
        // label.
        if (IsSpecial(t[i], '@')) throw Failure{"more than one @"};
        if (want_label) {
            if (t[i].kind != TokenKind::tkAtom || !IsDomainLabel(t[i].Text()))
                throw Failure{"\"" + std::string(t[i].raw) + "\" is not a domain label"};
        } else if (!IsSpecial(t[i], '.')) {
            throw Failure{"the domain is not one name"};
        }
        address += t[i].raw;
        want_label = !want_label;
    }
    if (want_label) throw Failure{"the domain ends with a dot"};
    return address;
}

// One element: [phrase] "<" address ">", or a bare address.
ParsedMailbox ReadMailbox(std::string_view element) {
    const std::vector<Token> t = Tokenize(element);
    size_t open = 0;
    while (open < t.size() && !IsSpecial(t[open], '<')) ++open;
    ParsedMailbox mailbox;
    if (open == t.size()) {
        // Looked for before ReadAddrSpec runs, which would otherwise blame the stray bracket on
        // the local part or the domain.
        for (const Token& token : t) {
            if (IsSpecial(token, '>')) throw Failure{"a \">\" without \"<\""};
        }
        mailbox.Address = ReadAddrSpec(t, 0, t.size());
        return mailbox;
    }
    size_t close = open + 1;
    while (close < t.size() && !IsSpecial(t[close], '>')) {
        if (IsSpecial(t[close], '<')) throw Failure{"a \"<\" inside the angle brackets"};
        ++close;
    }
    if (close == t.size()) throw Failure{"an unclosed \"<\""};
    // The ">" has to be the last token. A comment after it leaves no token, so "<a@b> (x)" is
    // accepted.
    if (close + 1 != t.size()) throw Failure{"text after the address"};
    // RFC 5322 3.2.5 phrase (with the obsolete dots): the display name.
    for (size_t i = 0; i < open; ++i) {
        const bool word = t[i].kind == TokenKind::tkAtom || t[i].kind == TokenKind::tkQuoted;
        if (!word && !IsSpecial(t[i], '.')) {
            throw Failure{IsSpecial(t[i], '@')
                              ? "an @ outside the angle brackets"
                              : "\"" + std::string(t[i].raw) + "\" in the display name"};
        }
        // Any run of blanks or comments becomes one space, and none is added where none stood: "J.
        // Doe" gives "J. Doe". Quoted words go in without their quotes.
        if (i > 0 && t[i].blank_before) mailbox.Name += ' ';
        mailbox.Name += t[i].Text();
    }
    // The range leaves out both brackets; "<>" makes it empty, which ReadAddrSpec refuses.
    mailbox.Address = ReadAddrSpec(t, open + 1, close);
    return mailbox;
}

// The text without leading and trailing bytes of value 32 or less (Trim's rule), as a view.
std::string_view Trimmed(std::string_view text) noexcept {
    size_t begin = 0;
    size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    return text.substr(begin, end - begin);
}

// Returns false only when the element was refused, which stops the list scan. The mailbox is added
// after it was read whole, so a refused element adds none, though those before it stay.
bool AddElement(AddressParse& parse, std::string_view element) {
    const std::string_view trimmed = Trimmed(element);
    // An empty element is no error: "a@b,,c@d" gives two mailboxes.
    if (trimmed.empty()) return true;
    try {
        parse.Mailboxes.push_back(ReadMailbox(trimmed));
        return true;
    } catch (const Failure& failure) {
        parse.Problem = AddressProblem{std::string(trimmed), failure.reason};
        return false;
    }
}

// The positions of top-level bytes of `stops` (outside quotes, comments, brackets) are
// reported to `at`, which returns false to stop.
template <class At>
void ScanTopLevel(std::string_view s, std::string_view stops, At&& at) {
    int depth = 0;
    bool quote = false;
    bool angle = false;
    bool literal = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // This has to be the first branch: an escaped quote or parenthesis must not end what it
        // stands in. Elsewhere a backslash is an ordinary byte.
        if ((quote || depth > 0) && c == '\\') {
            ++i;
        } else if (quote) {
            // Something left unclosed hides every later stop, so the whole rest becomes one
            // element and Tokenize names the fault in it.
            quote = c != '"';
        } else if (depth > 0) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (literal) {
            // A colon inside a domain literal is passed over here and so is not taken for the end
            // of a group name.
            literal = c != ']';
        } else if (c == '"') {
            quote = true;
        } else if (c == '(') {
            depth = 1;
        } else if (c == '[') {
            literal = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            // Brackets are not matched here; a stray one is left for ReadMailbox to report.
            angle = false;
        } else if (!angle && stops.find(c) != std::string_view::npos) {
            if (!at(i)) return;
        }
    }
}

}  // namespace

AddressParse ParseMailboxText(std::string_view text) {
    AddressParse parse;
    const std::string_view trimmed = Trimmed(text);
    // Blank text gives neither a mailbox nor a problem, which SetMailboxStrict turns into an empty
    // name and address.
    if (trimmed.empty()) return parse;
    bool several = false;
    // The callback sets the flag and returns false, so the scan ends at the first separator.
    ScanTopLevel(trimmed, ",;:", [&](size_t) { return !(several = true); });
    if (several) {
        parse.Problem = AddressProblem{std::string(trimmed), "not one address"};
        return parse;
    }
    AddElement(parse, trimmed);
    return parse;
}

AddressParse ParseMailboxListText(std::string_view text) {
    AddressParse parse;
    // The start of the current element. In "T: a@b, c@d; e@f" the colon moves it past the name,
    // the comma and the semicolon each add the element before them, and "e@f" is added after the
    // scan.
    size_t start = 0;
    bool in_group = false;
    ScanTopLevel(text, ",;:", [&](size_t i) {
        const std::string_view element = text.substr(start, i - start);
        start = i + 1;
        switch (text[i]) {
            case ':': {
                const std::string label = Trim(element);
                // RFC 5322 3.4: display-name ":" [group-list] ";". A label with an "@" is an
                // address that lost its separator ("b@y.org Bcc: evil@x.org").
                if (in_group) {
                    parse.Problem = AddressProblem{label, "a group inside a group"};
                } else if (label.find('@') != std::string::npos) {
                    parse.Problem = AddressProblem{label, kGroupNameHoldsAt};
                } else {
                    try {
                        // The name may hold words, quoted strings, literals and dots. Tokenize can
                        // throw as well, for an unclosed quote for example, and the same handler
                        // records it.
                        for (const Token& token : Tokenize(label)) {
                            if (token.kind == TokenKind::tkSpecial && token.raw != ".")
                                throw Failure{"\"" + std::string(token.raw) + "\" in a group name"};
                        }
                    } catch (const Failure& failure) {
                        parse.Problem = AddressProblem{label, failure.reason};
                    }
                }
                in_group = true;
                // False after any problem above, which stops the scan at the first one.
                return parse.Ok();
            }
            case ';':
                // The semicolon adds the element before it whether or not a group is open, so
                // "a@b; c@d" gives two mailboxes.
                if (!AddElement(parse, element)) return false;
                in_group = false;
                return true;
            default:
                return AddElement(parse, element);
        }
    });
    // The scan does not report the end of the text, so the last element is added here. After a
    // closing separator start equals the size, and the empty rest is skipped.
    if (parse.Ok()) AddElement(parse, text.substr(std::min(start, text.size())));
    return parse;
}

std::string AddressProblemText(std::string_view role, const AddressProblem& problem) {
    // This reason replaces the whole sentence and the role is not used; other reasons give text
    // such as: To "x" is not an address: it has no @.
    if (problem.Reason == kGroupNameHoldsAt) {
        return "Group name \"" + problem.Element + "\" holds an @";
    }
    return std::string(role) + " \"" + problem.Element + "\" is not an address: " + problem.Reason;
}

void SetMailboxStrict(TIdEMailAddressItem& item, std::string_view text, std::string_view role) {
    const AddressParse parse = ParseMailboxText(text);
    // Throws before the item is touched, so a refused text leaves its old name and address in
    // place.
    if (!parse.Ok()) throw EIdEmailParseError(AddressProblemText(role, *parse.Problem));
    item.SetName(parse.Mailboxes.empty() ? std::string() : parse.Mailboxes[0].Name);
    item.SetAddress(parse.Mailboxes.empty() ? std::string() : parse.Mailboxes[0].Address);
}

void SetMailboxListStrict(TIdEMailAddressList& list, std::string_view text, std::string_view role) {
    const AddressParse parse = ParseMailboxListText(text);
    if (!parse.Ok()) throw EIdEmailParseError(AddressProblemText(role, *parse.Problem));
    // Cleared only once the whole text has parsed; one bad element leaves the list as it was.
    // Blank text empties it.
    list.Clear();
    for (const ParsedMailbox& mailbox : parse.Mailboxes) {
        TIdEMailAddressItem* item = list.Add();
        item->SetName(mailbox.Name);
        item->SetAddress(mailbox.Address);
    }
}

std::optional<std::string> VerbatimAddressProblem(std::string_view address) {
    for (const char ch : address) {
        const auto c = static_cast<unsigned char>(ch);
        // CR and LF are control characters too and are tested first to get their own reason. No
        // result means only that no such byte was found, not that the text is an address.
        if (c == '\r' || c == '\n') return std::string("a line break");
        if (IsControl(c)) return std::string("a control character");
    }
    return std::nullopt;
}

}  // namespace korvalo
