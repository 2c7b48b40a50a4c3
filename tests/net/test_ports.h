// Ports for services that a test (or the daemon it starts) listens on. The shared
// helper picks them below the kernel's ephemeral range, so another test's outgoing
// connection cannot take one before the service binds it.
#pragma once

#include "test_support.h"

namespace nettest {

inline int listenPort() { return testsupport::freePort(); }

}  // namespace nettest
