// Whether the window can open. Qt's platform plugins end the process when their display does not
// answer, so the window path asks first and can point to --headless instead.
#pragma once

#include <string>

namespace talvex::platform {

// Empty when an X server or a Wayland compositor answers on the display named in the
// environment, or when the toolkit is told what to use (-platform, -display, QT_QPA_PLATFORM);
// otherwise why not, as part of a sentence.
std::string display_problem(int argc, char** argv);

}  // namespace talvex::platform
