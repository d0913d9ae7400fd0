#pragma once

#include <functional>
#include <optional>

#include <QDialog>

#include "config/Presets.h"

class QPushButton;
class QTreeWidget;

namespace ui {

// "Preset Parameters": the nine built-in links; Apply closes with the chosen one.
class TfmPresets : public QDialog {
  Q_OBJECT

 public:
  explicit TfmPresets(QWidget* owner);

  // The preset chosen by Apply; nothing before that.
  const std::optional<config::TPresetItem>& Chosen() const { return chosen_; }
  // Where "Please select a preset configuration" is told; an information box by default.
  void SetInformer(std::function<void(const QString&)> inform) { inform_ = std::move(inform); }
  void ApplyChoice();

  QTreeWidget* lvPreset = nullptr;
  QPushButton* btApply = nullptr;
  QPushButton* btCancel = nullptr;

 private:
  std::optional<config::TPresetItem> chosen_;
  std::function<void(const QString&)> inform_;
};

}  // namespace ui
