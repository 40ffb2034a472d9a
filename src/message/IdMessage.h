// The in-memory form of one e-mail message: addresses, subject, body lines, text parts and file
// attachments, additional header lines and MIME settings, and the generation of its header block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coders/IdCoderHeader.h"
#include "coders/IdEMailAddress.h"
#include "coders/IdMessageCoder.h"
#include "message/IdHeaderList.h"
#include "message/IdMIMEBoundary.h"
#include "runtime/DateTime.h"
#include "runtime/IdBaseComponent.h"
#include "runtime/Streams.h"
#include "runtime/StringList.h"

namespace korvalo {

enum TIdMessageEncoding { meMIME, meUU };
// Sent as "X-Priority" 1 (highest) to 5 (lowest).
enum TIdMessagePriority { mpHighest, mpHigh, mpNormal, mpLow, mpLowest };

// Lets the owner of a message override the header-encoding parameters: the transfer kind, the
// encoding letter ('Q' or 'B') and the charset of the encoded words.
using TIdInitializeIsoEvent =
    std::function<void(TTransfer& VTransferHeader, char& VHeaderEncoding, std::string& VCharSet)>;

class TIdMessageParts;

// One part of a message. The class is abstract: parts are made with TIdText::Create or
// TIdAttachment::Create, which add them at the end of a collection that then owns them.
class TIdMessagePart {
  public:
    TIdMessagePart(const TIdMessagePart&) = delete;
    TIdMessagePart& operator=(const TIdMessagePart&) = delete;
    virtual ~TIdMessagePart();

    // A part of exactly this class cannot exist: raises EIdCanNotCreateMessagePart and adds
    // nothing.
    static TIdMessagePart* Create(TIdMessageParts& parts);

    virtual const char* ClassName() const noexcept { return "TIdMessagePart"; }

    // Copies from a part of exactly the same class; any other source raises EConvertError
    // ("Cannot assign a <source class> to a <target class>").
    virtual void Assign(const TIdMessagePart& source);

    // Stored as "Content-Transfer-Encoding" and "Content-Type" in PartHeaders; an empty value
    // removes the line.
    std::string ContentTransfer() const {
        return part_headers_.Values("Content-Transfer-Encoding");
    }
    void SetContentTransfer(std::string_view value) {
        part_headers_.SetValues("Content-Transfer-Encoding", value);
    }
    std::string ContentType() const { return part_headers_.Values("Content-Type"); }
    void SetContentType(std::string_view value) { part_headers_.SetValues("Content-Type", value); }

    TIdHeaderList& ExtraHeaders() noexcept { return extra_headers_; }
    const TIdHeaderList& ExtraHeaders() const noexcept { return extra_headers_; }
    void SetExtraHeaders(const TStringList& lines) { extra_headers_.Assign(lines); }
    TIdHeaderList& PartHeaders() noexcept { return part_headers_; }
    const TIdHeaderList& PartHeaders() const noexcept { return part_headers_; }

    // The file that holds the part's content.
    const std::string& SourcePath() const noexcept { return source_path_; }
    void SetSourcePath(std::string value) { source_path_ = std::move(value); }

    TIdMessageParts& Collection() const noexcept { return *collection_; }
    // Position in the collection.
    int32_t Index() const noexcept;

  protected:
    explicit TIdMessagePart(TIdMessageParts& parts) : collection_(&parts) {}
    // Hands a new part to its collection, which adds it at the end and owns it.
    static void AddToCollection(TIdMessageParts& parts, std::unique_ptr<TIdMessagePart> part);

  private:
    TIdMessageParts* collection_;
    TIdHeaderList part_headers_;
    TIdHeaderList extra_headers_;
    std::string source_path_;
};

// A text part: lines of text the part owns.
class TIdText : public TIdMessagePart {
  public:
    // Adds a new text part at the end of `parts`, with a copy of `lines` when given.
    static TIdText* Create(TIdMessageParts& parts, const TStringList* lines = nullptr);

    const char* ClassName() const noexcept override { return "TIdText"; }
    void Assign(const TIdMessagePart& source) override;

    TStringList& Body() noexcept { return body_; }
    const TStringList& Body() const noexcept { return body_; }
    void SetBody(const TStringList& lines) { body_.Assign(lines); }

  protected:
    TIdText(TIdMessageParts& parts, const TStringList* lines);

  private:
    TStringList body_;
};

// A file attachment: the file at SourcePath, announced under its bare FileName.
class TIdAttachment : public TIdMessagePart {
  public:
    // Adds a new attachment of the file at `path` at the end of `parts`; FileName becomes the
    // last component of the path.
    static TIdAttachment* Create(TIdMessageParts& parts, std::string_view path);

