// Encoders that turn groups of 3 bytes into 4 characters of a 64-character alphabet.
#pragma once

#include <string>

#include "coders/IdCoder.h"

namespace korvalo {

// Derived classes set the alphabet; this class alone is not an encoder.
class TIdEncoder3to4 : public TIdEncoder {
  public:
    // Encodes `limit` bytes (kNoLimit: up to the end) in one piece, without line breaks; a
    // last group of one or two bytes is padded with FillChar. Raises EIdException ("Uneven
    // size in Encode.") for a limit that is not a multiple of 3, before reading anything.
    std::string EncodeStream(TStream& source, int32_t limit) override;

    // The output alphabet, indexed by a 6-bit value.
    const std::string& CodingTable() const noexcept { return coding_table_; }
    char FillChar() const noexcept { return fill_char_; }
    void SetFillChar(char value) noexcept { fill_char_ = value; }

  protected:
    explicit TIdEncoder3to4(TComponent* owner = nullptr) : TIdEncoder(owner) {}
    // REQUIRES: `table` holds 64 characters.
    void SetCodingTable(std::string table) { coding_table_ = std::move(table); }

  private:
    std::string coding_table_;
    char fill_char_ = '=';
};

}  // namespace korvalo
