// The translucent look every dialog gets: see-through background, the platform's glass behind
// it, and a native window appearance matching the stored theme.
#pragma once

class QWidget;

namespace talvex {

namespace platform {
class GlassFacility;
class WindowAppearance;
}  // namespace platform

// Reads the theme from the settings file (writing nothing), sets the translucent
// background and asks the platform for glass and the window appearance. Platform failures are
// absorbed; the dialog is then shown without that effect.
void apply_glass_to_dialog(QWidget* dialog);

// The same with the two platform facilities supplied; either may be null (absent).
void apply_glass_to_dialog(QWidget* dialog, platform::GlassFacility* glass,
                           platform::WindowAppearance* appearance);

// For the paintEvent of a translucent window: Qt paints no background of its own for such a
// window, so its style-sheet rule (a "Card" background, border and radius) would never show.
// This draws that rule. Without a platform glass to show through, it first fills the theme's
// background (the palette's window colour when no theme sheet is in force), so the window is
// opaque and its translucent card colour reads as the theme intends.
void paint_window_background(QWidget* window);

}  // namespace talvex
