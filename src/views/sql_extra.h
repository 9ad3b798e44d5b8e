// Route groups beside the SQL editor: the result export and the saved queries with the query
// history. The editor's own route group registers them.
#pragma once
#include "web/http.h"

namespace quorvel::views {

// POST /sql/api/export (logged-in users): the full result of one read query as a CSV stream or
// an XLSX attachment; refusals and connection failures are answered as JSON errors.
void register_sql_export(web::App& app);

// GET/POST /sql/api/saved, POST /sql/api/saved/<id>/hapus and the history page GET /sql/riwayat
// (logged-in users; administrators may change others' saved queries and see all history).
void register_sql_history(web::App& app);

}  // namespace quorvel::views
