#pragma once

class MainWindow;
class UpdateCheck;
class UpdateDialog;
class donate;
class settings;

// How the windows reach each other: by signals, joined here, so that no
// window calls into another's globals. Start-up joins every pair once; a test
// joins the ones it builds.

// Tools > Settings, the tray icon setting and the end of first-time setup.
void LinkSettingsWindow(MainWindow* main, settings* window);
// Help > Donate.
void LinkDonateWindow(MainWindow* main, donate* window);
// "Yes" puts the main window away in the tray.
void LinkUpdateDialog(MainWindow* main, UpdateDialog* dialog);
// A found update shows the dialog.
void LinkUpdateCheck(UpdateCheck* check, UpdateDialog* dialog);
// The first update check of the run: at once, or, while first-time setup is
// showing (where the check can be switched off), only after its OK and only
// when the check is still on then. Nothing is asked before the user's OK.
void StartUpdateChecks(UpdateCheck* check, settings* window);
