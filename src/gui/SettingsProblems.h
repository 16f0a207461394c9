#pragma once

// What was wrong with the settings (a value that could not be used, an unknown key in the settings file):
// the program says so on stderr, and the window in a box, since a client started from the desktop's menu has
// no terminal.

#include <string>
#include <vector>

class QWidget;

namespace qarn {

// Nothing when `problems` is empty. The box is modal (caption "Qarn", object name "SettingsProblemBox").
void ShowSettingsProblems(const std::vector<std::string>& problems, QWidget* parent);

} // namespace qarn
