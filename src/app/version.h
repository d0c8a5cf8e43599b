#pragma once

// The program's own version: written into Settings.txt, compared with the
// stored version and with the update file's text.
inline constexpr int programVersion = 10400;
inline constexpr const char programVersionText[] = "1.04";
