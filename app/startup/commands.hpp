#pragma once

// Every command this build serves, and the handler the carriers call with each call.

#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

// Built once from each subsystem's registration function.
const CommandTable& served_commands();

// invoke_handler over served_commands().
bool invoke_handler(Shell& shell, Invocation call);

}  // namespace mirrowlane::app
