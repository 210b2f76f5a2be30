// Background work that may outlive the agent object that started it: the
// definitions download and the ClamAV update. A local operation rebuilds the
// agent and must never wait for such work, so it runs on threads owned by
// the process, not by an agent.
//
// Threads: startBackground may be called from any task. Work receives the
// process's background context, which ends only at StopBackground; work makes
// its own limit from it. StopBackground cancels that context and joins every
// thread; a thread is never detached. Work must hold everything it uses
// (copies, shared owners) and never an agent; what it cannot hold (the
// function-local objects of the code it calls) lives until static
// destruction, so StopBackground must run before main returns.
#pragma once

#include <functional>

#include "internal/base/context.h"

namespace agent {

// Runs work on a thread of its own. Threads that have finished are joined by
// later calls, so at most the running ones stay.
void startBackground(std::function<void(const base::Context& process)> work);

// The context background work hangs its limits from.
const base::Context& backgroundContext();

// Cancels background work and joins its threads; work started afterwards
// begins cancelled. Must run before main returns: static destruction ends
// objects that work uses before it would join the work. The program calls it
// at the end of main; test binaries through background_testing.h.
void StopBackground();

}  // namespace agent
