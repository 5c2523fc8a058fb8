// Lowering the scheduling priority of the whole process.
//
// On Linux a nice value belongs to one thread (setpriority with PRIO_PROCESS and 0 changes only
// the caller), and a new thread starts with the nice value of the thread that creates it.
// set_nice_everywhere therefore sets the value on every thread listed in /proc/self/task, and
// repeats the pass until it finds no thread it has not seen. Threads that exist when it returns
// have the value and threads created afterwards inherit it, so it may be called after the
// runtime's threads have started; only a thread that an unlowered thread is creating during the
// call could escape it, and the runtime starts all of its threads before the worker runs.
//
// Any thread may call it.
#pragma once

namespace process_priority {

// Sets the nice value of every thread of this process to `nice`. False when /proc/self/task cannot
// be listed or the system refuses the value for a thread (threads that end meanwhile do not count).
bool set_nice_everywhere(int nice);

}  // namespace process_priority
