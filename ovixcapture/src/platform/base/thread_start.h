// Starting a library thread: the system may refuse one (no memory, a thread
// limit), and the caller must learn that instead of seeing an exception.
// Nothing a thread's body throws may end the process either: every library
// thread runs its body through here, and an exception that escapes it ends
// that thread alone, with a log line.
#pragma once

#include <functional>
#include <thread>

namespace ovix::platform {

// Starts body on a new thread into out (which must not hold a joinable
// thread). 0, or the system error when no thread could be created.
// Fault point "CreateThread". An exception that escapes body is caught on
// the thread and logged under logTag (the area's log tag) as
// "<name> ended by an exception: <what>".
int StartThread(std::thread& out, const char* logTag, const char* name, std::function<void()> body);

}  // namespace ovix::platform
