// The message model and the generation of its header block (RFC 5322 3.6, RFC 2045 4 and 5).
#include "message/IdMessage.h"

#include <typeinfo>

#include "message/IdGlobal.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "runtime/Version.h"

namespace korvalo {

namespace {

// Keeps a message's fields and its owned, ordered parts, and turns them into header lines. Parts
// enter the collection only through the Create functions, which hand ownership over and return a
// plain pointer. Generation runs in two steps: PrepareHeaderBlock recounts the parts, completes
// the content type and settles the encoding parameters, then VisitHeaderFields passes name and
// value pairs to a callback. BuildHeaders collects them in a list on top of RawHeaders, while
// ForEachHeaderLine streams them when there are no raw lines. The preparation must come first
// because the visit reads the content type it may rewrite.
constexpr const char* kMimeVersion = "1.0";
constexpr const char* kUUPartsError = "Invalid Encoding. UU only allows Body and Attachments";

// The platform's assignment error for objects of unrelated classes.
[[noreturn]] void AssignError(const TIdMessagePart& source, const TIdMessagePart& target) {
    throw EConvertError(std::string("Cannot assign a ") + source.ClassName() + " to a " +
                        target.ClassName());
}

// Only '/' separates components: "out/a.pdf" gives "a.pdf", "a.pdf" comes back whole, and a path
// ending in '/' gives an empty name.
std::string LastPathComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- TIdMessagePart ----

TIdMessagePart::~TIdMessagePart() = default;

TIdMessagePart* TIdMessagePart::Create(TIdMessageParts&) { throw EIdCanNotCreateMessagePart(); }

// items_ is private and friendship is not inherited, so the derived Create functions reach the
// collection through this member.
void TIdMessagePart::AddToCollection(TIdMessageParts& parts, std::unique_ptr<TIdMessagePart> part) {
    parts.items_.push_back(std::move(part));
}

// The position is searched for on each call instead of stored, so deleting a part needs no
// renumbering. The -1 applies to a part that is not in the list yet, such as one still under
// construction.
int32_t TIdMessagePart::Index() const noexcept {
    const auto& items = collection_->items_;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].get() == this) return static_cast<int32_t>(i);
    }
    return -1;
}

void TIdMessagePart::Assign(const TIdMessagePart& source) {
    // typeid compares the dynamic classes, so a derived class does not match its base. The
    // static_casts in the Assign overrides depend on this check having passed.
    if (typeid(source) != typeid(*this)) AssignError(source, *this);
    if (&source == this) return;
    // Of the part headers only these two lines are copied, and an empty source value removes the
    // target's line. Other lines in the target's part headers stay.
    SetContentTransfer(source.ContentTransfer());
    SetContentType(source.ContentType());
    extra_headers_.Assign(source.extra_headers_);
}

// ---- TIdText ----

TIdText::TIdText(TIdMessageParts& parts, const TStringList* lines) : TIdMessagePart(parts) {
    if (lines != nullptr) body_.Assign(*lines);
}

TIdText* TIdText::Create(TIdMessageParts& parts, const TStringList* lines) {
    // The constructor is protected, so make_unique cannot call it. Until the collection takes
    // over, the unique_ptr frees the part if adding it fails.
    std::unique_ptr<TIdText> part(new TIdText(parts, lines));
    // Taken before the move empties `part`. The pointer stays valid when the vector grows, since
    // only the owning pointers move, not the parts.
    TIdText* result = part.get();
    AddToCollection(parts, std::move(part));
    return result;
}

void TIdText::Assign(const TIdMessagePart& source) {
    // Must run first: it throws on a class mismatch before body_ is touched and before the cast
    // below.
    TIdMessagePart::Assign(source);
    body_.Assign(static_cast<const TIdText&>(source).body_);
}

// ---- TIdAttachment ----

TIdAttachment::TIdAttachment(TIdMessageParts& parts, std::string_view path)
    : TIdMessagePart(parts), file_name_(LastPathComponent(path)) {
    // The file name was derived from the path once. A later SetSourcePath leaves it alone, so a
    // file can be read from one path and announced under another name.
    SetSourcePath(std::string(path));
}

TIdAttachment* TIdAttachment::Create(TIdMessageParts& parts, std::string_view path) {
    std::unique_ptr<TIdAttachment> part(new TIdAttachment(parts, path));
    TIdAttachment* result = part.get();
    AddToCollection(parts, std::move(part));
    return result;
}

