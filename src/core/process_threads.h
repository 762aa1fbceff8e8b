// Threads that serve the whole process rather than one object (the deadline
// timer, shared network I/O): each is asked to stop and joined when the
// process exits, so none is left running behind the owner that is the
// process itself.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace zorv {

// Takes a thread that serves the process until exit. At exit, stop runs (it
// must make the thread return, without blocking) and then the thread is
// joined. Threads registered later stop first.
void joinAtExit(std::thread thread, std::function<void()> stop);

// Takes a thread whose owner goes away on that very thread, where it cannot
// be joined; a process thread joins it once it returns. The thread must be
// about to return.
void joinLater(std::thread thread);

// Threads handed to joinLater that have not been joined yet.
std::size_t threadsAwaitingJoin();

}  // namespace zorv
