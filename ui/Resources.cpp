#include <QtGlobal>

// The icons live in this library's resources, which a static library does not register by itself;
// Q_INIT_RESOURCE cannot stand inside a namespace.
static void RegisterLinkwarpResources() { Q_INIT_RESOURCE(linkwarp); }

namespace ui {

void InitResources() {
  static const bool once = (RegisterLinkwarpResources(), true);
  (void)once;
}

}  // namespace ui
