// The MIME part encoder: attachment contents as base64 lines (RFC 2045 6.8), and its
// description, which gives the message its multipart content type.
#pragma once

#include "coders/IdMessageCoder.h"

namespace korvalo {

class TIdMessageEncoderMIME : public TIdMessageEncoder {
  public:
    explicit TIdMessageEncoderMIME(TComponent* owner = nullptr) : TIdMessageEncoder(owner) {}

    // Encodes the whole source, from its start, as lines of 76 base64 characters (57 input
    // bytes) and CR LF; the last line is shorter. Each line is one write to `dest`, and the
    // source is read line by line, so any size is encoded in constant memory. An empty source
    // writes nothing.
    void EncodeToStream(TStream& source, TStream& dest) override;
};

class TIdMessageEncoderInfoMIME : public TIdMessageEncoderInfo {
  public:
    TIdMessageEncoderInfoMIME();

    // Sets the message's content type to multipart/related when it has related attachments,
    // else multipart/mixed when it has attachments, else multipart/alternative when it has
    // text parts; a message without parts keeps its content type.
    void PrepareMessage(TIdPreparableMessage& message) override;
};

}  // namespace korvalo
