// Text shown on a terminal.
#pragma once

#include <string>

namespace wb::cli {

// Text from a patch, a file name or the network as a terminal shows it:
// control characters (C0, DEL, C1) and bytes that are not UTF-8 become
// \xNN, so that no name moves the cursor, recolours the screen or retitles
// the window.  Text already printable comes back unchanged.
std::string Printable(const std::string &text);

} // namespace wb::cli