    const char* ClassName() const noexcept override { return "TIdAttachment"; }
    // Copies FileName and ContentDisposition too, but not SourcePath.
    void Assign(const TIdMessagePart& source) override;

    const std::string& FileName() const noexcept { return file_name_; }
    void SetFileName(std::string value) { file_name_ = std::move(value); }
    // Stored as "Content-Disposition" in PartHeaders.
    std::string ContentDisposition() const { return PartHeaders().Values("Content-Disposition"); }
    void SetContentDisposition(std::string_view value) {
        PartHeaders().SetValues("Content-Disposition", value);
    }

    // Writes the encoded file into `dest` with a new encoder of the collection's encoder class.
    // A file that cannot be opened raises the file-open error unchanged.
    void EncodeTo(TStream& dest) const;

  protected:
    TIdAttachment(TIdMessageParts& parts, std::string_view path);

  private:
    std::string file_name_;
};

// The parts of a message, in order; the collection owns them.
class TIdMessageParts {
  public:
    // Looks up the "MIME" part encoder.
    explicit TIdMessageParts(TComponent* owner = nullptr);
    TIdMessageParts(const TIdMessageParts&) = delete;
    TIdMessageParts& operator=(const TIdMessageParts&) = delete;
    ~TIdMessageParts();

    TComponent* Owner() const noexcept { return owner_; }

    int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
    // Raises EListError ("List index out of bounds (%d)") outside 0..Count()-1.
    TIdMessagePart* Items(int32_t index) const;
    TIdMessagePart* operator[](int32_t index) const { return Items(index); }
    // Adds an item of the collection's item class, TIdMessagePart, which cannot be created:
    // raises EIdCanNotCreateMessagePart.
    TIdMessagePart* Add();
    // Frees the part at `index`.
    void Delete(int32_t index);
    void Clear();

    // Name of the part encoder used for attachments. Setting it looks the name up first; an
    // unknown name raises the registry's error and changes nothing.
    const std::string& AttachmentEncoding() const noexcept { return attachment_encoding_; }
    void SetAttachmentEncoding(std::string_view name);
    TIdMessageEncoderInfo* EncoderInfo() const noexcept { return encoder_info_; }

    // Counts as of the last RecountParts: TIdText parts, TIdAttachment parts, and attachments
    // with a non-empty "Content-ID" in their ExtraHeaders.
    void RecountParts();
    int32_t AttachmentCount() const noexcept { return attachment_count_; }
    int32_t RelatedAttachmentCount() const noexcept { return related_attachment_count_; }
    int32_t TextPartCount() const noexcept { return text_part_count_; }

  private:
    friend class TIdMessagePart;

    TComponent* owner_;
    std::vector<std::unique_ptr<TIdMessagePart>> items_;
    std::string attachment_encoding_;
    TIdMessageEncoderInfo* encoder_info_ = nullptr;
    int32_t attachment_count_ = 0;
    int32_t related_attachment_count_ = 0;
    int32_t text_part_count_ = 0;
};

class TIdMessage : public TIdBaseComponent, public TIdPreparableMessage {
  public:
    explicit TIdMessage(TComponent* owner = nullptr);
    ~TIdMessage() override;

    // ClearHeaderFields, then ClearBody.
    virtual void Clear();
    // Empties every address, header field and header list, sets Date to 0 and Priority to
    // mpNormal.
    void ClearHeaderFields();
    // Frees all parts, then empties Body.
    void ClearBody();

    // The header block of the message, which the caller owns, ready to be written entry by
    // entry. It starts from a copy of RawHeaders; then From, Subject, To, Cc, Newsgroups,
    // (meMIME only) Content-Type, MIME-Version (when there are parts, a Content-Type or a
    // Content-Transfer-Encoding: RFC 2045 4) and Content-Transfer-Encoding, Sender, Reply-To,
    // Organization, Disposition-Notification-To, References, Date, Message-ID, X-Priority and
    // X-Library each replace the line of their name in place,
    // are appended, or (empty value) remove it; Bcc is never written. ExtraHeaders follow
    // unchanged. Recounts the parts and, for meMIME, may rewrite ContentType, which the
    // message keeps. Raises EIdMessageException for meUU with text parts or related
    // attachments, and passes on any error of the address and header encoders.
    std::unique_ptr<TIdHeaderList> BuildHeaders();
    // Calls `line` with every entry of the header block BuildHeaders makes, in order, and leaves
    // the message as BuildHeaders leaves it (the same errors too). Without RawHeaders no list
    // is made: the folded lines of each field go to `line` as they are made.
    void ForEachHeaderLine(const std::function<void(std::string_view line)>& line);

    // Calls OnInitializeISO, when assigned, with the header-encoding parameters.
    virtual void InitializeISO(TTransfer& transfer, char& encoding, std::string& charset);
    TIdInitializeIsoEvent OnInitializeISO;

