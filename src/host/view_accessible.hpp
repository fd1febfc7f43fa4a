#pragma once
// The web view's own accessible (the toolkit's side of the page) tells a screen reader the states
// of a widget: enabled, sensitive, shown and focused as the view is. Without them, the focus the
// toolkit gives back to the view whenever the window is activated again or a menu is left is
// read as a disabled container ("grayed") before the page's control.
#include <webkit2/webkit2.h>

namespace qm::gtk {

// Gives the accessible of view (and of every view made after it) the states of its widget.
void give_view_widget_states(WebKitWebView* view);

}  // namespace qm::gtk