void TIdAttachment::Assign(const TIdMessagePart& source) {
    TIdMessagePart::Assign(source);
    const auto& attachment = static_cast<const TIdAttachment&>(source);
    SetContentDisposition(attachment.ContentDisposition());
    file_name_ = attachment.file_name_;
}

void TIdAttachment::EncodeTo(TStream& dest) const {
    // The encoder is owned here, so it is freed also when opening or encoding fails.
    std::unique_ptr<TIdMessageEncoder> encoder = Collection().EncoderInfo()->CreateEncoder();
    if (!encoder) {
        throw EIdMessageException("No part encoder for the attachment encoding \"" +
                                  Collection().AttachmentEncoding() + "\"");
    }
    // The encoder gets the announced name here, while the content is read from SourcePath.
    encoder->SetFilename(file_name_);
    encoder->EncodeFile(SourcePath(), dest);
}

// ---- TIdMessageParts ----

TIdMessageParts::TIdMessageParts(TComponent* owner) : owner_(owner) {
    SetAttachmentEncoding("MIME");
}

TIdMessageParts::~TIdMessageParts() = default;

TIdMessagePart* TIdMessageParts::Items(int32_t index) const {
    // The negative test has to precede the cast to size_t, which would turn -1 into a huge index.
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return items_[static_cast<size_t>(index)].get();
}

TIdMessagePart* TIdMessageParts::Add() { return TIdMessagePart::Create(*this); }

void TIdMessageParts::Delete(int32_t index) {
    Items(index);  // range check
    // Erasing the owning pointer destroys the part, so pointers to it from Create or Items dangle,
    // and the Index of each later part drops by one. The stored counts stay as they were until
    // RecountParts.
    items_.erase(items_.begin() + index);
}

void TIdMessageParts::Clear() { items_.clear(); }

void TIdMessageParts::SetAttachmentEncoding(std::string_view name) {
    TIdMessageEncoderInfo* info = TIdMessageEncoderList::FindEncoderInfo(name);
    encoder_info_ = info;
    attachment_encoding_ = std::string(name);
}

// The counts are a snapshot, not kept up to date by adding or deleting. Related attachments are a
// subset of the attachments: one text part and two attachments, one of them with a Content-ID,
// give 1, 2 and 1.
void TIdMessageParts::RecountParts() {
    attachment_count_ = 0;
    related_attachment_count_ = 0;
    text_part_count_ = 0;
    for (const auto& part : items_) {
        if (dynamic_cast<const TIdText*>(part.get()) != nullptr) {
            ++text_part_count_;
        } else if (dynamic_cast<const TIdAttachment*>(part.get()) != nullptr) {
            ++attachment_count_;
            if (!part->ExtraHeaders().Values("Content-ID").empty()) ++related_attachment_count_;
        }
    }
}

// ---- TIdMessage ----

TIdMessage::TIdMessage(TComponent* owner)
    : TIdBaseComponent(owner),
      body_(std::make_unique<TStringList>()),
      recipients_(std::make_unique<TIdEMailAddressList>(this)),
      bcc_list_(std::make_unique<TIdEMailAddressList>(this)),
      cc_list_(std::make_unique<TIdEMailAddressList>(this)),
      parts_(std::make_unique<TIdMessageParts>(this)),
      news_groups_(std::make_unique<TStringList>()),
      raw_headers_(std::make_unique<TIdHeaderList>()),
      extra_headers_(std::make_unique<TIdHeaderList>()),
      from_(std::make_unique<TIdEMailAddressItem>()),
      reply_to_(std::make_unique<TIdEMailAddressList>(this)),
      sender_(std::make_unique<TIdEMailAddressItem>()),
      receipt_recipient_(std::make_unique<TIdEMailAddressItem>()),
      boundary_stack_(std::make_unique<TIdMIMEBoundary>()) {
    no_decode_ = false;
    // Needs the objects built in the initializer list, since it dereferences them. Inside a
    // constructor the virtual call reaches TIdMessage::Clear even when a derived object is being
    // made.
    Clear();
    // The part collection already holds "MIME".
    encoding_ = meMIME;
}