    // Properties.
    const std::string& AttachmentEncoding() const noexcept { return parts_->AttachmentEncoding(); }
    void SetAttachmentEncoding(std::string_view name) { parts_->SetAttachmentEncoding(name); }
    // The body lines. A body given as one text (SetBodyText) is cut into them here, at the
    // first use of either accessor.
    TStringList& Body() {
        CutBodyText();
        return *body_;
    }
    const TStringList& Body() const {
        CutBodyText();
        return *body_;
    }
    void SetBody(const TStringList& lines) {
        ClearBodyText();
        body_->Assign(lines);
    }
    // The body as one text, lines ending at CR, LF or CR LF as TStringList::SetText cuts
    // them; Body() stays empty until it is used. The writer sends such a body in one pass
    // without making the lines. HasBodyText: a text is held and not yet cut.
    void SetBodyText(std::string text) {
        body_->Clear();
        body_text_ = std::move(text);
        body_view_ = body_text_;
        has_body_text_ = true;
    }
    // The same without a copy: the text must stay alive and unchanged while the message may
    // still write or cut it.
    void SetBodyTextView(std::string_view text) {
        body_->Clear();
        std::string().swap(body_text_);
        body_view_ = text;
        has_body_text_ = true;
    }
    bool HasBodyText() const noexcept { return has_body_text_; }
    std::string_view BodyText() const noexcept { return body_view_; }
    TIdEMailAddressList& BccList() noexcept { return *bcc_list_; }
    const TIdEMailAddressList& BccList() const noexcept { return *bcc_list_; }
    const std::string& CharSet() const noexcept { return charset_; }
    void SetCharSet(std::string value) { charset_ = std::move(value); }
    TIdEMailAddressList& CCList() noexcept { return *cc_list_; }
    const TIdEMailAddressList& CCList() const noexcept { return *cc_list_; }
    const std::string& ContentType() const override { return content_type_; }
    void SetContentType(const std::string& value) override { content_type_ = value; }
    const std::string& ContentTransferEncoding() const noexcept {
        return content_transfer_encoding_;
    }
    void SetContentTransferEncoding(std::string value) {
        content_transfer_encoding_ = std::move(value);
    }
    const std::string& ContentDisposition() const noexcept { return content_disposition_; }
    void SetContentDisposition(std::string value) { content_disposition_ = std::move(value); }
    // Local date-time of sending; 0 takes the current time when the header block is generated.
    TDateTime Date() const noexcept { return date_; }
    void SetDate(TDateTime value) noexcept { date_ = value; }
    TIdMessageEncoding Encoding() const noexcept { return encoding_; }
    // Also sets AttachmentEncoding: "MIME" for meMIME, "UUE" for meUU.
    void SetEncoding(TIdMessageEncoding value);
    TIdHeaderList& ExtraHeaders() noexcept { return *extra_headers_; }
    const TIdHeaderList& ExtraHeaders() const noexcept { return *extra_headers_; }
    void SetExtraHeaders(const TStringList& lines) { extra_headers_->Assign(lines); }
    TIdEMailAddressItem& From() noexcept { return *from_; }
    const TIdEMailAddressItem& From() const noexcept { return *from_; }
    TStringList& NewsGroups() noexcept { return *news_groups_; }
    const TStringList& NewsGroups() const noexcept { return *news_groups_; }
    void SetNewsGroups(const TStringList& lines) { news_groups_->Assign(lines); }
    // When true the writer sends RawHeaders and Body unchanged.
    bool NoEncode() const noexcept { return no_encode_; }
    void SetNoEncode(bool value) noexcept { no_encode_ = value; }
    bool NoDecode() const noexcept { return no_decode_; }
    void SetNoDecode(bool value) noexcept { no_decode_ = value; }
    const std::string& Organization() const noexcept { return organization_; }
    void SetOrganization(std::string value) { organization_ = std::move(value); }
    TIdMessagePriority Priority() const noexcept { return priority_; }
    void SetPriority(TIdMessagePriority value) noexcept { priority_ = value; }
    TIdEMailAddressItem& ReceiptRecipient() noexcept { return *receipt_recipient_; }
    const TIdEMailAddressItem& ReceiptRecipient() const noexcept { return *receipt_recipient_; }
    TIdEMailAddressList& Recipients() noexcept { return *recipients_; }
    const TIdEMailAddressList& Recipients() const noexcept { return *recipients_; }
    // The "Message-ID" field value, "<left@right>" (RFC 5322 3.6.4), written right after
    // "Date"; empty writes no line.
    const std::string& MessageId() const noexcept { return message_id_; }
    void SetMessageId(std::string value) { message_id_ = std::move(value); }
    // RFC 6532: when true and the header charset (after InitializeISO) is UTF-8, UTF-8 text
    // stands in the header fields as it is instead of encoded words. Only for a message sent
    // with SMTPUTF8 (RFC 6531); the SMTP session sets it for each Send.
    bool Utf8HeaderText() const noexcept { return utf8_header_text_; }
    void SetUtf8HeaderText(bool value) noexcept { utf8_header_text_ = value; }
    // When true the writer lays the parts out nested (MimeTreeWriter: the HTML body with its
    // text alternative, inline parts, attachments) instead of the flat layout of its parts.
    bool NestedLayout() const noexcept { return nested_layout_; }
    void SetNestedLayout(bool value) noexcept { nested_layout_ = value; }
    const std::string& References() const noexcept { return references_; }
    void SetReferences(std::string value) { references_ = std::move(value); }
    TIdEMailAddressList& ReplyTo() noexcept { return *reply_to_; }
    const TIdEMailAddressList& ReplyTo() const noexcept { return *reply_to_; }
    const std::string& Subject() const noexcept { return subject_; }
    void SetSubject(std::string value) { subject_ = std::move(value); }
    TIdEMailAddressItem& Sender() noexcept { return *sender_; }
    const TIdEMailAddressItem& Sender() const noexcept { return *sender_; }
    // True exactly when Date is 0. Setting true sets Date to 0; setting false leaves Date as
    // it is.
    bool UseNowForDate() const noexcept { return date_ == 0; }
    void SetUseNowForDate(bool value) noexcept;

