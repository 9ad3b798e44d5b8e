// Background work of a serving assembly that has no view of its own; create_app calls it last.
#include "backup/jobs.h"
#include "views/views.h"

namespace quorvel::views {

void start_maintenance() {
    backup::start_maintenance();
}

}  // namespace quorvel::views
