// Giving back the pages a process's start-up touched and its steady state does
// not: used by the panel's own process and, through the page module, by
// WebKit's page process.
#pragma once

namespace ov::gtk {

// How long after the page's load both processes give their pages back: long
// enough for the first frames and the page's first commands to be done with.
constexpr unsigned kSettleSeconds = 3;

// The heap's free pages go back to the system now, not at some later
// allocation, and so do the process's mappings of file pages that are still
// the file's own; those come back from the page cache at their next touch.
void return_unused_pages();

}  // namespace ov::gtk
