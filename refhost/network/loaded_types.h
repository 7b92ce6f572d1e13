// The plug-in types a process has loaded: each plug-in file loaded and registered once, when the
// first network that has one of its components is built, and shared by every network built
// after it, on any thread. A type stays loaded until the process ends or the types are
// released; a network keeps the types it was built with for as long as it lives.
#pragma once

#include <cstddef>

namespace refhost::loaded_types {

// How many plug-in files have been loaded so far.
std::size_t libraries_loaded();
// The types loaded so far are let go: each is unloaded once no network has it, and the next
// network loads its types again.
void release();

}  // namespace refhost::loaded_types
