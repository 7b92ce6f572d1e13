// A command stopped by a signal (SIGINT, SIGTERM, SIGHUP: Ctrl-C, a scheduler's scancel, a
// closed terminal) leaves no half-written file behind: the staging files of the outputs still
// being written are removed, standard error says how far a sweep got and which outputs were
// already put in place, and the command ends with 128 + the signal's number, as the shell
// reports a process the signal ended. A plug-in that crashes is named the same way, and a
// closed pipe on standard output ends the command as quietly as the platform's own tools.
#pragma once

#include <cstddef>

namespace refhost::tool {

// Handles those signals from now on in the name of `who` ("refhost solve", copied). A signal the
// process was started with ignored stays ignored (a background job's SIGINT). Nothing where the
// platform has no such signals.
void stop_cleanly_on_signals(const char* who);

// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) from now on says which plug-in
// method was running on the thread it struck, of which component and type, and then ends the
// process as the signal would. For the tool alone: a host embedding the library (a Python with
// its faulthandler) keeps its own handlers.
void name_plugin_crashes();

// Standard output failed for `reason` (an errno): where its reader has gone (a closed pipe:
// `refhost ... | head`), the staging files are removed and the command ends by SIGPIPE without
// a word, as the platform's own tools do. Returns otherwise, and where the command was started
// with SIGPIPE ignored, whose writes are then to say the error.
void end_if_reader_gone(int reason);

// An output now whole and in place, by the name the user gave it: a stop names it.
void put_in_place(const char* name);

// A staging file that is to go if a signal stops the command: a number to let it go by, once it
// is renamed into place or removed, or -1 where too many are held (it is then left).
int hold_staging(const char* path);
void release_staging(int held);

// How far a sweep is: `done` of its `total` points.
void sweep_progress(std::size_t done, std::size_t total);

}  // namespace refhost::tool
