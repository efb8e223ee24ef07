// The first-start data-root questions as dialogs: the set-up box, the directory
// chooser and the failure box.
#pragma once

#include <QString>

#include "app_gui/startup.h"

class QWidget;

namespace tundrel {

// A directory chooser (directories only, links not resolved); empty when cancelled.
QString choose_data_root_directory(QWidget* parent, const QString& title, const QString& start_dir);

class DataRootSetupPrompter : public DataRootPrompter {
 public:
  explicit DataRootSetupPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  bool confirm_setup(bool legacy_data) override;
  std::string choose_directory(const std::filesystem::path& start_dir) override;
  void show_failure(const std::string& error) override;

 private:
  QWidget* parent_;
};

}  // namespace tundrel
