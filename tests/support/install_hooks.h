// What the test-only program zorv-test-hooks (install_kill.cpp) does at an
// install transaction's points, besides ending where ZORV_TEST_INSTALL_KILL
// says.
#pragma once

namespace zorv::testing {

// "<point> <file>", with a point as ZORV_TEST_INSTALL_KILL names one: there
// the install writes "<file>.reached" and then waits while <file> exists, so
// that a test can act while a real agent is halfway through an install.
inline constexpr const char* kTestInstallPauseEnv = "ZORV_TEST_INSTALL_PAUSE";

}  // namespace zorv::testing