    // Not published.
    TIdHeaderList& RawHeaders() noexcept { return *raw_headers_; }
    const TIdHeaderList& RawHeaders() const noexcept { return *raw_headers_; }
    TIdMessageParts& Parts() noexcept { return *parts_; }
    const TIdMessageParts& Parts() const noexcept { return *parts_; }
    TIdMIMEBoundary& BoundaryStack() noexcept { return *boundary_stack_; }

    // What a part encoder's description reads before the header block is generated.
    int32_t AttachmentCount() const override { return parts_->AttachmentCount(); }
    int32_t RelatedAttachmentCount() const override { return parts_->RelatedAttachmentCount(); }
    int32_t TextPartCount() const override { return parts_->TextPartCount(); }

  private:
    // The header-encoding parameters of one header block (after InitializeISO).
    struct HeaderEncoding {
        TTransfer transfer;
        char encoding = 0;
        std::string charset;
        bool keep_utf8 = false;
    };
    // What BuildHeaders does before its first field: parts recounted, the charset parameter,
    // the UU check, the encoding parameters.
    HeaderEncoding PrepareHeaderBlock();
    // Calls `field(name, value)` for each field of the header block, in order (an empty value
    // too: it removes the field).
    template <class Field>
    void VisitHeaderFields(const HeaderEncoding& how, Field&& field);

    void CutBodyText() const {
        if (has_body_text_) {
            body_->SetText(body_view_);
            ClearBodyText();
        }
    }
    void ClearBodyText() const noexcept {
        has_body_text_ = false;
        body_view_ = {};
        std::string().swap(body_text_);
    }

    std::unique_ptr<TStringList> body_;
    // The body text not yet cut into body_, in body_text_ or the caller's (mutable: the const
    // Body() cuts it).
    mutable std::string body_text_;
    mutable std::string_view body_view_;
    mutable bool has_body_text_ = false;
    std::unique_ptr<TIdEMailAddressList> recipients_;
    std::unique_ptr<TIdEMailAddressList> bcc_list_;
    std::unique_ptr<TIdEMailAddressList> cc_list_;
    std::unique_ptr<TIdMessageParts> parts_;
    std::unique_ptr<TStringList> news_groups_;
    std::unique_ptr<TIdHeaderList> raw_headers_;
    std::unique_ptr<TIdHeaderList> extra_headers_;
    std::unique_ptr<TIdEMailAddressItem> from_;
    std::unique_ptr<TIdEMailAddressList> reply_to_;
    std::unique_ptr<TIdEMailAddressItem> sender_;
    std::unique_ptr<TIdEMailAddressItem> receipt_recipient_;
    std::unique_ptr<TIdMIMEBoundary> boundary_stack_;

    std::string charset_;
    std::string content_type_;
    std::string content_transfer_encoding_;
    std::string content_disposition_;
    TDateTime date_ = 0;
    TIdMessageEncoding encoding_ = meMIME;
    bool no_encode_ = false;
    bool no_decode_ = false;
    std::string organization_;
    TIdMessagePriority priority_ = mpNormal;
    std::string references_;
    std::string subject_;
    std::string message_id_;
    bool utf8_header_text_ = false;
    bool nested_layout_ = false;
};

}  // namespace korvalo
