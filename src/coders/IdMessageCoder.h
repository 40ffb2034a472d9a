// Part encoders: the abstract encoder that turns an attachment file into message body text,
// the description of a registered encoder, and the process-wide registry of descriptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/IdComponent.h"
#include "runtime/Streams.h"

namespace korvalo {

// What a part-encoder description may read and change of a message before its header block is
// generated.
class TIdPreparableMessage {
  public:
    virtual ~TIdPreparableMessage() = default;
    virtual int32_t AttachmentCount() const = 0;
    virtual int32_t RelatedAttachmentCount() const = 0;
    virtual int32_t TextPartCount() const = 0;
    virtual const std::string& ContentType() const = 0;
    virtual void SetContentType(const std::string& value) = 0;
};

class TIdMessageEncoder : public TIdComponent {
  public:
    // The permission number announced by formats that carry one (uuencode's "begin 660").
    static constexpr int32_t kDefaultPermissionCode = 660;

    explicit TIdMessageEncoder(TComponent* owner = nullptr) : TIdComponent(owner) {}

    // The file name announced for the part.
    const std::string& Filename() const noexcept { return filename_; }
    void SetFilename(std::string value) { filename_ = std::move(value); }
    int32_t PermissionCode() const noexcept { return permission_code_; }
    void SetPermissionCode(int32_t value) noexcept { permission_code_ = value; }

    // Writes the encoded form of the whole source into `dest`.
    virtual void EncodeToStream(TStream& source, TStream& dest) = 0;
    void Encode(TStream& source, TStream& dest) { EncodeToStream(source, dest); }

    // Opens the file read-only (EFOpenError, unchanged, when it cannot be opened; nothing is
    // written then), encodes it into `dest` and closes it again, also when encoding fails.
    void EncodeFile(const std::string& path, TStream& dest);

  private:
    std::string filename_;
    int32_t permission_code_ = kDefaultPermissionCode;
};

// What stands for an encoder class: a factory of encoders with the given owner.
using TIdMessageEncoderClass = std::unique_ptr<TIdMessageEncoder> (*)(TComponent* owner);

template <class Encoder>
std::unique_ptr<TIdMessageEncoder> CreateMessageEncoder(TComponent* owner) {
    return std::make_unique<Encoder>(owner);
}

// The description of one registered part encoder.
class TIdMessageEncoderInfo {
  public:
    TIdMessageEncoderInfo() = default;
    TIdMessageEncoderInfo(const TIdMessageEncoderInfo&) = delete;
    TIdMessageEncoderInfo& operator=(const TIdMessageEncoderInfo&) = delete;
    virtual ~TIdMessageEncoderInfo() = default;

    // Adapts the message to this encoder before its header block is generated; the base does
    // nothing.
    virtual void PrepareMessage(TIdPreparableMessage& message);

    TIdMessageEncoderClass EncoderClass() const noexcept { return encoder_class_; }
    // A new encoder of EncoderClass (null when no class is set).
    std::unique_ptr<TIdMessageEncoder> CreateEncoder(TComponent* owner = nullptr) const;

  protected:
    void SetEncoderClass(TIdMessageEncoderClass value) noexcept { encoder_class_ = value; }

  private:
    TIdMessageEncoderClass encoder_class_ = nullptr;
};

// The process-wide registry: (name, description) pairs in registration order. It holds "MIME",
// "UUE" and "XXE" from the moment it is first used (at the latest when the library is loaded),
// and it owns its descriptions until the program ends. Thread-safe.
class TIdMessageEncoderList {
  public:
    // Appends a pair; the registry takes ownership of `info`. Duplicates are not rejected.
    static void RegisterEncoderInfo(std::string_view name,
                                    std::unique_ptr<TIdMessageEncoderInfo> info);
    // The first description registered under `name` (letter case ignored); it lives as long
    // as the program. Raises EIdException ("Message encoder not found: " + name).
    static TIdMessageEncoderInfo* FindEncoderInfo(std::string_view name);
};

}  // namespace korvalo
