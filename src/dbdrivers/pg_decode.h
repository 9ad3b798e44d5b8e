// Decoding of PostgreSQL text-format cells into driver values, by type OID. The session settings
// the driver fixes at connect time (DateStyle ISO, IntervalStyle postgres, bytea hex) are what
// these parsers expect; a text they cannot read exactly becomes Kind::Text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "dbdrivers/value.h"

namespace quorvel::dbdrivers::pg {

// The kind non-null cells of a column of that type take (Kind::Text for unknown types).
Kind kind_of(uint32_t oid);

// The built-in type's name ("int4", "_text" for text[]), or the OID in decimal.
std::string type_name(uint32_t oid);

// How the cells of a column of one type are read, worked out once per result column so that
// the per-cell work is only the parsing itself.
struct ColumnDecoder {
    uint32_t oid = 0;
    Kind kind = Kind::Text;  // kind_of(oid)
    bool array = false;      // an array type; then `elem` and `elem_kind` describe its elements
    uint32_t elem = 0;
    Kind elem_kind = Kind::Text;
};
ColumnDecoder decoder_for(uint32_t oid);

// One cell in text format.
Value decode(uint32_t oid, std::string_view text);
// The same into `out`, which must be a default-constructed value (a row's cell made in place).
void decode_into(Value& out, uint32_t oid, std::string_view text);
void decode_into(Value& out, const ColumnDecoder& column, std::string_view text);

// Pieces, exposed for tests.
bool parse_date(std::string_view s, Date& d);
bool parse_time(std::string_view s, TimeOfDay& t, bool with_zone);
bool parse_interval(std::string_view s, Duration& d);
bool parse_bytea_hex(std::string_view s, std::string& out);

}  // namespace quorvel::dbdrivers::pg
