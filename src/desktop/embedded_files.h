#pragma once
// The files built into the desktop program: the dashboard page and the icon images.
// Their definitions are generated from the files at build time.

#include <span>

#include "desktop/shell.h"

namespace ostrel::desktop {

// The dashboard page as the build bundles it (index.html, styles.css, app.js), each
// file under "/" + its name.
std::span<const EmbeddedFile> frontendFiles();
// The icon in its six sizes, "/ostrel-256.png" down to "/ostrel-16.png".
std::span<const EmbeddedFile> iconFiles();

}  // namespace ostrel::desktop
