// The uuencode part encoder: the classic "begin mode name" block of length-prefixed lines,
// and its description. TIdMessageEncoderUUEBase also carries the xxencode variant, which only
// changes the alphabet.
#pragma once

#include <string_view>

#include "coders/IdMessageCoder.h"

namespace korvalo {

// The uuencode alphabet: the 64 bytes from the space on, with the grave accent instead of the
// space so that no line carries trailing blanks.
inline constexpr std::string_view kUUECodeTable =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

class TIdMessageEncoderUUEBase : public TIdMessageEncoder {
  public:
    // Writes "begin", PermissionCode and Filename; then for every 45 bytes of the source (from
    // its start) one line of the encoded length and 60 characters; then the line of length 0
    // and "end". Every line ends with CR LF and is one write to `dest`; the source is read
    // line by line.
    void EncodeToStream(TStream& source, TStream& dest) override;

  protected:
    // REQUIRES: `table` holds 64 characters and outlives the encoder.
    TIdMessageEncoderUUEBase(TComponent* owner, std::string_view table)
        : TIdMessageEncoder(owner), table_(table) {}

  private:
    std::string_view table_;
};

class TIdMessageEncoderUUE : public TIdMessageEncoderUUEBase {
  public:
    explicit TIdMessageEncoderUUE(TComponent* owner = nullptr)
        : TIdMessageEncoderUUEBase(owner, kUUECodeTable) {}
};

class TIdMessageEncoderInfoUUE : public TIdMessageEncoderInfo {
  public:
    TIdMessageEncoderInfoUUE() { SetEncoderClass(&CreateMessageEncoder<TIdMessageEncoderUUE>); }
};

}  // namespace korvalo
