// Route groups and background work whose engines are not part of this build yet. Each stays
// empty until its module lands; create_app calls them in the fixed order.
#include "backup/jobs.h"
#include "views/views.h"

namespace quorvel::views {

void register_backup(web::App&) {}
void start_maintenance() { backup::start_maintenance(); }

}  // namespace quorvel::views
