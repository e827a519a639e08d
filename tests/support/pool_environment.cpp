// The test program's pool: started once before the first test, as the
// tool's driver starts it before the first file, so that every save, read
// and run a test makes has workers to start its tasks on (as many as the
// pool holds, whatever the machine's cores: the bytes never depend on it),
// and stopped after the last.
#include <gtest/gtest.h>

#include "sys/pool.h"

namespace {

class PoolEnvironment : public testing::Environment {
 public:
  void SetUp() override { (void)pool_start(kPoolMax); }
  void TearDown() override { pool_stop(); }
};

[[maybe_unused]] testing::Environment* const kPool =
    testing::AddGlobalTestEnvironment(new PoolEnvironment);

}  // namespace
