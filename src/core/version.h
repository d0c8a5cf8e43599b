#pragma once

// The program's own version, in this one place: the banner, Settings.txt (and
// its check of the stored version), and later the window title and the update
// check read it from here.
inline constexpr int programVersion = 10400;
inline constexpr const char programVersionText[] = "1.04";
