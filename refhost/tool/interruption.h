// A command stopped by a signal (SIGINT, SIGTERM, SIGHUP: Ctrl-C, a scheduler's scancel, a
// closed terminal) leaves no half-written file behind: the staging files of the outputs still
// being written are removed, standard error says how far a sweep got, and the command ends with
// 128 + the signal's number, as the shell reports a process the signal ended.
#pragma once

#include <cstddef>

namespace refhost::tool {

// Handles those signals from now on in the name of `who` ("refhost solve", copied). A signal the
// process was started with ignored stays ignored (a background job's SIGINT). Nothing where the
// platform has no such signals.
void stop_cleanly_on_signals(const char* who);

// A staging file that is to go if a signal stops the command: a number to let it go by, once it
// is renamed into place or removed, or -1 where too many are held (it is then left).
int hold_staging(const char* path);
void release_staging(int held);

// How far a sweep is: `done` of its `total` points.
void sweep_progress(std::size_t done, std::size_t total);

}  // namespace refhost::tool