TIdMessage::~TIdMessage() {
    // The resets fix the order of destruction; without them the members would go in reverse order
    // of declaration. The lists created with this message as owner are freed while it still
    // exists.
    body_.reset();
    recipients_.reset();
    bcc_list_.reset();
    cc_list_.reset();
    parts_.reset();
    news_groups_.reset();
    raw_headers_.reset();
    extra_headers_.reset();
    from_.reset();
    reply_to_.reset();
    sender_.reset();
    receipt_recipient_.reset();
    boundary_stack_.reset();
}

// Settings outlive a Clear: the encoding, NoEncode, NoDecode, Utf8HeaderText, NestedLayout and the
// OnInitializeISO handler keep their values.
void TIdMessage::Clear() {
    ClearHeaderFields();
    ClearBody();
}

void TIdMessage::ClearHeaderFields() {
    cc_list_->Clear();
    bcc_list_->Clear();
    date_ = 0;
    from_->SetText("");
    news_groups_->Clear();
    organization_.clear();
    references_.clear();
    message_id_.clear();
    reply_to_->Clear();
    subject_.clear();
    recipients_->Clear();
    priority_ = mpNormal;
    receipt_recipient_->SetText("");
    content_type_.clear();
    charset_.clear();
    content_transfer_encoding_.clear();
    content_disposition_.clear();
    sender_->SetText("");
    raw_headers_->Clear();
    extra_headers_->Clear();
    boundary_stack_->Clear();
    SetUseNowForDate(true);
}

void TIdMessage::ClearBody() {
    parts_->Clear();
    // Drops a text that was set but not yet cut. If it stayed, the next use of Body() would cut it
    // and bring the old lines back.
    ClearBodyText();
    body_->Clear();
}

void TIdMessage::SetEncoding(TIdMessageEncoding value) {
    encoding_ = value;
    // Keeps the part encoder in step with the encoding. Calling SetAttachmentEncoding directly
    // changes only the encoder and leaves encoding_ as it was.
    SetAttachmentEncoding(value == meMIME ? "MIME" : "UUE");
}

void TIdMessage::SetUseNowForDate(bool value) noexcept {
    if (value) date_ = 0;
}

void TIdMessage::InitializeISO(TTransfer& transfer, char& encoding, std::string& charset) {
    if (OnInitializeISO) OnInitializeISO(transfer, encoding, charset);
}

TIdMessage::HeaderEncoding TIdMessage::PrepareHeaderBlock() {
    // Comes first because the counts feed both the encoder's PrepareMessage, through the message's
    // count accessors, and the UU check below.
    parts_->RecountParts();
    if (encoding_ == meMIME) {
        // May set the content type, so the charset parameter is added only afterwards.
        parts_->EncoderInfo()->PrepareMessage(*this);
        if (!charset_.empty()) {
            // The charset parameter (RFC 2045 5.1) goes on a folded line of its own. A content
            // type that already ends with it (a second generation of the same message) keeps
            // a single copy.
            const std::string parameter = "charset=\"" + charset_ + "\"";
            // With "text/plain" and charset "utf-8" the first generation appends this text; the
            // second finds it at the end and adds nothing. The length test below guards the
            // subtraction, which would wrap around for a content type shorter than the suffix.
            const std::string folded = ";\r\n\t" + parameter;
            if (content_type_.empty()) {
                content_type_ = parameter;
            } else if (content_type_ != parameter &&
                       (content_type_.size() < folded.size() ||
                        content_type_.compare(content_type_.size() - folded.size(), folded.size(),
                                              folded) != 0)) {
                content_type_ += folded;
            }
        }
    }
    // Plain attachments pass; a single TIdText part or a single attachment with a Content-ID
    // raises.
    if (encoding_ == meUU &&
        (parts_->RelatedAttachmentCount() > 0 || parts_->TextPartCount() > 0)) {
        throw EIdMessageException(kUUPartsError);
    }

    HeaderEncoding how;
    // The defaults are filled in before the event runs, so a handler needs to change only what it
    // wants to override.
    DefaultHeaderEncoding(how.transfer, how.encoding, how.charset);
    InitializeISO(how.transfer, how.encoding, how.charset);
    how.keep_utf8 = utf8_header_text_;
    return how;
}

