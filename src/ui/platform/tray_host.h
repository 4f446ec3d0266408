// Whether the desktop shows tray icons now, asked without the toolkit: Qt answers its own question
// about a D-Bus tray once per process, so asking it before the panel has started would hide a
// panel that comes later for good.
#pragma once

namespace talvex::platform {

// A StatusNotifierItem host is registered on the session bus, or (on X11) a system tray owns
// the screen's tray selection.
bool tray_host_present();

// Whether the answer can change while the program runs: false where neither a session bus nor
// an X11 display exists, so there is nothing to wait for.
bool tray_host_can_appear();

}  // namespace talvex::platform
