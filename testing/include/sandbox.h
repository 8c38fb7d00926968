// A private mount namespace (and optionally pid namespace) for tests that
// need files at fixed host paths, other file systems, or a fixed process set.
#pragma once

#include "harness.h"

namespace harness {

class Sandbox;

namespace detail {
// In a freshly forked child: move into the sandbox's namespaces.
void sandbox_enter(Sandbox& sandbox);
} // namespace detail

} // namespace harness