// The order of the calls is the order of appended lines in the header block. An encoder error ends
// the walk midway, and a streaming caller has by then received the earlier fields.
template <class Field>
void TIdMessage::VisitHeaderFields(const HeaderEncoding& how, Field&& field) {
    const TByteSet no_specials;
    const char encoding = how.encoding;
    const TTransfer transfer = how.transfer;
    const std::string& charset = how.charset;
    const bool keep_utf8 = how.keep_utf8;
    field("From", EncodeMailbox(*from_, encoding, transfer, charset, keep_utf8));
    // The last argument is the length of the name and separator: sizeof gives 10 with the closing
    // NUL, so 9 is passed.
    field("Subject", EncodeHeaderValue(subject_, no_specials, encoding, transfer, charset,
                                       keep_utf8, sizeof("Subject: ") - 1));
    field("To", EncodeMailboxList(*recipients_, encoding, transfer, charset, keep_utf8));
    field("Cc", EncodeMailboxList(*cc_list_, encoding, transfer, charset, keep_utf8));
    field("Newsgroups", news_groups_->CommaText());
    // For meUU these names are not visited at all, so lines of that name in RawHeaders stay. The
    // same holds for MIME-Version when its condition fails, whereas an empty content type is
    // visited and removes its line.
    if (encoding_ == meMIME) {
        field("Content-Type", content_type_);
        // RFC 2045 4: a message that carries MIME fields declares the version.
        if (parts_->Count() > 0 || !content_type_.empty() || !content_transfer_encoding_.empty())
            field("MIME-Version", kMimeVersion);
        field("Content-Transfer-Encoding", content_transfer_encoding_);
    }
    field("Sender", sender_->Text());
    field("Reply-To", EncodeMailboxList(*reply_to_, encoding, transfer, charset, keep_utf8));
    field("Organization", EncodeHeaderValue(organization_, no_specials, encoding, transfer, charset,
                                            keep_utf8, sizeof("Organization: ") - 1));
    field("Disposition-Notification-To",
          EncodeMailbox(*receipt_recipient_, encoding, transfer, charset, keep_utf8));
    field("References", references_);
    // The current time is not stored in date_, so a message with Date 0 gets a new time at each
    // generation.
    field("Date", FormatInternetDate(UseNowForDate() ? Now() : date_, false));
    field("Message-ID", message_id_);
    // Relies on the enum order: mpHighest is 0 and gives "1", mpNormal is 2 and gives "3".
    field("X-Priority", IntToStr(static_cast<int>(priority_) + 1));
    // The product and the release that composed the message ("Korvalo 2.0.0").
    field("X-Library", std::string("Korvalo ") + ProjectVersion());
}

std::unique_ptr<TIdHeaderList> TIdMessage::BuildHeaders() {
    const HeaderEncoding how = PrepareHeaderBlock();
    // The list is owned here until it is returned, so an encoder error frees it.
    auto headers = std::make_unique<TIdHeaderList>();
    // Works on a copy, so RawHeaders keeps its lines. A raw "Subject: a" with Subject "b" becomes
    // "Subject: b" at the same position, and raw fields with other names remain.
    if (raw_headers_->Count() > 0) headers->Assign(*raw_headers_);

    // Each field replaces the first line of its name in place, is appended when there is
    // none, and removes that line when its value is empty.
    VisitHeaderFields(how, [&headers](std::string_view name, std::string_view value) {
        headers->SetValues(name, value);
    });

    // Complete lines of the caller, appended as they are.
    if (extra_headers_->Count() > 0) headers->AddStrings(*extra_headers_);
    return headers;
}

// Both branches must yield the same lines. The view passed to `line` is meant for the duration of
// the call, because the list or the working buffer behind it does not outlast this function.
void TIdMessage::ForEachHeaderLine(const std::function<void(std::string_view line)>& line) {
    if (raw_headers_->Count() > 0) {
        // The caller's lines can hold any field: the list finds and replaces them.
        const std::unique_ptr<TIdHeaderList> headers = BuildHeaders();
        for (const std::string& entry : *headers) line(entry);
        return;
    }
    const HeaderEncoding how = PrepareHeaderBlock();
    // Every field name differs from the others, so on a list without raw lines each field is
    // appended (or, empty, left out): its folded lines follow those of the field before.
    std::string scratch;
    // A name visited twice would break the match with BuildHeaders, where the second value
    // replaces the first; here both would be sent.
    VisitHeaderFields(how, [&](std::string_view name, std::string_view value) {
        FoldNewHeaderField(name, value, scratch, line);
    });
    for (const std::string& entry : *extra_headers_) line(entry);
}

}  // namespace korvalo
