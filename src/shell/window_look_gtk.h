#pragma once

// What the window draws itself before the page does: the page's background colour from the very
// first frame, the masthead where the page draws it, and the window's icons.
#include <gtk/gtk.h>

#include <span>

#include "shell/assets.h"

namespace skarnwold {

// Paints `window` in the page's own background colour (its --bg-deep, #060912): GTK's frames
// through the window's style, and the frame before GTK draws through the window system's own
// background of the window, which is black unless set.
void paint_in_page_background(GtkWidget* window);

// The PNG icons as images (a list the caller owns), leaving out a file that does not decode; null
// for none.
GList* load_icons(std::span<const PageAsset> icons);

// The page's masthead images, drawn where the page draws them (its frame's 18 px and the
// masthead's 10 px and 4 px of padding; the title column centred beside the 56 px sigil), so that
// the window shows the launcher's name from its first frame. The web view lies over it and paints
// its own opaque background and masthead in the same place.
GtkWidget* title_card(std::span<const PageAsset> assets);

}  // namespace skarnwold
