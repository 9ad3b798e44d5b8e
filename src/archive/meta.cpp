// The meta document stored beside the dump in a backup archive. Its layout is fixed (member
// order, two-space indent, UTF-8 written as itself, no final line break) because other tools
// and older readers compare it byte for byte.

#include <nlohmann/json.hpp>

#include "archive/archive.h"

namespace quorvel::archive {

std::string serialize_meta(const ArchiveMeta& meta) {
    nlohmann::ordered_json doc;
    doc["app"] = "quorvel";
    doc["engine"] = meta.engine;
    doc["connection"] = meta.connection;
    doc["database"] = meta.database;
    doc["created_at"] = meta.created_at;
    doc["dump_file"] = meta.dump_file;
    doc["dump_size"] = meta.dump_size;
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::archive
