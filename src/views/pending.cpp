// Route groups and background work whose engines are not part of this build yet. Each stays
// empty until its module lands; create_app calls them in the fixed order.
#include "views/views.h"

namespace quorvel::views {

void register_backup(web::App&) {}
#ifndef QUORVEL_HAVE_AGENT_API
void register_agent_api(web::App&) {}
#endif
void start_maintenance() {}

}  // namespace quorvel::views
