#include <gtest/gtest.h>
#include "archive/archive.h"
TEST(ArchiveSmoke, Builds) { SUCCEED(); }
