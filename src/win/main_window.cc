#include "win/main_window.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/main_form.h"
#include "core/main_presenter.h"
#include "core/main_view.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "sync/folders.h"

namespace sz::win {


// The presenter's view over the system's window: it shows what the
// presenter says and hands it what the user does.
class MainWindow::Impl : public MainView, public platform::WindowEvents {
 public:
  Impl() : presenter_(std::make_unique<MainPresenter>(*this)) {}
  ~Impl() override {
    // Nothing reaches the presenter any more; a run in progress is stopped
    // and waited for before any control goes.
    window_->Shutdown();
    presenter_.reset();
  }

  bool Create() {
    std::vector<platform::WindowRow> rows;
    for (const form::FolderRow& row : form::kRows) {
      rows.push_back({row.tab, std::string(row.caption), std::string(row.key)});
    }
    return window_->Create(*this, std::move(rows));
  }
  int Run() { return window_->Run(); }

  // WindowEvents.
  // A first start with nothing configured shows the window with what to do.
  bool StartUp() override { return presenter_->StartUp() && !presenter_->FirstStart(); }
  void Execute() override { presenter_->Execute(); }
  void DeleteLogs() override { presenter_->DeleteLogs(); }
  void OpenLogFolder() override { presenter_->OpenLogFolder(); }
  void SaveConfig() override { presenter_->SaveConfig(); }
  void PickFolderInto(const std::string& key) override { presenter_->PickFolder(key); }
  void TimerTick() override { presenter_->TimerTick(); }
  void Close() override { presenter_->Close(); }

  // MainView.
  void AppendLine(const std::string& line) override { window_->AppendLine(line); }
  void ClearLines() override { window_->ClearLines(); }
  void ShowMessage(const std::string& text) override { window_->ShowMessage(text); }
  void ShowStartUpError(const std::string& text) override { window_->ShowStartUpError(text); }
  void SetRunning(bool running) override { window_->SetRunning(running); }
  void HideToTray() override { window_->HideToTray(); }
  void ShowConfig(const ConfigValues& values) override {
    window_->ShowFields({values.folders, values.url, values.startWithWindows});
  }
  // The folders in the order they are written.
  ConfigValues ReadConfig() const override {
    const platform::WindowFields fields = window_->ReadFields();
    ConfigValues values;
    for (const WatchedFolder& folder : kWatchedFolders) {
      for (const auto& [key, text] : fields.folders) {
        if (key == folder.key) values.folders.emplace_back(key, text);
      }
    }
    values.url = fields.url;
    values.startWithWindows = fields.start_at_login;
    return values;
  }
  bool OpenFolder(const std::string& folder) override { return platform::OpenInFileManager(folder); }
  void ShowStatus(const std::string& text) override { window_->ShowStatus(text); }
  std::optional<std::string> PickFolder(const std::string& start) override { return window_->PickFolder(start); }
  void ShowNotification(const std::string& title, const std::string& text) override {
    window_->ShowNotification(title, text);
  }
  void ArmTimer(std::chrono::milliseconds interval) override { window_->ArmTimer(interval); }
  void DisarmTimer() override { window_->DisarmTimer(); }
  void Post(std::function<void()> task) override { window_->Post(std::move(task)); }

 private:
  std::unique_ptr<platform::Window> window_ = platform::Window::Make();
  // Destroyed before the window (see ~Impl).
  std::unique_ptr<MainPresenter> presenter_;
};

MainWindow::MainWindow() : impl_(std::make_unique<Impl>()) {}

MainWindow::~MainWindow() = default;

bool MainWindow::Create() { return impl_->Create(); }

int MainWindow::Run() { return impl_->Run(); }

void MainWindow::ShowAlone(const std::string& caption, const std::string& text) {
  platform::Window::ShowAlone(caption, text);
}

}  // namespace sz::win
