// Decoding of PostgreSQL binary-format cells (results asked for with result format 1) into driver
// values. For every type in the safe set the value is exactly the one the text decoder
// (pg_decode.h) makes of the same cell in text format under the session settings the driver pins
// (DateStyle ISO, IntervalStyle postgres, bytea hex, extra_float_digits 3, UTF-8): the same kind,
// the same fields and the same text, including the cells the text decoder keeps as texts
// (infinite and BC dates and timestamps, years past 9999, the time 24:00:00). That holds while
// the session keeps those settings; a connection on which users' statements may change them
// (an editor tab's SET DateStyle) reads text.
//
// The safe set: bool, int2, int4, int8, oid, xid, xid8, float8, real (from 12 on), numeric,
// text, varchar, bpchar, name, "char" (from 15 on), bytea, uuid, json, jsonb, date, time, timetz,
// timestamp, inet, cidr, macaddr, macaddr8, tid, bit, varbit, and the arrays of those the text
// decoder reads as arrays; timestamp with time zone only in a session in UTC (elsewhere its text
// follows the session's TimeZone, which the decoder does not model). Not in it: money
// (lc_monetary), interval (its text is not rebuilt here), types without a fixed OID (user, enum,
// composite, range types) and the rest; results holding one of them are read in text format.
#pragma once
#include <cstdint>
#include <string_view>

#include "dbdrivers/value.h"

namespace quorvel::dbdrivers::pg {

// True when the binary decoder gives exactly the text decoder's value for every value of that
// type, on every server version the driver talks to. Assumes integer date/time storage, the only
// form from PostgreSQL 10 on and the default before (the server reports it as the parameter
// "integer_datetimes").
bool binary_safe(uint32_t type_oid);
// The same for a server of that version number (PQserverVersion, 150004 for 15.4): adds the
// types whose text form settled later (real and real[] from 12 on, where the text is the
// shortest exact one; "char" and "char"[] from 15 on, where bytes above 127 are written as \ooo).
bool binary_safe(uint32_t type_oid, int server_version);
// The same in a session whose time zone is `time_zone` (the server reports it as the parameter
// "TimeZone"): adds timestamp with time zone and its array when that zone is UTC (UTC, Etc/UTC,
// GMT and their other names), where the text is the UTC time with the offset +00.
bool binary_safe(uint32_t type_oid, int server_version, std::string_view time_zone);

// How the cells of a column of one type are read in binary format, worked out once per result
// column.
struct BinaryDecoder {
    uint32_t oid = 0;
    uint8_t op = 0;       // what reads one cell (private to pg_binary.cpp)
    uint8_t elem_op = 0;  // for an array: what reads one element
    uint32_t elem = 0;    // for an array: the element type OID
    Kind elem_kind = Kind::Text;
};
// For any OID; decoding a cell of a type the decoder does not know throws TargetError. A
// timestamp with time zone is written as a session in UTC writes it.
BinaryDecoder binary_decoder_for(uint32_t type_oid);

// One non-null binary cell (nulls are the caller's, through PQgetisnull). Throws TargetError
// (SQLSTATE 22P03) on a malformed cell or a type the decoder does not know.
// With a column decoder `out` must be null (a new value, or one after Value::clear(), as a row's
// cells are before they are filled); its buffers are reused.
void decode_binary(const BinaryDecoder& column, const char* data, int len, Value& out);
// By type OID: `out` may hold anything; it is reset first (its buffers are reused).
void decode_binary(uint32_t type_oid, const char* data, int len, Value& out);

}  // namespace quorvel::dbdrivers::pg
