// "Sky": the program's light sky-blue look, a palette and a style sheet over
// the Fusion style.
#pragma once

class QApplication;

namespace sz::app {

void ApplySkyStyle(QApplication& app);

}  // namespace sz::app
