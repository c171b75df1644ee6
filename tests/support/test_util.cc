/*
 * Builds paths to test data files under ZEB_TEST_DATA_DIR.
 */
#include "support/test_util.h"

namespace zeb::test {

// Only joins text, so "a.ivf" need not exist.
std::string data_path(const std::string& name) { return std::string(ZEB_TEST_DATA_DIR) + "/" + name; }

}  // namespace zeb::test
