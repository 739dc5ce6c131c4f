// The Qt window as the presenter's view: each call becomes a change of the
// window's widgets; posted tasks go through the window's event queue.
#pragma once

#include "core/main_view.h"

namespace sz::app {

class TForm1;

class FormView : public MainView {
 public:
  explicit FormView(TForm1& form) : form_(form) {}

  void AppendLine(const std::string& line) override;
  void ClearLines() override;
  void ShowMessage(const std::string& text) override;
  void ShowStartUpError(const std::string& text) override;
  void SetRunning(bool running) override;
  void HideToTray() override;
  void ShowConfig(const ConfigValues& values) override;
  ConfigValues ReadConfig() const override;
  bool OpenFolder(const std::string& folder) override;
  // The tray icon's tooltip.
  void ShowStatus(const std::string& text) override;
  // The folder dialog (folder_picker.h).
  std::optional<std::string> PickFolder(const std::string& start) override;
  // The tray icon's balloon; a click on it opens the window.
  void ShowNotification(const std::string& title, const std::string& text) override;
  void ArmTimer(std::chrono::milliseconds interval) override;
  void DisarmTimer() override;
  // A queued call on the window: runs in order on the UI thread, and is
  // dropped unrun when the window is destroyed first.
  void Post(std::function<void()> task) override;

 private:
  TForm1& form_;
};

}  // namespace sz::app
