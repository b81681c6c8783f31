#pragma once
// The name of Talvanne's desktop entry (org.talvanne.Talvanne.desktop, as the package and tools/install.sh
// install it): the windows and the notices name it, so that a desktop shows them as the entry's.
inline constexpr char kDesktopEntry[] = "org.talvanne.Talvanne";
